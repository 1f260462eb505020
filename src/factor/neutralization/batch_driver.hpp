// The batch neutralization of a directory of factor files: listing, thread count, the dedicated
// pool of named workers, per-file tasks, the progress reporter and the summary. Python-free.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/thread_start.hpp"
#include "factor/neutralization/rank_neutralization.hpp"
#include "factor/style/style_data.hpp"

namespace zb::factorio {

struct FactorFileEntry {
    std::string path;
    std::uintmax_t size = 0;
};

// The files of `dir` (top level) whose extension is exactly "parquet", largest first.
Result<std::vector<FactorFileEntry>> list_parquet_factor_files(const std::string& dir);

// "1小时2分钟5秒", "1分钟0秒", "42秒".
std::string format_duration_text(std::uint64_t seconds);

// Local time "%Y-%m-%d %H:%M:%S".
std::string local_time_text();

// One progress line (starting with "\r", no newline) for p processed files of which f failed,
// out of n, `elapsed` seconds after the start.
std::string format_progress_line(const std::string& time_text, std::uint64_t processed, std::uint64_t failed,
                                 std::uint64_t total, double elapsed);

struct BatchCounters {
    std::atomic<std::uint64_t> processed{0};
    std::atomic<std::uint64_t> failed{0};
};

// The reporter thread: prints a progress line every `interval` until stopped or until every
// file is processed. stop() wakes it at once and joins it; the destructor stops it too. A thread
// that cannot start leaves start_failure() set (the caller ends the run with it).
class ProgressReporter {
public:
    ProgressReporter(std::uint64_t total, std::chrono::steady_clock::time_point start, const BatchCounters& counters,
                     std::chrono::steady_clock::duration interval = std::chrono::seconds(60));
    ~ProgressReporter() { stop(); }
    ProgressReporter(const ProgressReporter&) = delete;
    ProgressReporter& operator=(const ProgressReporter&) = delete;
    void stop() noexcept;
    const std::optional<common::ThreadStartFailure>& start_failure() const noexcept { return start_failure_; }

private:
    void run() noexcept;
    std::uint64_t total_;
    std::chrono::steady_clock::time_point start_;
    const BatchCounters& counters_;
    std::chrono::steady_clock::duration interval_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    common::Thread thread_;
    std::optional<common::ThreadStartFailure> start_failure_;
};

// Automatic thread count: min(max(total KiB / 2 GiB, 1), default pool size, files, 16).
std::uint64_t automatic_thread_count(std::size_t files);

struct BatchOptions {
    std::string style_data_path;
    std::string factor_files_dir;
    std::string output_dir;
    std::optional<std::uint64_t> num_threads;
    bool log_detailed = false;
};

// Whole call; None on success (partial failures included).
Result<void> run_batch_neutralization(const BatchOptions& opts);

// Per-file work: read, neutralize, write `output_dir`/<file name> through a temporary file.
Result<void> neutralize_factor_file(const std::string& path, const std::string& output_dir,
                                    const StyleIndex& style, bool log_detailed);

// Maps body(i) over [0, count) with work-stealing splits on a dedicated pool of `threads`
// threads (0: the default size), whose workers are named "io-optimized-worker-<slot>" while
// they serve it. Once the calling thread's stop token is set (Ctrl-C), the indices not yet
// started are skipped. Fails only when the pool cannot be built.
Result<void> run_on_named_pool(std::uint64_t threads, std::size_t count, const std::function<void(std::size_t)>& body);

// Name of the calling pool worker ("" outside the named pool).
const std::string& current_worker_name();

}  // namespace zb::factorio
