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

ZB_FUNCTION(redo_r4_run_fulltest_queue, 7, "因子研究流程的全量测试阶段：对候选阶段选出的因子（每个收益间隔一个列表），在 fulltest_jobs 个子 Python 进程中用研究\n"
            "包对每个因子的原始形式（\"raw\"）和中性化形式（\"neu\"）在其入选的间隔上做全量测试。任务经共享队列分给工作线程，子进程\n"
            "通过管道（带长度的 MessagePack 帧）收发；每完成一个任务就在 cache_root/postprocess_fulltest/done 写一个完成标记\n"
            "（<任务键>.json），resume 为 True 时跳过已有标记的任务。任何失败都会停止队列、回收全部子进程后再抛出。\n"
            "\n"
            "参数:\n"
            "  ver: str，研究版本名（原样传给子进程，下同）\n"
            "  gap5_selected: str 序列，5 日间隔入选的因子名\n"
            "  gap1_selected: str 序列，1 日间隔入选的因子名\n"
            "  cache_root: str，目录路径，完成标记写在其下\n"
            "  temp_root: str，研究的临时目录\n"
            "  source_dir: str，原始因子目录\n"
            "  style_data_path: str，风格文件\n"
            "  min_valid: 非负 int，默认 12\n"
            "  start_date: str，默认 \"2016-01-01\"\n"
            "  backtest_start_date: str，默认 \"2016-02-01\"\n"
            "  end_date: str，默认 \"2024-12-31\"\n"
            "  fulltest_jobs: 正 int，子进程数，默认 32\n"
            "  python_path: str，运行子进程的解释器，默认为模块设定的解释器\n"
            "  resume: bool，是否跳过已有完成标记的任务，默认 True\n"
            "  index_name: str，基准指数代码，默认 \"000905\"\n"
            "  verbose: bool，是否显示子进程的 stderr 行，默认 False\n"
            "\n"
            "返回:\n"
            "  dict：\"processed_tasks\"（本次完成的任务数）、\"restored_tasks\"（因已有完成标记而跳过的任务数）、\n"
            "  \"bucket_counts\"（dict，\"g5-raw\"、\"g5-neu\"、\"g1-raw\"、\"g1-neu\" 各桶的任务数，含跳过的；没有任务的桶不出现）\n"
            "\n"
            "错误:\n"
            "  ValueError \"fulltest_jobs 必须大于 0\"\n"
            "  RuntimeError：子进程无法启动、子进程或研究包报错、完成标记无法写入等（停止前回收全部子进程）\n"
            "  TypeError：参数类型不符\n"
            "  UnicodeEncodeError：str 参数含无法编码为 UTF-8 的代理字符\n"
            "  KeyboardInterrupt：按 Ctrl-C 时约一秒内停止，子进程结束并回收，已写的完成标记保留\n"
            "\n"
            "示例:\n"
            "  >>> r = redo_r4_run_fulltest_queue(\"v1\", [\"alpha_roll5\"], [], \"cache\", \"tmp\", \"factors\",  # doctest: +SKIP\n"
            "  ...                                \"style.parquet\", fulltest_jobs=4)\n"
            "  >>> # 上例需要在 python_path 的解释器中装有研究包及其数据，不在文档测试中运行\n"
            "  >>> r[\"bucket_counts\"]                                                                # doctest: +SKIP\n"
            "  {'g5-raw': 1, 'g5-neu': 1}",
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
    // A Ctrl-C that came as the run failed (the children get it too) ends the call as the
    // KeyboardInterrupt, not as the failure it caused.
    if (!r->ok()) return PyErr_CheckSignals() != 0 ? nullptr : raise(r->error());
    return outcome_dict(r->value());
}
