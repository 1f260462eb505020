// Batch neutralization of a directory of factor files (see batch_driver.hpp).
#include "factor/neutralization/batch_driver.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/checked.hpp"
#include "core/forced_unwind.hpp"
#include "core/thread_pool.hpp"
#include "factor/neutralization/factor_output.hpp"
#include "factor/neutralization/factor_panel.hpp"
#include "factor/neutralization/rank_neutralization.hpp"
#include "factor/neutralization/style_source.hpp"

namespace zb::factorio {

namespace fs = std::filesystem;

namespace {

// Names the output folder after the reason it could not be created; a link to nothing (which
// reads as "File exists") says so, with its target.
std::string output_dir_note(const std::string& dir) {
    std::string note = " (目录: " + dir;
    std::error_code ec;
    // symlink_status looks at the link itself and status follows it, so both conditions hold
    // together only for a link whose target is missing.
    if (fs::is_symlink(fs::symlink_status(dir, ec)) && !fs::exists(fs::status(dir, ec))) {
        std::error_code rc;
        // A separate error code is used so that an unreadable link merely leaves the target out of
        // the note.
        const fs::path target = fs::read_symlink(dir, rc);
        note += "，是指向不存在目标的符号链接";
        if (!rc) note += " -> " + target.string();
    }
    return note + ")";
}

// C path functions stop at the first NUL, so a path holding one would name another file. The
// listing and the output folder check both reject it with this text.
constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";

// Flushing after each text makes a progress line visible at once although it has no newline. Each
// text goes out in a single fwrite, which locks the stream, so texts from different workers do not
// mix.
void write_out(FILE* f, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
}

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.*f", decimals, v);
    return buf;
}

// The switch has no default, so a compiler can warn when a new ErrKind is not listed; the return
// after it covers values outside the enumeration.
const char* kind_name(ErrKind k) {
    switch (k) {
        case ErrKind::ValueError: return "ValueError";
        case ErrKind::TypeError: return "TypeError";
        case ErrKind::RuntimeError: return "RuntimeError";
        case ErrKind::FileNotFoundError: return "FileNotFoundError";
        case ErrKind::OSError: return "OSError";
        case ErrKind::SystemError: return "SystemError";
        case ErrKind::MemoryError: return "MemoryError";
        case ErrKind::OverflowError: return "OverflowError";
        case ErrKind::KeyError: return "KeyError";
        case ErrKind::IndexError: return "IndexError";
        case ErrKind::ImportError: return "ImportError";
    }
    return "RuntimeError";
}

// Gives each thread its own string, empty until WorkerNamer fills it. WorkerNamer writes through
// this reference, and current_worker_name exposes it read-only.
std::string& worker_name_slot() {
    thread_local std::string name;
    return name;
}

// Names the pool's worker threads while they serve it: "io-optimized-worker-<i>" (the
// system's thread name is cut to its 15-byte limit) and restores the earlier name on leaving.
class WorkerNamer : public tbb::task_scheduler_observer {
public:
    // A forked process that runs its pools on the calling thread has no workers to name.
    WorkerNamer() : on_(common::scheduler_usable()) {
        if (on_) observe(true);
    }
    ~WorkerNamer() override {
        // Observation must end here, while the derived object still exists: callbacks are virtual
        // and run on the workers' own threads. on_ keeps this call paired with the one in the
        // constructor.
        if (on_) observe(false);
    }

