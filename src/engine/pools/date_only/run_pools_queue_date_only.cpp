// run_pools_queue_date_only: a user's Python callable once per date in child interpreters; the
// child answers a date with the factor values of every code, each date is stored whole in the
// backup file, the run resumes from what the file holds and retries failed dates once.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "core/thread_start.hpp"
#include <unordered_set>
#include <vector>

#include "engine/store/reader.hpp"
#include "engine/store/writer.hpp"
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "engine/ipc/callable_source.hpp"
#include "engine/ipc/channels.hpp"
#include "engine/ipc/child_process.hpp"
#include "engine/ipc/console.hpp"
#include "engine/ipc/interpreter.hpp"
#include "engine/ipc/interpreter_check.hpp"
#include "engine/pools/batch_store.hpp"
#include "engine/pools/memory_shortage.hpp"
#include "engine/pools/pool_driver.hpp"
#include "engine/pools/run_warnings.hpp"
#include "engine/ipc/pool_log.hpp"
#include "engine/ipc/run_dir.hpp"
#include "engine/ipc/worker_count.hpp"
#include "engine/pools/date_only/date_only_collector.hpp"
#include "engine/pools/date_only/date_only_monitor.hpp"
#include "engine/pools/date_only/date_only_worker.hpp"
#include "engine/pools/run_warnings.hpp"
#include "engine/pools/task_issues.hpp"
#include "core/forced_unwind.hpp"

using namespace zb::py;
namespace pl = zb::pools;
namespace bk = zb::backup;

