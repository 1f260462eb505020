// run_pools_queue: a user's Python callable over (date, code) tasks in child interpreters,
// every result streamed into the backup file, resumable, with a monitor for stuck workers.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "core/thread_start.hpp"
#include <vector>

#include "core/stoppable_copy.hpp"
#include "engine/store/format.hpp"
#include "engine/store/reader.hpp"
#include "engine/store/reader_py.hpp"
#include "engine/store/writer.hpp"
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "engine/ipc/callable_source.hpp"
#include "engine/ipc/channels.hpp"
#include "engine/ipc/child_process.hpp"
#include "engine/ipc/console.hpp"
#include "engine/ipc/duration.hpp"
#include "engine/ipc/interpreter.hpp"
#include "engine/ipc/interpreter_check.hpp"
#include "engine/pools/batch_store.hpp"
#include "engine/pools/code_clashes.hpp"
#include "engine/pools/memory_shortage.hpp"
#include "engine/pools/pool_driver.hpp"
#include "engine/pools/run_warnings.hpp"
#include "engine/ipc/pool_log.hpp"
#include "engine/pools/queue/queue_collector.hpp"
#include "engine/pools/queue/queue_monitor.hpp"
#include "engine/pools/queue/queue_worker.hpp"
#include "engine/ipc/run_dir.hpp"
#include "engine/ipc/worker_count.hpp"
#include "engine/pools/run_warnings.hpp"
#include "engine/pools/task_issues.hpp"

using namespace zb::py;
namespace pl = zb::pools;
namespace bk = zb::backup;