    void on_scheduler_entry(bool is_worker) override {
        // The thread that entered the arena by itself is not a worker and keeps its name.
        if (!is_worker) return;
        // Room for 15 characters and the terminating NUL; the zero fill leaves an empty name if
        // the call fails.
        char old[16] = {};
        pthread_getname_np(pthread_self(), old, sizeof(old));
        saved() = old;
        // Slot 0 of the arena is kept for the calling thread, so the workers hold slots 1..n-1.
        const int slot = tbb::this_task_arena::current_thread_index();
        // Slot 1 becomes "io-optimized-worker-0"; the conditional keeps slot 0 from giving -1.
        worker_name_slot() = "io-optimized-worker-" + std::to_string(slot > 0 ? slot - 1 : 0);
        // pthread_setname_np rejects longer names instead of cutting them. After the cut the
        // workers all read "io-optimized-wo" in system tools, so the number is available only
        // through current_worker_name.
        pthread_setname_np(pthread_self(), worker_name_slot().substr(0, 15).c_str());
    }
    void on_scheduler_exit(bool is_worker) override {
        if (!is_worker) return;
        // Cleared so that current_worker_name returns "" once the thread has left this pool.
        worker_name_slot().clear();
        pthread_setname_np(pthread_self(), saved().c_str());
    }

private:
    // The earlier name is kept per thread, not per WorkerNamer; the entry and exit callbacks of a
    // worker run on that same thread and so see the same string.
    static std::string& saved() {
        thread_local std::string s;
        return s;
    }
    bool on_;
};

}  // namespace

const std::string& current_worker_name() { return worker_name_slot(); }

// Splits into hours, minutes within the hour and seconds within the minute: 3725 gives 1, 125 / 60
// = 2 and 5, hence "1小时2分钟5秒".
std::string format_duration_text(std::uint64_t s) {
    const std::uint64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
    if (s >= 3600) return std::to_string(h) + "小时" + std::to_string(m) + "分钟" + std::to_string(sec) + "秒";
    if (s >= 60) return std::to_string(m) + "分钟" + std::to_string(sec) + "秒";
    return std::to_string(sec) + "秒";
}

std::string local_time_text() {
    const std::time_t now = std::time(nullptr);
    // localtime_r fills this local struct, not a static buffer, so the reporter thread can call
    // this while other threads do.
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf, n);
}

std::string format_progress_line(const std::string& time_text, std::uint64_t p, std::uint64_t f, std::uint64_t n,
                                 double e) {
    const double pct = n == 0 ? 0.0 : static_cast<double>(p) / static_cast<double>(n) * 100.0;
    // Extends the average pace so far to the whole batch. With 25 of 100 files after 60 seconds,
    // pct is 25, the estimated total 4 minutes and the rest 3 minutes, shown as "3分钟0秒". With
    // nothing processed there is no pace, and the estimate is 0.
    const double t_est = pct > 0.0 ? (e / 60.0 * 100.0) / pct : 0.0;
    double rem_min = t_est - e / 60.0;
    // The negated comparison also turns a NaN into 0.
    if (!(rem_min > 0.0)) rem_min = 0.0;
    const std::uint64_t remaining = common::saturate_cast<std::uint64_t>(std::trunc(rem_min * 60.0));
    const std::uint64_t whole = common::saturate_cast<std::uint64_t>(std::trunc(e > 0.0 ? e : 0.0));
    // p and f are loaded at different moments, so f can briefly exceed p; the test keeps the
    // unsigned difference from wrapping.
    return "\r[" + time_text + "] 📊 处理进度: " + std::to_string(p) + "/" + std::to_string(n) + " (" + fixed(pct, 1) +
           "%) - 成功: " + std::to_string(p >= f ? p - f : 0) + ", 失败: " + std::to_string(f) +
           " - 已用时间: " + format_duration_text(whole) + " - 预计剩余: " + format_duration_text(remaining);
}

ProgressReporter::ProgressReporter(std::uint64_t total, std::chrono::steady_clock::time_point start,
                                   const BatchCounters& counters, std::chrono::steady_clock::duration interval)
    : total_(total), start_(start), counters_(counters), interval_(interval) {
    // The thread starts in the constructor body, when the mutex, the condition variable and the
    // flag that run() uses have been initialized.
    start_failure_ = common::try_start_thread(thread_, [this] { run(); });
}

