// Accumulator, completed-sources log and resume scan of the candidate stage.
#include "factor/pipeline/candidate_stage_metrics.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <unordered_set>

namespace zb::redo_r4 {
namespace {

// Collects per-source results into one run-wide TailMetrics and works out what a resumed run still
// has to do. scan_stored_results loads each stored result, passes it through
// merge_tail_task_result and hands back the sources without one as pending. Summary rows are
// appended while IC records are keyed by factor name, so merging one result twice doubles its rows
// but not its IC entries. The completed log is only written here; the scan relies on the stored
// results instead.
void append_rows(std::vector<SummaryRowRecord>& to, std::vector<SummaryRowRecord>&& from) {
    if (to.empty()) {
        to = std::move(from);
        return;
    }
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

void insert_ic(std::unordered_map<std::string, IcRecord>& to, std::vector<IcRecord>&& from) {
    for (IcRecord& r : from) {
        // The key is copied before the record is moved, since moving r takes its factor_name
        // along; a repeated name replaces the earlier record.
        std::string key = r.factor_name;
        to.insert_or_assign(std::move(key), std::move(r));
    }
}

}  // namespace

void merge_tail_task_result(TailMetrics& metrics, TailTaskResult&& result) {
    append_rows(metrics.summary_rolled_gap1, std::move(result.raw_summary_gap1));
    append_rows(metrics.summary_rolled_gap5, std::move(result.raw_summary_gap5));
    append_rows(metrics.summary_neu_gap1, std::move(result.neu_summary_gap1));
    append_rows(metrics.summary_neu_gap5, std::move(result.neu_summary_gap5));
    insert_ic(metrics.ic_rolled_gap1, std::move(result.raw_ic_gap1));
    insert_ic(metrics.ic_rolled_gap5, std::move(result.raw_ic_gap5));
    insert_ic(metrics.ic_neu_gap1, std::move(result.neu_ic_gap1));
    insert_ic(metrics.ic_neu_gap5, std::move(result.neu_ic_gap5));
}

Result<void> append_completed_source(const std::filesystem::path& log_path, const std::string& source) {
    const std::filesystem::path parent = log_path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return runtime_error("创建日志目录失败: " + ec.message());
    }
    int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return runtime_error(std::string("打开 completed log 失败: ") + std::strerror(errno));
    std::string line = source;
    line += '\n';
    const char* p = line.data();
    std::size_t n = line.size();
    // write may take fewer bytes than asked: if 5 of 12 go out, p moves on by 5 and n drops to 7.
    // An interrupted call is retried with both unchanged.
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            // Saved first because close can overwrite errno.
            int err = errno;
            ::close(fd);
            return runtime_error(std::string("写 completed log 失败: ") + std::strerror(err));
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0) return runtime_error(std::string("写 completed log 失败: ") + std::strerror(errno));
    return {};
}

ResumeState scan_stored_results(const std::vector<std::string>& names, const std::vector<std::string>& paths,
                                const std::filesystem::path& task_results_dir, TailMetrics& metrics) {
    ResumeState state;
    std::unordered_set<std::string> restored;
    for (const std::string& name : names) {
        auto stored = load_tail_task_result(task_result_path(task_results_dir, name));
        if (!stored) continue;
        merge_tail_task_result(metrics, std::move(*stored));
        restored.insert(name);
        ++state.restored;
    }
    // Pending keeps the order of names; a name without a path at the same index is left out.
    for (std::size_t i = 0; i < names.size() && i < paths.size(); ++i)
        if (restored.find(names[i]) == restored.end()) state.pending.push_back({names[i], paths[i]});
    return state;
}

}  // namespace zb::redo_r4