namespace {

// Tasks whose codes a record cannot tell apart: two tasks of one date whose codes differ but are
// stored alike, and a task the resume scan would take for a stored record of another code (the
// same stored text, another whole-code hash). "" when there is none.
// `interrupted`: a Ctrl-C ended the read of the stored hashes (its KeyboardInterrupt is set).
std::string code_clash_text(const std::vector<pl::DateCodeTask>& tasks, const std::string& path,
                            const bk::CompletedKeySet& keys, bool& read_failed, std::string& read_error,
                            bool& interrupted) {
    read_failed = false;
    interrupted = false;
    pl::CodeClashes clashes;
    bk::CompletedKeySet done_long;
    for (const auto& t : tasks) {
        if (t.code.size() < bk::kCodeBytes) continue;  // stored whole
        clashes.note(t.date, t.code);
        std::pair<int64_t, std::string> key{t.date, pl::stored_key_code(t.code)};
        if (keys.count(key)) done_long.insert(std::move(key));
    }
    if (clashes.count() > 0) return clashes.refusal();
    if (done_long.empty()) return std::string();
    auto ran = run_interruptible([&] { return bk::read_stored_code_hashes(path, done_long); });
    if (!ran) {
        interrupted = true;
        return std::string();
    }
    auto& hashes = *ran;
    if (!hashes.ok()) {
        read_failed = true;
        read_error = hashes.error().message;
        return std::string();
    }
    // Named apart: the stored code keeps the task's 32 bytes, or other bytes read back alike.
    pl::NamedCases same_bytes, same_text;
    for (const auto& t : tasks) {
        if (t.code.size() < bk::kCodeBytes) continue;
        auto it = hashes.value().find({t.date, pl::stored_key_code(t.code)});
        if (it == hashes.value().end()) continue;
        const auto& stored = it->second;
        if (std::find(stored.hashes.begin(), stored.hashes.end(), bk::code_hash(t.code)) != stored.hashes.end())
            continue;
        const std::string_view mine(t.code.data(), bk::kCodeBytes);
        (std::find(stored.bytes.begin(), stored.bytes.end(), mine) != stored.bytes.end() ? same_bytes : same_text)
            .add(pl::key_text(t.date, t.code));
    }
    std::string s;
    if (same_bytes.count)
        s = "以下任务的代码与备份文件中已保存的另一个代码前32个字节相同，续跑时会被误认为已完成 (" +
            std::to_string(same_bytes.count) + " 个): " + same_bytes.list();
    if (same_text.count)
        s += (s.empty() ? "" : "；") +
             std::string("以下任务的代码与备份文件中已保存的另一个代码前32个字节不同，但读回的文本相同"
                         "（截在字符中间的残缺字节读回为 U+FFFD），续跑时会被误认为已完成 (") +
             std::to_string(same_text.count) + " 个): " + same_text.list();
    return s;
}

// The pending error is the reader's "no records" ValueError.
bool no_records_error() {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return false;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    bool match = false;
    if (value) {
        Ref text(PyObject_Str(value));
        const char* s = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
        match = s && std::strcmp(s, bk::kNoRecordsText) == 0;
        if (!text || !s) PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
    return match;
}

// The final read: prints its lines, returns the read-back (NULL with the exception set).
PyObject* final_read(const std::string& path, bool update_mode, const std::vector<pl::DateCodeTask>& tasks) {
    pl::console_out(pl::stamp() + "🔍 开始读取备份文件: " + path + "\n");
    auto t0 = std::chrono::steady_clock::now();
    bk::Filters f;
    if (update_mode) {
        bk::DateFilterSet dates;
        bk::CodeFilterSet codes;
        // The filter sets of a long task list take seconds to hash: built watched.
        auto built = run_interruptible([&] {
            return zb::common::blocks_or_stop(
                tasks.size(), zb::common::current_stop_token(),
                [&](std::size_t a, std::size_t b) {
                    for (std::size_t i = a; i < b; ++i) {
                        dates.insert(tasks[i].date);
                        codes.insert(tasks[i].code);
                    }
                },
                bk::kKeyBlock) && bk::add_cut_codes(f, codes);  // and what records keep of long codes
        });
        if (!built) return nullptr;
        pl::console_out(pl::stamp() + "🔍 使用过滤模式读取 " + std::to_string(dates.size()) + " 个日期和 " +
                        std::to_string(codes.size()) + " 个代码\n");
        f.dates = std::move(dates);
        f.codes = std::move(codes);
    } else {
        pl::console_out(pl::stamp() + "🔍 读取完整备份文件\n");
    }
    PyObject* r = bk::py::read_backup_as_array(path, f);
    if (r) pl::console_out(pl::stamp() + "✅ 备份文件读取完成，耗时: " +
                           pl::format_duration(std::chrono::steady_clock::now() - t0) + "\n");
    return r;
}

}  // namespace

ZB_FUNCTION(run_pools_queue, 5,
            "在 n_jobs 个子 Python 进程中对 (date, code) 任务运行用户函数，结果按批写入备份文件，可断点续跑。\n"
            "\n"
            "用户函数在只带内置名称的子进程中运行：它用到的模块须在函数体内导入，且函数须定义在模块顶层。\n"
            "\n"
            "子进程与本进程之间的管道每帧至多 104857600 字节（100 MiB）：每个任务的结果至多约 1165 万个 float64 值"
            "（每个值占 9 字节），更大的结果不写入备份文件，在运行结束的 RuntimeWarning 中单独计数；"
            "函数的代码随每个任务发送，放不下时在启动任何子进程之前报 ValueError。\n"
            "\n"
            "参数:\n"
            "  python_function: 用户函数 f(date, code) -> list[float]\n"
            "  args: 任务列表，每项为 [date, code]\n"
            "  n_jobs: 工作进程数\n"
            "  backup_file: 备份文件路径\n"
            "  expected_result_length: 每个任务的因子个数\n"
            "  restart_interval: 每多少次批量写入后重启工作进程，默认 200\n"
            "  update_mode: 只按传入的日期和代码续跑和读取，默认 False\n"
            "  return_results: 是否读回并返回结果，默认 True\n"
            "  task_timeout: 单个任务的超时秒数，默认 120\n"
            "  health_check_interval: 监控器的检查间隔秒数，默认 300；worker 只在任务开始和结束时发心跳，"
            "超过 3 × health_check_interval 没有心跳的子进程（任务在运行 Python 代码时亦然）被监控器终止，"
            "其任务不再重试：间隔小于 task_timeout 的三分之一时，长任务在 task_timeout 之前就被终止；"
            "0 时每个子进程都来不及接收任务就被终止，运行以 RuntimeError 结束\n"
            "  debug_monitor: 打印监控器诊断信息，默认 False\n"
            "  backup_batch_size: 每批写入的结果数，默认 5000\n"
            "  debug_log: 写调试日志 run_pools_queue.log，默认 False\n"
            "\n"
            "返回:\n"
            "  二维 float64 数组，每行 [date, code, timestamp, 因子...]；return_results=False 时为 None\n"
            "\n"
            "错误:\n"
            "  ValueError \"n_jobs必须大于0：还有待处理的任务\"；\"n_jobs过大（最多4096个工作进程）\"；\"restart_interval must be greater than 0\"；\"backup_batch_size必须大于0\"；\"health_check_interval过大: 三倍间隔超出可表示的时长\"；\"Each task should have exactly 2 parameters: date and code\"\n"
            "  ValueError：python_function 无法发给子进程（交互式提示符或 python -c 中定义的函数：没有源码，也不能 pickle；两个队列池中嵌套在函数或类里的函数），消息 \"Cannot serialize the Python function. ...\" 或说明原因；同一日期的代码只在第 32 个字节之后不同，或与备份中已存的代码前 32 个字节相同（截在字符中间而读回相同的代码也一样）；backup_file 不是备份文件或因子数不是 expected_result_length；没有一个结果的长度为 expected_result_length 且文件中没有记录时，最终读取给出条数、收到的长度与 expected_result_length\n"
            "  ValueError \"研究函数发给子进程的代码有 <n> 字节，连同任务信息共 <n> 字节，超过管道每帧 104857600 字节的上限，子进程无法接收它的任务：请把大块数据放在文件中，在函数内读取\"：python_function 的代码（如其中写入的大块数据）连同最大一个任务的信息放不下管道的一帧，在启动任何子进程之前报出\n"
            "  FileNotFoundError / OSError：backup_file 的目录不存在、是目录或不可写，读取备份失败，创建脚本目录失败，debug_log 的日志无法创建；运行中备份写入失败（如磁盘满），消息给出已存与丢失的条数\n"
            "  RuntimeError：工作进程的解释器不能导入 msgpack（消息给出解释器与选择顺序）；\"所有worker的Python进程都在完成第一个任务前反复退出…\"；health_check_interval 为 0 时 \"所有worker的子进程都在完成第一个任务前被监控器终止…\"；工作线程或监控线程无法启动\n"
            "  MemoryError：本进程内存不足（如接收很大的结果时），运行随即停止，所有子进程结束并回收；消息给出函数名、出错的环节与字节数、已保存和未能保存的结果数；已收到的结果都已存入备份文件，用同一备份文件重新运行时只计算其余任务\n"
            "  TypeError：args 不是 list、任务不是 list、日期不是整数、代码不是 str，或其他参数类型不符；OverflowError：整数参数为负\n"
            "  KeyboardInterrupt：按 Ctrl-C 时约一秒内停止，所有子进程结束并回收，已存的结果保留；续跑前读取备份中已完成的任务时亦然\n"
            "  出错、超时、返回类型或长度不符、子进程死亡的任务不报错，运行结束时给出一个 RuntimeWarning（warnings 过滤器设为 \"error\" 时成为异常）\n"
            "\n"
            "示例:\n"
            "  >>> def factor(date, code):                 # 结果写入当前目录的 backup.bin\n"
            "  ...     return [float(date % 100), float(len(code))]\n"
            "  >>> out = run_pools_queue(factor, [[20220101, \"000001\"], [20220102, \"000002\"]], 2, \"backup.bin\", 2)\n"
            "  >>> out[np.argsort(out[:, 0])][:, [0, 1, 3, 4]]   # 按完成顺序返回；这里按日期排序后取日期、代码、两列因子\n"
            "  array([[2.0220101e+07, 1.0000000e+00, 1.0000000e+00, 6.0000000e+00],\n"
            "         [2.0220102e+07, 2.0000000e+00, 2.0000000e+00, 6.0000000e+00]])\n"
            "  >>> run_pools_queue(factor, [[20220101, \"000001\"]], 1, \"backup.bin\", 2, return_results=False)   # 已算过，直接跳过",
            "python_function", "args", "n_jobs", "backup_file", "expected_result_length", "restart_interval",
            "update_mode", "return_results", "task_timeout", "health_check_interval", "debug_monitor",
            "backup_batch_size", "debug_log") {
    PyObject* fn = nullptr;
    PyObject* args_obj = nullptr;
    uint64_t n_jobs = 0, expected_len = 0, restart_interval = 200, task_timeout = 120, health_interval = 300,
             batch_size = 5000;
    std::string backup_file;
    bool update_mode = false, return_results = true, debug_monitor = false, debug_log = false;
    if (!call.arg<kind::Any>(0, fn) || !call.arg<kind::Any>(1, args_obj)) return nullptr;
    if (!PyList_Check(args_obj)) {
        mismatch(args_obj, "list");
        return call.rewrap(1), nullptr;
    }
    if (!call.arg<kind::U64>(2, n_jobs) || !call.arg<kind::Str>(3, backup_file) ||
        !call.arg<kind::U64>(4, expected_len) || !call.opt<kind::U64>(5, restart_interval) ||
        !call.opt<kind::Bool>(6, update_mode) || !call.opt<kind::Bool>(7, return_results) ||
        !call.opt<kind::U64>(8, task_timeout) || !call.opt<kind::U64>(9, health_interval) ||
        !call.opt<kind::Bool>(10, debug_monitor) || !call.opt<kind::U64>(11, batch_size) ||
        !call.opt<kind::Bool>(12, debug_log))
        return nullptr;

    // 1-2: the debug log and its first line.
    auto log_r = pl::open_pool_log("run_pools_queue.log", debug_log);
    if (!log_r.ok()) return raise(log_r.error());
    pl::PoolLogPtr log = std::move(log_r.value());
    pl::write_pool_log_line(log, debug_log, pl::LogLevel::Info, std::nullopt, "INIT",
                            "启动run_pools_queue, n_jobs=" + std::to_string(n_jobs) + ", debug_log=true");

    // 3: argument checks that need no task.
    if (restart_interval == 0) return raise(zb::value_error("restart_interval must be greater than 0"));
    if (batch_size == 0) return raise(zb::value_error("backup_batch_size必须大于0"));
    constexpr uint64_t kMaxSeconds = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1000000000) / 3;
    if (health_interval > kMaxSeconds)
        return raise(zb::value_error("health_check_interval过大: 三倍间隔超出可表示的时长"));
    const uint64_t timeout_secs = task_timeout > kMaxSeconds ? kMaxSeconds : task_timeout;