void ProgressReporter::stop() noexcept {
    {
        // Setting the flag under mu_ closes the gap between run() testing it and going to sleep,
        // where a notification would be lost.
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    // The lock is released before the join because run() needs it to wake up. joinable() is false
    // after a failed start or an earlier stop(), which lets the destructor call stop() again.
    if (thread_.joinable()) thread_.join();
}

void ProgressReporter::run() noexcept {
    try {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            // Returns true only when stop_ is set, so a spurious wakeup neither ends the thread
            // nor prints a line; a timeout falls through to the report. The mutex is free during
            // the wait.
            if (cv_.wait_for(lock, interval_, [this] { return stop_; })) return;
            const std::uint64_t p = counters_.processed.load();
            const std::uint64_t f = counters_.failed.load();
            if (p >= total_) return;
            const double e = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
            write_out(stdout, format_progress_line(local_time_text(), p, f, total_, e));
        }
    } ZB_CATCH_ALL {
        // A reporter that cannot format its line stops reporting; the run goes on.
    }
}

Result<std::vector<FactorFileEntry>> list_parquet_factor_files(const std::string& dir) {
    if (dir.find('\0') != std::string::npos) return runtime_error("读取因子目录失败: " + std::string(kNulInPath));
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return runtime_error("读取因子目录失败: " + ec.message());
    std::vector<FactorFileEntry> files;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        const std::string name = p.filename().string();
        const std::size_t dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0) continue;  // no extension, or a dot-file
        // Only the text after the last dot counts, and case matters: "a.b.parquet" is kept,
        // "a.parquet.tmp" and "a.PARQUET" are skipped.
        if (name.compare(dot + 1, std::string::npos, "parquet") != 0) continue;
        std::uintmax_t size = 0;  // 0 when the metadata cannot be read
        struct stat st {};
        // stat follows links, so a linked file is ranked by the size of its target.
        if (::stat(p.c_str(), &st) == 0 && st.st_size > 0) size = static_cast<std::uintmax_t>(st.st_size);
        files.push_back({(fs::path(dir) / p.filename()).string(), size});
    }
    // Files of equal size keep the order in which the directory listed them.
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.size > b.size; });
    return files;
}

std::uint64_t automatic_thread_count(std::size_t files) {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    std::uint64_t kib = 0;
    // sysconf returns -1 when it cannot tell; kib then stays 0 and the count falls back to one
    // thread per the minimum below.
    if (pages > 0 && page > 0) {
        const auto bytes = common::mul_size(static_cast<std::size_t>(pages), static_cast<std::size_t>(page));
        kib = bytes ? *bytes / 1024 : std::numeric_limits<std::uint64_t>::max() / 1024;
    }
    // 2097152 KiB are 2 GiB. A 10 GiB machine gives 10485760 / 2097152 = 5, and with 3 files the
    // count drops to at most 3. No files would give 0, which the pool reads as its default size;
    // the batch returns before that case.
    std::uint64_t n = std::max<std::uint64_t>(kib / 2097152, 1);
    n = std::min<std::uint64_t>(n, common::default_pool_size());
    n = std::min<std::uint64_t>(n, files);
    n = std::min<std::uint64_t>(n, 16);
    return n;
}

Result<void> run_on_named_pool(std::uint64_t threads, std::size_t count, const std::function<void(std::size_t)>& body) {
    // The comparison comes before the cast, so an oversized request is clamped at its full 64-bit
    // value. 0 passes through.
    const std::size_t n = threads > common::kMaxPoolThreads ? common::kMaxPoolThreads : static_cast<std::size_t>(threads);
    auto pool = common::build_pool(n);
    if (!pool.ok()) return std::move(pool.error());
    pool->run([&] {
        // Built inside the run because an observer without an explicit arena attaches to the one
        // its thread is in. It is destroyed after the loop has returned, when no index is left to
        // process.
        WorkerNamer namer;
        common::parallel_for_index_or_stop(0, count, body);
    });
    return Unit{};
}