namespace {

constexpr const char* kLogName = "run_pools_queue_date_only.log";

// Checks that the interpreter starts and imports what the date-only script needs.
std::optional<std::string> check_date_only_interpreter(const std::string& interp) {
    return pl::check_interpreter_imports(interp, "import msgpack, numpy, pandas",
                                         "无法导入 msgpack、numpy 或 pandas 模块（日期工作进程需要它们）");
}

// Everything one pass needs from the driver.
struct PassSetup {
    bool retry = false;
    uint64_t n_jobs = 0;
    std::vector<int64_t> dates;
    uint64_t timeout_secs = 0, health_secs = 0;
    bool debug_monitor = false;
    pl::PoolLogPtr log;
    bool log_enabled = false;
    const std::string* code_text = nullptr;
    const std::string* interpreter = nullptr;
    const std::vector<std::string>* env = nullptr;
    uint64_t expected_result_length = 0;
    pl::RunDir* dir = nullptr;
    std::atomic<bool>* cancel = nullptr;
    pl::TaskIssues* issues = nullptr;
    pl::SeriesCounts* series_counts = nullptr;
    pl::MemoryShortage* shortage = nullptr;
    // first pass
    std::chrono::steady_clock::time_point start;
    uint64_t batch_size = 0, restart_interval = 0;
    std::string backup_file;
};

struct PassOutcome {
    std::vector<int64_t> failed;            // stuck dates, then the dates the workers gave up on
    std::unordered_set<int64_t> stored;     // dates that got stored records
    std::string start_failure;              // a thread that could not be created
    bool interrupted = false;
    pl::StoreTally store;                   // what the pass's collector stored
    std::vector<std::pair<int64_t, std::string>> lost;  // dates given up on, with their child's end
};

using AppendFn = pl::BatchStore::Append;

PassOutcome run_pass(PassSetup& s, const AppendFn& append, pl::CodeClashes& clashes, PyObject*& exc_type,
                     PyObject*& exc_value, PyObject*& exc_tb) {
    PassOutcome out;
    std::vector<pl::DateCodeTask> tasks;
    tasks.reserve(s.dates.size());
    for (int64_t d : s.dates) tasks.push_back(pl::DateCodeTask{std::string(), d});
    pl::TaskQueue queue(std::move(tasks));
    pl::ResultChannel<pl::DateReply> results(static_cast<std::size_t>(s.n_jobs));
    std::atomic<bool> restart_signal{false};
    auto monitor = std::make_shared<pl::DateOnlyWorkerMonitor>(std::chrono::seconds(s.timeout_secs),
                                                               std::chrono::seconds(s.health_secs), s.debug_monitor);
    pl::DateOnlyPass pass;
    pass.dates = &queue;
    pass.results = &results;
    pass.restart_signal = &restart_signal;
    pass.cancel = s.cancel;
    pass.monitor = monitor.get();
    pass.issues = s.issues;
    pass.series_counts = s.series_counts;
    pass.dir = s.dir;
    pass.log = s.log;
    pass.log_enabled = s.log_enabled;
    pass.code_text = s.code_text;
    pass.interpreter = s.interpreter;
    pass.env = s.env;
    pass.expected_result_length = s.expected_result_length;
    pass.shortage = s.shortage;

    // Every worker is registered before the monitor looks at the table.
    for (uint64_t i = 0; i < s.n_jobs; ++i) monitor->register_worker(i);
    std::vector<pl::WorkerOutcome> outcomes(static_cast<std::size_t>(s.n_jobs));
    std::vector<zb::common::Thread> workers;
    zb::common::Thread monitor_thread, collector_thread;
    pl::Finished finished;
    std::string monitor_failure, collector_failure;
    pl::BatchStore store(append, [&] {
        s.cancel->store(true);
        queue.drain();
    });
    store.shortage = s.shortage;
    // Whatever way this pass leaves, no thread of it is left running or joinable.
    pl::RunThreads threads{workers, monitor_thread, collector_thread, *s.cancel, queue, *monitor};
    auto exit_stop = [&]() noexcept { threads.stop_for_exit(); };
    pl::RunExitStop exit_watch(exit_stop);
    auto work = [&](uint64_t i) {
        try {
            pl::run_date_only_worker(i, pass, outcomes[i]);
        } catch (const std::bad_alloc&) {
            s.shortage->note(pl::MemoryShortage::Where::Other, 0);
            s.cancel->store(true);
            queue.drain();
            throw;
        }
    };
    out.start_failure = pl::start_worker_threads(s.n_jobs, work, outcomes, workers, finished, *monitor, results,
                                                 *s.cancel, queue);
    try {
        monitor_thread = zb::common::Thread([&, counted = pl::PoolThreadCount()] {
            try {
                pl::watch_through_shortage(
                    [&] {
                        if (s.retry) pl::run_date_only_retry_monitor(*monitor, restart_signal);
                        else pl::run_date_only_monitor(*monitor, restart_signal, s.log, s.log_enabled);
                    },
                    monitor->stop_flag);
            } catch (const std::exception& e) {
                pl::note_text(monitor_failure, e.what());
            } ZB_CATCH_ALL {
                pl::note_text(monitor_failure, "unknown failure");
            }
        });
    } catch (const std::exception& e) {
        if (out.start_failure.empty()) out.start_failure = std::string("创建监控线程失败，") + zb::common::thread_refusal_text(e);
        s.cancel->store(true);
        queue.drain();
    }
    auto collect = [&] {
        try {
            out.store = pl::collect_through_shortage(
                [&] {
                    if (s.retry) return pl::run_date_only_retry_collector(results, store, clashes, out.stored);
                    return pl::run_date_only_collector(results, s.start, restart_signal, s.batch_size, s.dates.size(),
                                                       s.restart_interval, store, clashes, out.stored);
                },
                results, store);
        } catch (const std::exception& e) {
            pl::note_text(collector_failure, e.what());
            results.receiver_done();
        } ZB_CATCH_ALL {
            pl::note_text(collector_failure, "unknown failure");
            results.receiver_done();
        }
    };
    bool collector_inline = false;
    try {
        collector_thread = zb::common::Thread([&, counted = pl::PoolThreadCount()] { collect(); });
    } catch (const std::exception&) {
        collector_inline = true;  // replies wait in the channel; collected below on this thread
    }

    // Wait for the workers; Ctrl-C stops the run within about a second.
    pl::wait_for_workers(finished, workers, *s.cancel, queue, exc_type, exc_value, exc_tb,
                         [&] { out.interrupted = true; });
    {
        AllowThreads nogil;
        for (std::size_t i = 0; i < workers.size(); ++i) {
            workers[i].join();
            if (!s.retry && !outcomes[i].failure.empty())
                pl::console_err("❌ Worker " + std::to_string(i) + " 异常: " + outcomes[i].failure + "\n");
        }
        monitor->stop();
        if (monitor_thread.joinable()) monitor_thread.join();
        if (!s.retry && !monitor_failure.empty()) pl::console_err("❌ 监控线程异常: " + monitor_failure + "\n");
        if (collector_inline) collect();
        else if (collector_thread.joinable()) collector_thread.join();
        if (!s.retry) {
            if (!collector_failure.empty()) {
                pl::console_err("❌ 结果收集器异常: " + collector_failure + "\n");
            } else {
                pl::console_out(pl::stamp() + "✅ 结果收集器已完成\n");
                pl::sync_backup_file(s.backup_file);
            }
        }
        monitor->print_stuck_tasks_table();
        {
            std::lock_guard<std::mutex> g(monitor->stuck_mu);
            for (const auto& t : monitor->stuck_tasks) out.failed.push_back(t.date);
        }
        {
            std::lock_guard<std::mutex> g(monitor->failed_mu);
            out.failed.insert(out.failed.end(), monitor->failed_dates.begin(), monitor->failed_dates.end());
            out.lost = monitor->lost_dates;
        }
        // When every worker gave up (its interpreter kept failing), the dates nobody took are
        // failed dates too rather than silently left out.
        bool all_gave_up = !outcomes.empty() && out.start_failure.empty() && !out.interrupted;
        for (const auto& o : outcomes) all_gave_up = all_gave_up && o.gave_up;
        if (all_gave_up)
            while (auto t = queue.take()) out.failed.push_back(t->date);
        monitor->reset_monitor();
    }
    return out;
}

}  // namespace

