// The full-test stage of the factor pipeline: the selected factors become (stage, gap) tasks that
// child interpreters of the user's research package run one at a time over framed MessagePack
// pipes; every finished task leaves a done marker, so a later call resumes where this one ended.
// Python-free: the entry (fulltest_queue.cpp) converts the arguments and calls run_fulltest_queue
// with the interpreter lock released.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace zb::redo_r4 {

// One task: a factor in one stage ("raw" or "neu") at one return gap (5 or 1).
struct FulltestTaskRecord {
    std::string task_key;
    std::string factor_name;
    std::string stage;
    int32_t gap = 0;
};

// A worker process's reply to one task.
struct RedoR4FulltestWorkerResult {
    bool ok = false;
    std::string task_key;
    std::string factor_name;
    std::string stage;
    int32_t gap = 0;
    std::optional<std::string> error;
};

// Counts per bucket ("g5-raw", "g5-neu", "g1-raw", "g1-neu"), in the order buckets were first counted.
struct BucketCounts {
    std::vector<std::pair<std::string, uint64_t>> entries;
    uint64_t get(std::string_view bucket) const noexcept;
};

// Everything a run needs; the research settings go unchanged to the worker processes.
struct FulltestSettings {
    std::string ver, temp_root, source_dir, style_data_path, start_date, backtest_start_date, end_date, index_name;
    uint64_t min_valid = 12;
    std::vector<std::string> gap5_selected, gap1_selected;
    std::string cache_root;
    uint64_t fulltest_jobs = 32;
    std::string python_path;   // the interpreter of the worker processes
    std::string project_root;  // REDO_R4_PROJECT_ROOT and PYTHONPATH of the workers
    bool resume = true;
    bool verbose = false;
    // How long a worker process may take to exit after the stop frame before it is killed.
    std::chrono::milliseconds exit_grace{60000};
    // Once the run is stopping, how long a worker process that has begun a reply may send
    // nothing more before it is ended (a reply that stalls midway would hold the call).
    std::chrono::milliseconds stall_grace{2000};
};

struct FulltestOutcome {
    uint64_t processed = 0;
    uint64_t restored = 0;
    BucketCounts buckets;
};

// Stage, "_gap", gap, "_", then the factor name with every character other than an ASCII letter,
// digit or "-" replaced by one "_".
std::string fulltest_task_key(std::string_view stage, int32_t gap, std::string_view factor_name);
// The bucket of (stage, gap), or nothing for any other pair.
std::optional<std::string_view> fulltest_bucket(std::string_view stage, int32_t gap);
void count_fulltest_bucket(BucketCounts& counts, std::string_view stage, int32_t gap);

// The factor list (gap-5 names, then gap-1 names, each once at its first occurrence) and the task
// list built from it: raw/5, neu/5 when selected at gap 5, then raw/1, neu/1 when selected at gap 1.
std::vector<std::string> fulltest_factor_list(const std::vector<std::string>& gap5,
                                              const std::vector<std::string>& gap1);
std::vector<FulltestTaskRecord> fulltest_task_list(const std::vector<std::string>& gap5,
                                                   const std::vector<std::string>& gap1);
// The ValueError of a task list that no run could record: two factors whose tasks share a key
// (they would share one done marker), or a key too long for a marker file name.
std::optional<PendingPyError> fulltest_task_list_error(const std::vector<FulltestTaskRecord>& tasks);

// json.dumps(obj, indent=2, sort_keys=True) of the marker object (ASCII, no final line feed).
std::string fulltest_marker_json(const FulltestTaskRecord& task);
// Compact JSON of FulltestWorkerConfig, text as UTF-8.
std::string fulltest_worker_config_json(const FulltestSettings& s, const std::vector<std::string>& factor_names);
// The worker script; the fallback project root is written as an escaped Python string literal.
std::string fulltest_worker_script(std::string_view project_root);
// The environment of the worker processes: the parent's, single-threaded, with
// REDO_R4_PROJECT_ROOT, PYTHONPATH and REDO_R4_FULLTEST_WORKER_CONFIG set last.
std::vector<std::string> fulltest_worker_env(const FulltestSettings& s, const std::vector<std::string>& factor_names);
// Tries once, with -c in the workers' environment `env`, the imports a worker process needs:
// msgpack and the research package's worker entry. The error text when `interp` starts but cannot
// import them; nothing when they import, when the interpreter cannot be started at all (the
// workers' own start says so) or when the check takes over a minute. `stopped` is asked every
// 10 ms: a true answer ends the check at once (nothing is returned). A check ended as SIGINT ends a
// process (a terminal's Ctrl-C reaches it too) returns nothing when `stopped` answers true within
// a second.
std::optional<std::string> check_fulltest_interpreter(const std::string& interp, std::string_view project_root,
                                                      const std::vector<std::string>& env,
                                                      const std::function<bool()>& stopped);

// "\r[time] Fulltest 启动，待处理 P/T 个任务，已恢复 R 个"
std::string fulltest_start_line(const std::string& time_text, uint64_t pending, uint64_t total, uint64_t restored);
// "\r[time] Fulltest 进度 D/T (x.y%)，已恢复 R 个，g5-raw ...，已用HhMmSs，预计剩余HhMmSs"
std::string fulltest_progress_line(const std::string& time_text, uint64_t processed, uint64_t restored,
                                   uint64_t total, std::chrono::nanoseconds elapsed, const BucketCounts& counts);

// The task frame's payload: a map of four entries in the order task_key, factor_name, stage, gap.
Result<std::vector<uint8_t>> encode_fulltest_task(const FulltestTaskRecord& task);
// A reply payload (map or six-element array); false with the decoding error in `err`.
bool decode_fulltest_worker_result(const uint8_t* data, std::size_t size, RedoR4FulltestWorkerResult& out,
                                   std::string& err);
// The last lines of a worker process's standard error (at most kLines, each cut to kLineBytes),
// kept for the error that tells how the process ended. Shared by the relay and the worker thread.
class StderrTail {
public:
    static constexpr std::size_t kLines = 12;
    static constexpr std::size_t kLineBytes = 400;
    void add(std::string_view line);
    std::vector<std::string> lines() const;

private:
    mutable std::mutex mu_;
    std::deque<std::string> lines_;
};

// Reads a worker's standard error to its end; with `verbose` every line goes to fd 2 as
// "[Redo R4 Fulltest][worker n] line" (decoded lossily). Every line also goes to `tail` when
// given. Closes `fd`.
void relay_fulltest_worker_stderr(int fd, std::size_t index, bool verbose, StderrTail* tail = nullptr) noexcept;

// Removes whatever is at `path`: a link or a file is unlinked, a directory emptied without
// following any link inside it and removed. 0 or an errno.
int remove_tree_nofollow(const std::string& path);

// The run: done directory, task list, resume, workers, markers, progress lines on fd 1.
Result<FulltestOutcome> run_fulltest_queue(const FulltestSettings& s);

}  // namespace zb::redo_r4