Result<void> neutralize_factor_file(const std::string& path, const std::string& output_dir,
                                    const StyleIndex& style, bool log_detailed) {
    const auto started = std::chrono::steady_clock::now();
    // A failure in reading, matching or neutralizing returns before anything is written to the
    // target.
    ZB_TRY(FactorPanel panel, read_factor_panel(path, log_detailed, started));
    const CommonStocks common = build_common_stocks(panel.stock_names, style);
    ZB_TRY(std::vector<double> residuals, neutralize_panel(panel, common, style));
    const std::string name = fs::path(path).has_filename() ? fs::path(path).filename().string() : std::string();
    // A path ending in a slash has an empty file name, and ".." joined to output_dir would point
    // outside it.
    if (name.empty() || name == "." || name == "..") return runtime_error("无效的文件名");
    const std::string target = (fs::path(output_dir) / name).string();
    // The dates are taken out first because the next line empties the panel, and the writer still
    // needs them.
    std::vector<int64_t> dates = std::move(panel.dates);
    panel = FactorPanel{};  // the input matrix is no longer needed while writing
    return write_neutralized_file(target, dates, common.codes, residuals);
}

Result<void> run_batch_neutralization(const BatchOptions& opts) {
    // Taken before the style data is loaded, so the reported times and the remaining-time estimate
    // include the loading.
    const auto t0 = std::chrono::steady_clock::now();
    write_out(stdout, "🚀 开始I/O优化版批量因子中性化处理...\n");
    write_out(stdout, "📖 正在使用I/O优化加载风格数据...\n");
    ZB_TRY(styleio::StyleDataHandle style, load_style_for_batch(opts.style_data_path));

    ZB_TRY(std::vector<FactorFileEntry> files, list_parquet_factor_files(opts.factor_files_dir));
    const std::size_t n = files.size();
    write_out(stdout, "📁 找到" + std::to_string(n) + "个因子文件（已按大小排序）\n");
    // Returning here also keeps n above zero for the divisions in the summary.
    if (n == 0) return runtime_error("未找到任何parquet因子文件");

    // Declared before the reporter, which keeps a reference to it: locals are destroyed in reverse
    // order, so the thread is joined before the counters go away.
    BatchCounters counters;
    ProgressReporter reporter(n, t0, counters);  // stopped and joined on every way out
    if (const auto& f = reporter.start_failure()) return common::thread_start_error(*f, "启动进度报告线程失败: ");

    {
        if (opts.output_dir.find('\0') != std::string::npos)
            return runtime_error("创建输出目录失败: " + std::string(kNulInPath));
        std::error_code ec;
        // A folder that already exists is not an error.
        fs::create_directories(opts.output_dir, ec);
        if (ec) return runtime_error("创建输出目录失败: " + ec.message() + output_dir_note(opts.output_dir));
    }
    // Temporary outputs that a killed run left behind (their writer is gone) are removed; those
    // of a writer that still runs are left alone.
    remove_abandoned_temporaries(opts.output_dir);
    // An explicit 0 is kept and makes the pool use its default size; only an absent value leads to
    // the automatic count.
    const std::uint64_t threads = opts.num_threads ? *opts.num_threads : automatic_thread_count(n);
    write_out(stdout, "⚡ 使用" + std::to_string(threads) + "个线程进行I/O优化并行处理\n");

    // One slot per file, sized in advance: each task writes only its own index, so no lock is
    // needed.
    std::vector<std::optional<PendingPyError>> results(n);
    // Codes numbered once for the whole batch (see StyleIndex); the style data itself stays shared.
    const StyleIndex data = build_style_index(*style);
    auto task = [&](std::size_t i) {
        const auto started = std::chrono::steady_clock::now();
        Result<void> r = Unit{};
        // Exceptions become ordinary results, so one bad file does not end the batch. bad_alloc is
        // caught first because it is itself a std::exception.
        try {
            r = neutralize_factor_file(files[i].path, opts.output_dir, data, opts.log_detailed);
        } catch (const std::bad_alloc&) {
            r = memory_error("内存不足");
        } catch (const std::exception& e) {
            r = runtime_error(e.what());
        }
        // A file cut short by Ctrl-C is neither a success nor a failure: the call raises instead.
        if (!r.ok() && common::current_stop_token().stop_requested()) return;
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const std::string name = display_file_name(files[i].path);
        // Building a message can fail for lack of memory; such an error is dropped here so that
        // the result and the counters below are still recorded.
        try {
            if (r.ok()) {
                if (opts.log_detailed) write_out(stdout, "✅ I/O优化完成: " + name + " (" + fixed(secs, 3) + "s)\n");
            } else {
                // A failure is always reported, whatever log_detailed says.
                write_out(stderr, "❌ I/O优化处理失败: " + name + " (" + fixed(secs, 3) + "s) - " +
                                      kind_name(r.error().kind) + ": " + r.error().message + "\n");
            }
        } ZB_CATCH_ALL {
        }
        if (!r.ok()) {
            // Moved only now, since the message above still reads the error.
            results[i] = std::move(r.error());
            // failed is raised before processed, and the reporter loads them in the opposite
            // order, so a failed file it sees as processed is also in its failure count.
            counters.failed.fetch_add(1);
        }
        counters.processed.fetch_add(1);
    };
    // A file counts as a success only when its task ran to the end without an error.
    std::vector<char> done(n, 0);
    ZB_CHECK(run_on_named_pool(threads, n, [&](std::size_t i) {
        task(i);
        // The elements are char because neighbouring ones can be written by different threads;
        // vector<bool> would pack them into shared bytes. A task cut short by a stop also gets
        // here, but the call then returns before done is read.
        done[i] = 1;
    }));
    // Joined before the summary so that no progress line lands inside it.
    reporter.stop();
    // Stopped (Ctrl-C): the files not started are not counted as failures; no summary.
    if (common::current_stop_token().stop_requested()) return common::stopped();

    std::size_t ok = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (done[i] && !results[i]) ++ok;
    const std::size_t failed = n - ok;
    const double e = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::string summary;
    // The leading newline leaves the progress line, which has none of its own.
    summary += "\n🎉 I/O优化版批量因子中性化处理完成!\n";
    summary += std::string(60, '=') + "\n";
    summary += "📊 处理统计:\n";
    summary += "   总文件数: " + std::to_string(n) + "\n";
    summary += "   成功处理: " + std::to_string(ok) + " (" + fixed(static_cast<double>(ok) / n * 100.0, 1) + "%)\n";
    summary += "   失败文件: " + std::to_string(failed) + "\n";
    summary += "   总用时: " + fixed(e / 60.0, 1) + "分钟 (" + fixed(e, 1) + "秒)\n";
    summary += "   平均处理速度: " + fixed(static_cast<double>(n) / (e / 60.0), 1) + " 文件/分钟\n";
    // Wall time divided by the number of files, not the time a worker spends on one: 120 files in
    // 90 seconds give 80.0 files per minute and 0.750 seconds each, whatever the thread count.
    summary += "   平均单文件用时: " + fixed(e / static_cast<double>(n), 3) + "秒\n";
    summary += "   I/O优化效果: ⚡ 缓冲读取 + 🔄 批处理优化 + 📊 自适应配置\n";
    if (failed > 0) summary += "⚠️  警告: " + std::to_string(failed) + "个文件处理失败，请检查错误日志\n";
    write_out(stdout, summary);
    // Only a batch without a single success is an error, returned after the summary has been
    // printed.
    if (failed == n) return runtime_error("全部" + std::to_string(n) + "个因子文件处理失败");
    return Unit{};
}

}  // namespace zb::factorio