    if (debug_monitor)
        pl::console_out("🔍 监控配置: 任务超时=" + std::to_string(task_timeout) + "s, 健康检查间隔=" +
                        std::to_string(health_interval) + "s\n");

    // 5: the task list.
    std::vector<pl::DateCodeTask> tasks;
    {
        Py_ssize_t n = PyList_GET_SIZE(args_obj);
        tasks.reserve(static_cast<std::size_t>(n));
        // Strong references throughout: __index__ of a date may run code that edits either list.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(args_obj); ++i) {
            if (signal_check_due(static_cast<std::size_t>(i)) && signal_raised()) return nullptr;
            Ref item(Py_NewRef(PyList_GET_ITEM(args_obj, i)));
            if (!PyList_Check(item.get())) return mismatch(item.get(), "list"), nullptr;
            if (PyList_GET_SIZE(item.get()) != 2)
                return raise(zb::value_error("Each task should have exactly 2 parameters: date and code"));
            Ref first(Py_NewRef(PyList_GET_ITEM(item.get(), 0)));
            Ref second(Py_NewRef(PyList_GET_ITEM(item.get(), 1)));
            Ref d(PyNumber_Index(first.get()));
            if (!d) return nullptr;
            int64_t date = PyLong_AsLongLong(d.get());
            if (date == -1 && PyErr_Occurred()) return nullptr;
            pl::DateCodeTask t;
            if (!kind::Str::convert(second.get(), t.code)) return nullptr;
            t.date = date;
            tasks.push_back(std::move(t));
        }
    }

    // 6-7: resume scan and pending list.
    bk::CompletedKeySet keys;
    {
        std::optional<bk::DateFilterSet> dates;
        if (update_mode) {
            dates.emplace();
            for (const auto& t : tasks) dates->insert(t.date);
        }
        // The scan of a large backup takes seconds: it answers Ctrl-C, and nothing is written
        // before it ends.
        auto kr = run_interruptible([&] { return bk::read_completed_keys(backup_file, dates); });
        if (!kr) return nullptr;
        if (!kr->ok()) return raise(zb::os_error("Failed to read backup: " + kr->error().message));
        keys = std::move(kr->value());
    }
    {
        bool read_failed = false, interrupted = false;
        std::string read_error;
        std::string clash = code_clash_text(tasks, backup_file, keys, read_failed, read_error, interrupted);
        if (interrupted) return nullptr;
        if (read_failed) return raise(zb::os_error("Failed to read backup: " + read_error));
        if (!clash.empty()) return raise(zb::value_error(clash));
    }
    std::vector<pl::DateCodeTask> pending;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (signal_check_due(i) && signal_raised()) return nullptr;
        const auto& t = tasks[i];
        if (!keys.count({t.date, pl::stored_key_code(t.code)})) pending.push_back(t);
    }

    // 8: nothing to do.
    if (pending.empty()) {
        pl::console_out(pl::stamp() + "✅ 所有任务都已完成，从备份文件读取结果\n");
        if (!return_results) {
            pl::console_out("✅ 所有任务都已完成，不返回结果\n");
            return none();
        }
        PyObject* r = final_read(backup_file, update_mode, tasks);
        if (r) return r;
        // A KeyboardInterrupt or SystemExit is the user's, not a read failure: it passes as it is.
        std::string text;
        if (!take_error_text(text)) return nullptr;
        return raise(zb::os_error("读取备份文件失败: " + text));
    }
    if (n_jobs == 0) return raise(zb::value_error("n_jobs必须大于0：还有待处理的任务"));
    if (auto e = pl::worker_count_error(n_jobs)) return raise(*e);
    // A backup file no append could write is refused before any child computes for it.
    if (auto ok = bk::check_backup_appendable(backup_file, expected_len, false); !ok.ok()) return raise(ok.error());

    // 9: counts.
    const auto start = std::chrono::steady_clock::now();
    const std::size_t P = pending.size(), K = keys.size();
    if (update_mode)
        pl::console_out(pl::stamp() + "📋 传入任务数: " + std::to_string(tasks.size()) + ", 待处理: " +
                        std::to_string(P) + ", 已完成: " + std::to_string(K) + "\n");
    else
        pl::console_out(pl::stamp() + "📋 总任务数: " + std::to_string(K + P) + ", 待处理: " + std::to_string(P) +
                        ", 已完成: " + std::to_string(K) + "\n");
    keys = bk::CompletedKeySet{};

    // 10: the code text and the interpreter, checked before any worker starts.
    pl::QueueRun run;
    std::size_t task_bytes = 0;  // the largest request, its code text apart
    for (const auto& t : pending)
        task_bytes = std::max(task_bytes, pl::write_task_request("", t.date, t.code, expected_len).size() - 1);
    if (!pl::code_text_for_children(fn, run.code_text, false, task_bytes)) return nullptr;
    run.interpreter = pl::get_python_interpreter();
    {
        // The check runs with the lock released and answers Ctrl-C: the probe is ended, and so is
        // the call, with the KeyboardInterrupt. A Ctrl-C that came while the run was being
        // prepared ends it here too, before any worker, also when the probe failed meanwhile.
        std::optional<std::optional<std::string>> bad;
        try {
            bad = run_watched_here([&] { return pl::check_msgpack_interpreter(run.interpreter); });
        } catch (const pl::ProbeShortage&) {
            return raise(zb::memory_error(pl::probe_shortage_text("run_pools_queue", run.interpreter)));
        }
        if (!bad || PyErr_CheckSignals() != 0) return nullptr;
        if (*bad) return raise(zb::runtime_error(**bad));
    }
    pl::RunDir dir;
    if (int e = dir.create("zembra_pools_", pl::worker_script_prefix(pl::ScriptKind::Persistent))) return raise(zb::os_error(std::string("创建脚本目录失败: ") + std::strerror(e)));

    // 11: channels, signal, monitor.
    pl::TaskQueue queue(std::move(pending));
    pl::ResultChannel<pl::TaskResult> results(static_cast<std::size_t>(n_jobs));
    std::atomic<bool> restart_signal{false}, cancel{false};
    auto monitor = std::make_shared<pl::WorkerMonitor>(std::chrono::seconds(timeout_secs),
                                                       std::chrono::seconds(health_interval), debug_monitor);
    pl::TaskIssues issues(pl::PoolKind::Queue);
    run.tasks = &queue;
    run.results = &results;
    run.restart_signal = &restart_signal;
    run.cancel = &cancel;
    run.monitor = monitor.get();
    run.issues = &issues;
    run.dir = &dir;
    run.log = log;
    run.log_enabled = debug_log;
    run.env = pl::child_environment(true);
    run.expected_result_length = expected_len;
    run.task_timeout = task_timeout;

    pl::console_out(pl::stamp() + "🚀 启动 " + std::to_string(n_jobs) + " 个worker处理 " + std::to_string(P) +
                    " 个任务\n");

    // 13: every worker is registered before the monitor can look at the table.
    for (uint64_t i = 0; i < n_jobs; ++i) monitor->register_worker(i);
    std::vector<pl::WorkerOutcome> outcomes(static_cast<std::size_t>(n_jobs));
    std::vector<zb::common::Thread> workers;
    zb::common::Thread monitor_thread, collector_thread;
    pl::Finished finished;
    pl::MemoryShortage shortage;
    run.shortage = &shortage;
    pl::BatchStore store(
        [&](std::vector<pl::TaskResult>& batch, bk::AppendStats& st) {
            return bk::append_backup_batch(std::span<const bk::TaskResult>(batch), backup_file, expected_len, nullptr,
                                           &st);
        },
        [&] {
            cancel.store(true);
            queue.drain();
        });
    store.shortage = &shortage;
    pl::StoreTally tally;
    // Whatever way this call leaves, no thread of the run is left running or joinable.
    pl::RunThreads threads{workers, monitor_thread, collector_thread, cancel, queue, *monitor};
    auto exit_stop = [&]() noexcept { threads.stop_for_exit(); };
    pl::RunExitStop exit_watch(exit_stop);
    auto work = [&](uint64_t i) {
        try {
            pl::run_queue_worker(i, run, outcomes[i]);
        } catch (const std::bad_alloc&) {
            shortage.note(pl::MemoryShortage::Where::Other, 0);
            cancel.store(true);
            queue.drain();
            throw;
        }
    };
    bool collected = false;
    auto collect = [&] {
        tally = pl::collect_through_shortage(
            [&] { return pl::run_queue_collector(results, start, restart_signal, P, batch_size, restart_interval, store); },
            results, store);
        collected = true;
    };
    bool collector_inline = false;
    uint32_t heartbeat_kills = 0;  // children the monitor ended for a silence
    std::string start_failure;
    PyObject *exc_type = nullptr, *exc_value = nullptr, *exc_tb = nullptr;
    try {
        start_failure =
            pl::start_worker_threads(n_jobs, work, outcomes, workers, finished, *monitor, results, cancel, queue);
        try {
            monitor_thread = zb::common::Thread([&, counted = pl::PoolThreadCount()] {
                pl::watch_through_shortage([&] { pl::run_queue_monitor(*monitor, restart_signal, log, debug_log); },
                                           monitor->stop_flag);
            });
        } catch (const std::bad_alloc&) {
            shortage.note(pl::MemoryShortage::Where::Thread, 0);
            cancel.store(true);
            queue.drain();
        } catch (const std::exception& e) {
            if (start_failure.empty()) start_failure = std::string("创建监控线程失败，") + zb::common::thread_refusal_text(e);
            cancel.store(true);
            queue.drain();
        }
        try {
            collector_thread = zb::common::Thread([&, counted = pl::PoolThreadCount()] { collect(); });
        } catch (const std::exception&) {
            collector_inline = true;  // results wait in the channel; collected below on this thread
        }

        // 14: wait for the workers; Ctrl-C stops the run within about a second.
        pl::console_out(pl::stamp() + "⏳ 等待所有worker完成...\n");
        pl::wait_for_workers(finished, workers, cancel, queue, exc_type, exc_value, exc_tb, [] {});
        AllowThreads nogil;
        for (std::size_t i = 0; i < workers.size(); ++i) {
            workers[i].join();
            if (!outcomes[i].failure.empty())
                pl::console_err("❌ Worker " + std::to_string(i) + " 异常: " + outcomes[i].failure + "\n");
        }
        // 15-16: the monitor.
        if (debug_monitor) pl::console_out("🔍 监控器: 所有worker已完成，立即停止监控\n");
        monitor->stop_monitor();
        pl::console_out(pl::stamp() + "⏳ 等待监控线程结束...\n");
        if (monitor_thread.joinable()) {
            monitor_thread.join();
            if (debug_monitor) pl::console_out("✅ 监控线程已安全退出\n");
        }
        // 17: the collector, then the file to stable storage.
        pl::console_out(pl::stamp() + "⏳ 等待结果收集器完成...\n");
        if (collector_inline) collect();
        else collector_thread.join();
        pl::console_out(pl::stamp() + "✅ 结果收集器已完成\n");
        pl::console_out(pl::stamp() + "🔄 同步备份文件到磁盘...\n");
        pl::sync_backup_file(backup_file);
        // 18-20: statistics and cleanup.
        monitor->print_monitor_stats();
        monitor->print_stuck_tasks_table();
        pl::console_out(pl::stamp() + "🧹 清理监控器资源...\n");
        {
            std::lock_guard<std::mutex> g(monitor->stats_mu);
            heartbeat_kills = monitor->stats.heartbeat_timeout_count;
        }
        monitor->reset_monitor();
        pl::console_out(pl::stamp() + "⏳ 等待资源完全释放...\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } catch (const std::bad_alloc&) {
        // A line or a count of the driver itself: the run stops like on a shortage of its threads,
        // and the collector stores what it received before the threads are joined.
        shortage.note(pl::MemoryShortage::Where::Other, 0);
        AllowThreads nogil;
        threads.finish();
        if (collector_inline && !collected) collect();
    }
    {
        AllowThreads nogil;
        threads.finish();
    }
    dir.remove();

    // The caller ran short of memory: the run stopped, and everything received is stored.
    if (!exc_type && shortage.noted()) {
        pl::sync_backup_file(backup_file);
        std::string text = shortage.text("run_pools_queue", tally.stored, tally.unstored + shortage.lost(), "个结果");
        return raise(shortage.refused() ? zb::runtime_error(std::move(text)) : zb::memory_error(std::move(text)));
    }
    if (exc_type) {
        PyErr_Restore(exc_type, exc_value, exc_tb);
        return nullptr;
    }
    if (!start_failure.empty()) return raise(zb::runtime_error(start_failure));
    if (tally.failed()) return raise(pl::store_failure_error(backup_file, tally, "个结果"));
    bool all_gave_up = !outcomes.empty();
    for (const auto& o : outcomes) all_gave_up = all_gave_up && o.gave_up;
    // With no interval at all, the monitor's heartbeat limit (three intervals) is zero: it ends
    // every child as soon as it is listed, before the child can read a task.
    if (all_gave_up && health_interval == 0 && heartbeat_kills > 0)
        return raise(zb::runtime_error(
            "所有worker的子进程都在完成第一个任务前被监控器终止，已放弃：health_check_interval=0，"
            "监控器把超过 3 × health_check_interval（0 秒）没有心跳的worker判为卡死（心跳超时），"
            "共终止 " + std::to_string(heartbeat_kills) + " 个子进程；请把 health_check_interval 设为正数的秒数"
            "（默认 300），未完成任务数: " + std::to_string(queue.remaining())));
    if (all_gave_up)
        return raise(zb::runtime_error("所有worker的Python进程都在完成第一个任务前反复退出，已放弃；解释器: " +
                                       run.interpreter + "，未完成任务数: " + std::to_string(queue.remaining()) +
                                       "（详见调试日志 run_pools_queue.log）"));
    // What the run did not store as computed: one warning, issued before the final read so that
    // a failing read cannot hide it.
    pl::RunFindings findings;
    findings.add(issues.describe());
    findings.add(pl::wrong_length_text(tally.skipped_length, expected_len));
    if (!return_results) {
        pl::console_out("✅ 任务完成，不返回结果\n");
        if (!pl::warn_run_findings(findings)) return nullptr;
        return none();
    }
    if (!pl::warn_run_findings(findings)) return nullptr;
    pl::console_out(pl::stamp() + "📖 读取最终备份结果...\n");
    PyObject* out = final_read(backup_file, update_mode, tasks);
    // A file left without records because every result had another length: say why.
    if (!out && tally.stored == 0 && tally.skipped_length > 0 && no_records_error()) {
        PyErr_Clear();
        return raise(pl::wrong_length_read_error(tally, expected_len));
    }
    return out;
}