ZB_FUNCTION(run_pools_queue_date_only, 5,
            "在 n_jobs 个子 Python 进程中按日期运行用户函数：每个日期调用一次，函数返回 pd.Series 列表"
            "（第 i 个 Series 为第 i 个因子，索引为股票代码），每个代码存为一条记录写入备份文件；"
            "已在备份文件中的日期被跳过，失败或卡死的日期重试一次。\n\n"
            "用户函数在只带内置名称的子进程中运行：它用到的模块须在函数体内导入，且函数须定义在模块顶层。\n"
            "子进程原样继承本进程的环境变量（线程数变量不设为 1）：numpy、pandas 等库在每个子进程中可能按 CPU 数启动线程。\n\n"
            "子进程与本进程之间的管道每帧至多 104857600 字节（100 MiB）：一个日期的全部结果合计至多约 1165 万个 "
            "float64 值，每个代码约占 9 × 因子数 + 20 + 代码长度 字节（例如 5000 个代码时每个代码至多约 2300 个因子）；"
            "更大的日期不存记录、不重试，在运行结束的 RuntimeWarning 中单独计数；"
            "函数的代码随每个日期发送，放不下时在启动任何子进程之前报 ValueError。\n\n"
            "参数:\n"
            "  python_function: 用户函数 f(date) -> list[pd.Series]\n"
            "  dates: 日期列表（整数，如 20220101）\n"
            "  n_jobs: 工作进程数\n"
            "  backup_file: 备份文件路径\n"
            "  expected_result_length: 每个代码的因子个数\n"
            "  restart_interval: 每多少次批量写入后重启工作进程，默认 200\n"
            "  update_mode: 只按传入的日期扫描备份文件，默认 False\n"
            "  task_timeout: 单个日期的超时秒数，默认 120\n"
            "  health_check_interval: 监控器的检查间隔秒数，默认 300；worker 只在日期开始和结束时发心跳，"
            "超过 3 × health_check_interval 没有心跳的子进程（函数在运行 Python 代码时亦然）被监控器终止，"
            "间隔小于 task_timeout 的三分之一时，长日期在 task_timeout 之前就被终止；0 时每个子进程都来不及接收日期就被终止\n"
            "  debug_monitor: 打印卡死的worker，默认 False\n"
            "  backup_batch_size: 每批写入的记录数，默认 5000\n"
            "  debug_log: 写调试日志 run_pools_queue_date_only.log，默认 False\n\n"
            "返回:\n  None（结果用 query_backup 等函数读取）\n\n"
            "错误:\n"
            "  ValueError \"n_jobs过大（最多4096个工作进程）\"；\"restart_interval must be greater than 0\"；\"health_check_interval过大: 三倍间隔超出可表示的时长\"\n"
            "  ValueError：python_function 无法发给子进程（交互式提示符或 python -c 中定义的函数：没有源码，也不能 pickle；两个队列池中嵌套在函数或类里的函数），消息 \"Cannot serialize the Python function. ...\" 或说明原因；backup_file 不是按日期的备份文件或因子数不是 expected_result_length\n"
            "  ValueError \"研究函数发给子进程的代码有 <n> 字节，连同任务信息共 <n> 字节，超过管道每帧 104857600 字节的上限，子进程无法接收它的任务：请把大块数据放在文件中，在函数内读取\"：python_function 的代码（如其中写入的大块数据）连同最大一个任务的信息放不下管道的一帧，在启动任何子进程之前报出\n"
            "  FileNotFoundError / OSError：backup_file 的目录不存在、是目录或不可写，读取备份失败，创建脚本目录失败，debug_log 的日志无法创建；运行中备份写入失败（如磁盘满），消息给出已存与丢失的条数\n"
            "  RuntimeError：工作进程的解释器不能导入 msgpack、numpy 或 pandas（消息给出解释器与选择顺序）；工作线程或监控线程无法启动\n"
            "  TypeError：dates 不是 list 或日期不是整数，其他参数类型不符；OverflowError：整数参数为负\n"
            "  MemoryError：本进程内存不足（如接收很大的结果时），运行随即停止，所有子进程结束并回收；消息给出函数名、出错的环节与字节数、已保存和未能保存的记录数；已收到的日期都已完整存入备份文件，用同一备份文件重新运行时只计算其余日期\n"
            "  UnicodeEncodeError：str 参数含无法编码为 UTF-8 的代理字符\n"
            "  KeyboardInterrupt：按 Ctrl-C 时约一秒内停止，所有子进程结束并回收，已存的结果保留；续跑前读取备份中已完成的日期时亦然\n"
            "  出错、超时、返回类型不符、子进程死亡的日期不报错，运行结束时给出一个 RuntimeWarning（warnings 过滤器设为 \"error\" 时成为异常）\n"
            "\n"
            "示例:\n  >>> def f(date):\n  ...     import pandas as pd\n"
            "  ...     return [pd.Series({'000001': 1.0}), pd.Series({'000001': 2.0})]\n"
            "  >>> run_pools_queue_date_only(f, [20220101, 20220102], 2, 'backup.bin', 2)",
            "python_function", "dates", "n_jobs", "backup_file", "expected_result_length", "restart_interval",
            "update_mode", "task_timeout", "health_check_interval", "debug_monitor", "backup_batch_size",
            "debug_log") {
    PyObject* fn = nullptr;
    PyObject* dates_obj = nullptr;
    uint64_t n_jobs = 0, expected_len = 0, restart_interval = 200, task_timeout = 120, health_interval = 300,
             batch_size = 5000;
    std::string backup_file;
    bool update_mode = false, debug_monitor = false, debug_log = false;
    if (!call.arg<kind::Any>(0, fn) || !call.arg<kind::Any>(1, dates_obj)) return nullptr;
    if (!PyList_Check(dates_obj)) {
        mismatch(dates_obj, "list");
        return call.rewrap(1), nullptr;
    }
    if (!call.arg<kind::U64>(2, n_jobs) || !call.arg<kind::Str>(3, backup_file) ||
        !call.arg<kind::U64>(4, expected_len) || !call.opt<kind::U64>(5, restart_interval) ||
        !call.opt<kind::Bool>(6, update_mode) || !call.opt<kind::U64>(7, task_timeout) ||
        !call.opt<kind::U64>(8, health_interval) || !call.opt<kind::Bool>(9, debug_monitor) ||
        !call.opt<kind::U64>(10, batch_size) || !call.opt<kind::Bool>(11, debug_log))
        return nullptr;

    // 1: the debug log.
    auto log_r = pl::open_pool_log(kLogName, debug_log);
    if (!log_r.ok()) return raise(log_r.error());
    pl::PoolLogPtr log = std::move(log_r.value());

    // 2: settings.
    if (restart_interval == 0) return raise(zb::value_error("restart_interval must be greater than 0"));
    constexpr uint64_t kMaxSeconds = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1000000000) / 3;
    if (health_interval > kMaxSeconds)
        return raise(zb::value_error("health_check_interval过大: 三倍间隔超出可表示的时长"));
    if (auto e = pl::worker_count_error(n_jobs)) return raise(*e);
    const uint64_t timeout_secs = task_timeout > kMaxSeconds ? kMaxSeconds : task_timeout;

    // 3: the dates, in list order.
    std::vector<int64_t> dates;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(dates_obj); ++i) {
        if (signal_check_due(static_cast<std::size_t>(i)) && signal_raised()) return nullptr;
        Ref d(PyNumber_Index(PyList_GET_ITEM(dates_obj, i)));
        if (!d) return nullptr;
        long long v = PyLong_AsLongLong(d.get());
        if (v == -1 && PyErr_Occurred()) return nullptr;
        dates.push_back(static_cast<int64_t>(v));
    }

    // 4-5: resume scan; a date counts as done once the file holds any record of it (dates are
    // stored whole).
    std::unordered_set<int64_t> completed;
    {
        std::optional<bk::DateFilterSet> filter;
        if (update_mode) {
            filter.emplace();
            for (int64_t d : dates) filter->insert(d);
        }
        // The scan of a large backup takes seconds: it answers Ctrl-C, and nothing is written
        // before it ends.
        auto kr = run_interruptible([&] { return bk::read_completed_dates(backup_file, filter); });
        if (!kr) return nullptr;
        if (!kr->ok()) return raise(zb::os_error("读取备份失败: " + kr->error().message));
        completed = std::move(kr->value());
    }
    std::vector<int64_t> pending;
    for (std::size_t i = 0; i < dates.size(); ++i) {
        if (signal_check_due(i) && signal_raised()) return nullptr;
        if (!completed.count(dates[i])) pending.push_back(dates[i]);
    }

    // 6: nothing to do.
    if (pending.empty()) {
        pl::console_out(pl::stamp() + "✅ 所有日期任务都已完成\n");
        return none();
    }

    // A backup file no append could write is refused before any child computes for it.
    if (auto ok = bk::check_backup_appendable(backup_file, expected_len, true); !ok.ok()) return raise(ok.error());

    // 7: counts.
    const auto start = std::chrono::steady_clock::now();
    pl::console_out(pl::stamp() + "📋 总日期数: " + std::to_string(dates.size()) + ", 待处理: " +
                    std::to_string(pending.size()) + ", 已完成: " + std::to_string(completed.size()) + "\n");

    // 8: the code text and the interpreter, checked before any worker starts.
    std::string code_text;
    std::size_t task_bytes = 0;  // the largest request, its code text apart
    for (int64_t d : pending)
        task_bytes = std::max(task_bytes, pl::write_date_only_task_request("", d, expected_len).size() - 1);
    if (!pl::code_text_for_children(fn, code_text, false, task_bytes)) return nullptr;
    const std::string interpreter = pl::get_python_interpreter();
    {
        // The check runs with the lock released and answers Ctrl-C: the probe is ended, and so is
        // the call, with the KeyboardInterrupt. A Ctrl-C that came while the run was being
        // prepared ends it here too, before any worker, also when the probe failed meanwhile.
        std::optional<std::optional<std::string>> bad;
        try {
            bad = run_watched_here([&] { return check_date_only_interpreter(interpreter); });
        } catch (const pl::ProbeShortage&) {
            return raise(zb::memory_error(pl::probe_shortage_text("run_pools_queue_date_only", interpreter)));
        }
        if (!bad || PyErr_CheckSignals() != 0) return nullptr;
        if (*bad) return raise(zb::runtime_error(**bad));
    }
    pl::RunDir dir;
    if (int e = dir.create("zembra_date_only_", pl::worker_script_prefix(pl::ScriptKind::DateOnly)))
        return raise(zb::os_error(std::string("创建脚本目录失败: ") + std::strerror(e)));
    // The children inherit the environment unchanged.
    const std::vector<std::string> env = pl::child_environment(false);
    std::atomic<bool> cancel{false};
    pl::TaskIssues issues(pl::PoolKind::DateOnly);
    pl::SeriesCounts series_counts;

    const AppendFn append = [&](std::vector<pl::TaskResult>& batch, bk::AppendStats& st) {
        return bk::append_backup_batch_date_only(std::span<const bk::TaskResult>(batch), backup_file, expected_len,
                                                 nullptr, &st);
    };
    pl::CodeClashes clashes;

    PassSetup setup;
    setup.n_jobs = n_jobs;
    setup.timeout_secs = timeout_secs;
    setup.health_secs = health_interval;
    setup.debug_monitor = debug_monitor;
    setup.log = log;
    setup.log_enabled = debug_log;
    setup.code_text = &code_text;
    setup.interpreter = &interpreter;
    setup.env = &env;
    setup.expected_result_length = expected_len;
    setup.dir = &dir;
    setup.cancel = &cancel;
    setup.issues = &issues;
    setup.series_counts = &series_counts;
    pl::MemoryShortage shortage;
    setup.shortage = &shortage;
    setup.start = start;
    setup.batch_size = batch_size;
    setup.restart_interval = restart_interval;
    setup.backup_file = backup_file;

    PyObject *exc_type = nullptr, *exc_value = nullptr, *exc_tb = nullptr;
    std::string start_failure;

    // 9-16: the first pass.
    const std::size_t P = pending.size();
    setup.dates = pending;
    pl::console_out(pl::stamp() + "🚀 启动 " + std::to_string(n_jobs) + " 个worker处理 " + std::to_string(P) +
                    " 个日期任务\n");
    PassOutcome first = run_pass(setup, append, clashes, exc_type, exc_value, exc_tb);
    start_failure = first.start_failure;
    pl::StoreTally tally = first.store;
    std::unordered_set<int64_t> stored_dates = std::move(first.stored);

    // 17-22: one retry pass for the failed dates (none when the file could not be written).
    if (!first.failed.empty() && !exc_type && start_failure.empty() && !tally.failed() && !shortage.noted()) {
        const std::size_t F = first.failed.size();
        pl::console_out("\n" + pl::stamp() + "🔄 开始重试 " + std::to_string(F) + " 个失败的任务...\n");
        setup.retry = true;
        setup.dates = first.failed;
        pl::console_out(pl::stamp() + "🚀 启动 " + std::to_string(n_jobs) + " 个worker重试 " + std::to_string(F) +
                        " 个任务\n");
        PassOutcome second = run_pass(setup, append, clashes, exc_type, exc_value, exc_tb);
        if (start_failure.empty()) start_failure = second.start_failure;
        tally.add(second.store);
        stored_dates.insert(second.stored.begin(), second.stored.end());
        // M counts the retried entries whose date now has stored records, so K is the number
        // of entries still without any.
        std::size_t M = 0;
        for (int64_t d : first.failed)
            if (second.stored.count(d)) ++M;
        const std::size_t K = M >= F ? 0 : F - M;
        pl::console_out("\n📊 重试统计: 原失败 " + std::to_string(F) + " 个，成功重试 " + std::to_string(M) +
                        " 个，仍有 " + std::to_string(K) + " 个失败\n");
        if (K > 0)
            pl::console_err("⚠️ 仍有 " + std::to_string(K) + " 个任务失败，可通过 update_mode=True 再次运行来重试\n");
        // The dates the retry lost with their child again end the run without a record.
        std::unordered_set<int64_t> named;
        for (const auto& [date, how] : second.lost)
            if (!second.stored.count(date) && named.insert(date).second)
                issues.record(pl::TaskIssues::Kind::Lost, std::to_string(date), std::string_view(), how);
    }

    // 23-25: cleanup. The scripts live in the run's own directory, removed with it.
    {
        AllowThreads nogil;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        dir.remove();
    }
    if (exc_type) {
        PyErr_Restore(exc_type, exc_value, exc_tb);
        return nullptr;
    }
    // The caller ran short of memory: the run stopped, and every whole date received is stored.
    if (shortage.noted()) {
        pl::sync_backup_file(backup_file);
        std::string text = shortage.text("run_pools_queue_date_only", tally.stored, tally.unstored, "条记录");
        return raise(shortage.refused() ? zb::runtime_error(std::move(text)) : zb::memory_error(std::move(text)));
    }
    if (!start_failure.empty()) return raise(zb::runtime_error(start_failure));
    if (tally.failed()) return raise(pl::store_failure_error(backup_file, tally, "条记录"));
    pl::console_out("✅ 任务完成\n");
    // Every date the run leaves without a record is counted: those no finding above names (never
    // sent to a child, dropped, a reply that could not be read) are counted here.
    {
        std::unordered_set<int64_t> seen;
        for (int64_t d : pending)
            if (seen.insert(d).second && !stored_dates.count(d) && !issues.names_date(std::to_string(d)))
                issues.record(pl::TaskIssues::Kind::Unrun, std::to_string(d), std::string_view(), std::string_view());
    }
    // What the run did not store: one warning, after the run's last console line.
    pl::RunFindings findings;
    findings.add(issues.describe());
    findings.add(pl::wrong_length_text(tally.skipped_length, expected_len));
    findings.add(clashes.describe());
    findings.add(series_counts.describe(expected_len));
    if (!pl::warn_run_findings(findings)) return nullptr;
    return none();
}
