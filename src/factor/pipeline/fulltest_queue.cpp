// redo_r4_run_fulltest_queue: the full-test stage of the factor pipeline (arguments and result;
// the run itself is in fulltest_queue_core.cpp).
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "engine/ipc/interpreter.hpp"
#include "factor/pipeline/fulltest_queue.hpp"

using namespace zb::py;
namespace rr = zb::redo_r4;

namespace {

// The project root of the worker processes: the caller's REDO_R4_PROJECT_ROOT at call time when
// it is set and not empty, else the working directory.
bool project_root(std::string& out) {
    if (const char* v = std::getenv("REDO_R4_PROJECT_ROOT"); v && *v) {
        out = v;
        return true;
    }
    std::vector<char> buf(4096);
    for (;;) {
        if (::getcwd(buf.data(), buf.size())) {
            out = buf.data();
            return true;
        }
        if (errno != ERANGE || buf.size() > (1u << 20)) {
            raise(zb::runtime_error(std::string("获取 fulltest 项目根目录失败: ") + std::strerror(errno)));
            return false;
        }
        buf.resize(buf.size() * 2);
    }
}

PyObject* outcome_dict(const rr::FulltestOutcome& o) {
    Ref d(PyDict_New());
    Ref buckets(PyDict_New());
    if (!d || !buckets) return nullptr;
    for (const auto& [name, n] : o.buckets.entries) {
        Ref v(to_py(static_cast<uint64_t>(n)));
        if (!v || PyDict_SetItemString(buckets.get(), name.c_str(), v.get()) < 0) return nullptr;
    }
    Ref processed(to_py(o.processed)), restored(to_py(o.restored));
    if (!processed || !restored || PyDict_SetItemString(d.get(), "processed_tasks", processed.get()) < 0 ||
        PyDict_SetItemString(d.get(), "restored_tasks", restored.get()) < 0 ||
        PyDict_SetItemString(d.get(), "bucket_counts", buckets.get()) < 0)
        return nullptr;
    return d.release();
}

}  // namespace

ZB_FUNCTION(redo_r4_run_fulltest_queue, 7, "",
            "ver", "gap5_selected", "gap1_selected", "cache_root", "temp_root", "source_dir", "style_data_path",
            "min_valid", "start_date", "backtest_start_date", "end_date", "fulltest_jobs", "python_path", "resume",
            "index_name", "verbose") {
    rr::FulltestSettings s;
    s.start_date = "2016-01-01";
    s.backtest_start_date = "2016-02-01";
    s.end_date = "2024-12-31";
    s.index_name = "000905";
    std::optional<std::string> python_path;
    constexpr NoneIs kValue = NoneIs::Value;  // None is refused wherever the default is a value
    if (!call.arg<kind::Str>(0, s.ver) || !call.arg<kind::List<kind::Str>>(1, s.gap5_selected) ||
        !call.arg<kind::List<kind::Str>>(2, s.gap1_selected) || !call.arg<kind::Str>(3, s.cache_root) ||
        !call.arg<kind::Str>(4, s.temp_root) || !call.arg<kind::Str>(5, s.source_dir) ||
        !call.arg<kind::Str>(6, s.style_data_path) || !call.opt<kind::U64>(7, s.min_valid, kValue) ||
        !call.opt<kind::Str>(8, s.start_date, kValue) || !call.opt<kind::Str>(9, s.backtest_start_date, kValue) ||
        !call.opt<kind::Str>(10, s.end_date, kValue) || !call.opt<kind::U64>(11, s.fulltest_jobs, kValue))
        return nullptr;
    if (call.given(12)) {
        python_path.emplace();
        if (!call.arg<kind::Str>(12, *python_path)) return nullptr;
    }
    if (!call.opt<kind::Bool>(13, s.resume, kValue) || !call.opt<kind::Str>(14, s.index_name, kValue) ||
        !call.opt<kind::Bool>(15, s.verbose, kValue))
        return nullptr;

    if (s.fulltest_jobs == 0) return raise(zb::value_error("fulltest_jobs 必须大于 0"));
    // A path with a NUL byte would be cut short at it by the system.
    if (s.cache_root.find('\0') != std::string::npos) return raise(zb::value_error("cache_root 不能包含空字符"));
    if (python_path && python_path->find('\0') != std::string::npos)
        return raise(zb::value_error("python_path 不能包含空字符"));
    // Two factors whose tasks would share a done marker are refused before anything is created.
    if (auto e = rr::fulltest_task_list_error(rr::fulltest_task_list(s.gap5_selected, s.gap1_selected)))
        return raise(*e);
    s.python_path = python_path ? *python_path : zb::pools::get_python_interpreter();
    if (!project_root(s.project_root)) return nullptr;

    // The lock is released for the run; Ctrl-C stops it as a failure would (markers written stay).
    auto r = run_watched_here([&] { return rr::run_fulltest_queue(s); });
    if (!r) return nullptr;
    if (!r->ok()) return raise(r->error());
    return outcome_dict(r->value());
}
