// run_pools_simple: a user's Python callable once per (date, code) task in n_jobs child
// interpreters, nothing collected; console progress and an always-written log.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "core/thread_start.hpp"
#include <vector>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "core/forced_unwind.hpp"
#include "engine/ipc/callable_source.hpp"
#include "engine/ipc/child_process.hpp"
#include "engine/ipc/console.hpp"
#include "engine/ipc/duration.hpp"
#include "engine/ipc/interpreter.hpp"
#include "engine/ipc/protocol.hpp"
#include "engine/ipc/run_dir.hpp"
#include "engine/ipc/worker_count.hpp"
#include "engine/pools/memory_shortage.hpp"
#include "engine/pools/run_warnings.hpp"
#include "engine/pools/simple/simple_pool.hpp"
#include "engine/pools/task_issues.hpp"

using namespace zb::py;
namespace pl = zb::pools;
namespace sp = zb::simple;

namespace {

// Python's str() of `o` as UTF-8; false with the exception of the conversion set.
bool str_of(PyObject* o, std::string& out) {
    Ref s(PyObject_Str(o));
    if (!s) return false;
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n);
    if (!p) return false;
    out.assign(p, static_cast<std::size_t>(n));
    return true;
}

// The tasks of `args` in order: each a list of exactly two items, both turned into text.
bool convert_tasks(PyObject* args, std::vector<sp::SimpleTask>& out) {
    // The size is read again on every step: str() of an item may run code that edits the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(args); ++i) {
        Ref item(Py_NewRef(PyList_GET_ITEM(args, i)));
        if (!PyList_Check(item.get())) return mismatch(item.get(), "list");
        if (PyList_GET_SIZE(item.get()) != 2) {
            PyErr_SetString(PyExc_ValueError, "Each task should have exactly 2 parameters");
            return false;
        }
        Ref first(Py_NewRef(PyList_GET_ITEM(item.get(), 0)));
        Ref second(Py_NewRef(PyList_GET_ITEM(item.get(), 1)));
        sp::SimpleTask t;
        if (!str_of(first.get(), t.date) || !str_of(second.get(), t.code)) return false;
        out.push_back(std::move(t));
    }
    return true;
}

}  // namespace

ZB_FUNCTION(run_pools_simple, 3,
            "在 n_jobs 个子 Python 进程中对每个 (date, code) 任务调用一次用户函数，不收集返回值。\n"
            "\n"
            "两个任务值都以 str() 转成文本后传给函数，例如 [20220101, 1] 以 (\"20220101\", \"1\") 调用。\n"
            "函数的异常及其回溯写入日志，任务仍计为完成；控制台显示进度和汇总。\n"
            "\n"
            "用户函数在只带内置名称的子进程中运行：它用到的模块须在函数体内导入，且函数须定义在模块顶层。\n"
            "函数的代码随每个任务经管道发送，一帧至多 104857600 字节（100 MiB），放不下时在启动任何子进程之前报 ValueError。\n"
            "\n"
            "参数:\n"
            "  python_function: 用户函数 f(date: str, code: str)，需能取得源码或可被 pickle\n"
            "  args: 任务列表，每项为恰好两个元素的列表 [date, code]\n"
            "  n_jobs: worker 数量，每个 worker 一个子进程\n"
            "  log_path: 日志文件路径，默认 \"run_pools_simple.log\"（每次运行都会重写）\n"
            "\n"
            "返回:\n"
            "  None\n"
            "\n"
            "错误:\n"
            "  ValueError \"n_jobs过大（最多4096个工作进程）\"；\"Each task should have exactly 2 parameters\"；python_function 无法发给子进程（交互式提示符或 python -c 中定义的函数：没有源码，也不能 pickle；两个队列池中嵌套在函数或类里的函数），消息 \"Cannot serialize the Python function. ...\" 或说明原因\n"
            "  ValueError \"研究函数发给子进程的代码有 <n> 字节，连同任务信息共 <n> 字节，超过管道每帧 104857600 字节的上限，子进程无法接收它的任务：请把大块数据放在文件中，在函数内读取\"：python_function 的代码（如其中写入的大块数据）连同最大一个任务的信息放不下管道的一帧，在启动任何子进程之前报出\n"
            "  OSError \"创建日志文件失败 <log_path>: ...\"；\"写入日志文件失败 <log_path>: ...\"（运行结束时，如磁盘满）；创建脚本目录失败\n"
            "  RuntimeError：工作进程的解释器不能导入 msgpack（消息给出解释器与选择顺序）；\"所有worker都未能启动Python进程，…\"\n"
            "  TypeError：args 不是 list、任务不是 list，或其他参数类型不符；OverflowError：n_jobs 为负\n"
            "  MemoryError：本进程内存不足（准备函数代码、任务或线程时），运行随即停止，所有子进程结束并回收，日志保留；消息给出函数名、出错的环节与已完成的任务数\n"
            "  UnicodeEncodeError：str 参数含无法编码为 UTF-8 的代理字符\n"
            "  KeyboardInterrupt：按 Ctrl-C 时约一秒内停止，所有子进程结束并回收，日志保留\n"
            "  出错的任务只写入日志；子进程死亡或全部子进程死亡后未运行的任务在运行结束时给出 RuntimeWarning\n"
            "\n"
            "示例:\n"
            "  >>> def work(date, code):                   # 子进程的当前目录与调用方相同\n"
            "  ...     open(f\"out_{date}_{code}.txt\", \"w\").write(\"ok\")\n"
            "  >>> run_pools_simple(work, [[20220101, \"000001\"], [20220102, \"000002\"]], 2)\n"
            "  >>> import os\n"
            "  >>> sorted(n for n in os.listdir(\".\") if n.startswith(\"out_\"))\n"
            "  ['out_20220101_000001.txt', 'out_20220102_000002.txt']",
            "python_function", "args", "n_jobs", "log_path") {
    // 1: arguments.
    PyObject* fn = nullptr;
    PyObject* args_obj = nullptr;
    std::size_t n_jobs = 0;
    std::string log_path = "run_pools_simple.log";
    if (!call.arg<kind::Any>(0, fn) || !call.arg<kind::Any>(1, args_obj)) return nullptr;
    if (!PyList_Check(args_obj)) {
        mismatch(args_obj, "list");
        return call.rewrap(1), nullptr;
    }
    if (!call.arg<kind::USize>(2, n_jobs) || !call.opt<kind::Str>(3, log_path, NoneIs::Value)) return nullptr;
    if (auto e = pl::worker_count_error(n_jobs)) return raise(*e);

    // 2: tasks.
    std::vector<sp::SimpleTask> tasks;
    if (!convert_tasks(args_obj, tasks)) return nullptr;
    const std::size_t total = tasks.size();

    // 3-4: clock and task count.
    const auto t0 = std::chrono::steady_clock::now();
    pl::console_out(pl::stamp() + "📋 总任务数: " + std::to_string(total) + "\n");

    // 5-6: code text and interpreter.
    std::string code_text;
    // The child dedents the text before it compiles it; so does the check.
    std::size_t task_bytes = 0;  // the largest request, its code text apart
    for (const auto& t : tasks)
        task_bytes = std::max(task_bytes, pl::write_simple_task_request("", t.date, t.code).size() - 1);
    if (!pl::code_text_for_children(fn, code_text, true, task_bytes)) {
        // The simple pool words the "cannot serialize" refusal shorter; other errors pass unchanged.
        if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            Ref t(type), v(value), tr(tb);
            Ref text(v ? PyObject_Str(v.get()) : nullptr);
            const char* s = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
            if (s && std::strncmp(s, "Cannot serialize the Python function", 36) == 0) {
                PyErr_SetString(PyExc_ValueError, "Cannot serialize the Python function");
            } else if (clear_ordinary_error()) {
                PyErr_Restore(t.release(), v.release(), tr.release());
            }
        }
        return nullptr;
    }
    const std::string interpreter = pl::get_python_interpreter();
    {
        // The check runs with the lock released and answers Ctrl-C: the probe is ended, and so is
        // the call, with the KeyboardInterrupt. A Ctrl-C that came while the run was being
        // prepared ends it here too, before any worker, also when the probe failed meanwhile.
        std::optional<std::optional<std::string>> bad;
        try {
            bad = run_watched_here([&] { return pl::check_msgpack_interpreter(interpreter); });
        } catch (const pl::ProbeShortage&) {
            return raise(zb::memory_error(pl::probe_shortage_text("run_pools_simple", interpreter)));
        }
        if (!bad || PyErr_CheckSignals() != 0) return nullptr;
        if (*bad) return raise(zb::runtime_error(**bad));
    }

    // 7: the log, always written.
    auto log_r = sp::open_simple_log(log_path);
    if (!log_r.ok()) return raise(log_r.error());
    pl::PoolLogPtr log = std::move(log_r.value());

    pl::RunDir dir;
    if (int e = dir.create("zembra_simple_", pl::worker_script_prefix(pl::ScriptKind::Simple)))
        return raise(zb::os_error(std::string("创建脚本目录失败: ") + std::strerror(e)));

    // 8: channels.
    sp::SimpleTaskQueue queue(std::move(tasks));
    sp::CompletionChannel completions(n_jobs);
    const std::vector<std::string> env = pl::child_environment(true);
    pl::TaskIssues issues(pl::PoolKind::Simple);
    std::atomic<bool> cancel{false};

    // 9-10: workers.
    pl::console_out(pl::stamp() + "🚀 启动 " + std::to_string(n_jobs) + " 个worker处理任务\n");
    std::vector<sp::SimpleWorkerOutcome> outcomes(n_jobs);
    std::vector<zb::common::Thread> workers;
    workers.reserve(n_jobs);
    pl::MemoryShortage shortage;
    // Whatever way this call leaves, every worker has ended and been joined: the run is
    // cancelled first, so each child is ended at once.
    struct JoinWorkers {
        std::vector<zb::common::Thread>& workers;
        std::atomic<bool>& cancel;
        void finish(bool stop) noexcept {
            if (stop) cancel.store(true);
            for (auto& w : workers)
                if (w.joinable()) w.join();
        }
        ~JoinWorkers() { finish(true); }
    } joiner{workers, cancel};
    // The interpreter's exit stops the run as a Ctrl-C does (engine/ipc/exit_stop.hpp).
    auto exit_stop = [&]() noexcept { cancel.store(true); };
    pl::RunExitStop exit_watch(exit_stop);
    std::size_t completed = 0;
    PyObject *exc_type = nullptr, *exc_value = nullptr, *exc_tb = nullptr;
    try {
        {
            AllowThreads nogil;
            for (std::size_t id = 0; id < n_jobs; ++id) {
                sp::SimpleWorkerInputs in;
                in.id = id;
                in.code_text = code_text;
                in.interpreter = interpreter;
                in.tasks = &queue;
                in.done = &completions;
                in.log = log;
                in.dir = &dir;
                in.env = &env;
                in.issues = &issues;
                in.cancel = &cancel;
                in.shortage = &shortage;
                try {
                    workers.emplace_back(
                        [counted = pl::PoolThreadCount(), in = std::move(in), &outcome = outcomes[id]]() mutable {
                            sp::run_simple_worker(std::move(in), outcome);
                        });
                } catch (const std::system_error&) {
                    // No thread: its sending side is released here, the others serve the queue.
                    completions.sender_done();
                }
            }
        }

        // 11-12: progress until every worker has released its sender. A Ctrl-C stops the run: no
        // task is sent any more, every child is ended, and the call raises once the workers are gone.
        for (;;) {
            bool ready;
            {
                AllowThreads nogil;
                ready = completions.wait_for(std::chrono::milliseconds(100));
            }
            if (!exc_type && PyErr_CheckSignals() != 0) {
                PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
                cancel.store(true);
                pl::console_out("\n" + pl::stamp() + "⛔ 收到中断信号，正在停止所有worker...\n");
            }
            if (!ready) continue;
            if (!completions.recv()) break;  // does not block after wait_for
            ++completed;
            pl::console_out("\r" + pl::stamp() + "📊 已完成 " + std::to_string(completed) + "/" +
                            std::to_string(total) + " 个任务");
        }
        pl::console_out(pl::stamp() + "⏳ 等待所有worker完成...\n");
    } catch (const std::bad_alloc&) {
        // A line or a copy of the driver itself: the run stops, its children are ended.
        shortage.note(pl::MemoryShortage::Where::Other, 0);
    }
    {
        AllowThreads nogil;

        // 13: join in id order.
        joiner.finish(shortage.noted());
        dir.remove();
    }
    // An interrupted run is not a finished one: no summary, no warning, the interrupt itself.
    if (exc_type) {
        PyErr_Restore(exc_type, exc_value, exc_tb);
        return nullptr;
    }
    // The caller ran short of memory: the run stopped, and the log keeps what it did.
    if (shortage.noted())
        return raise(zb::memory_error("run_pools_simple: 内存不足，" + shortage.what_text() +
                                      "时无法分配内存；运行已停止，所有子进程已结束。已完成 " +
                                      std::to_string(completed) + "/" + std::to_string(total) + " 个任务（详见日志 " +
                                      log_path + "）"));

    // 14: summary.
    pl::console_out(pl::stamp() + "✅ 任务完成！共处理 " + std::to_string(completed) + " 个任务，耗时: " +
                    pl::format_duration(std::chrono::steady_clock::now() - t0) + "\n");

    // Children that never started lose every task: that is not a finished run.
    bool any_child = false;
    for (const auto& o : outcomes) any_child = any_child || o.child_started;
    if (total > 0 && n_jobs > 0 && !any_child)
        return raise(zb::runtime_error("所有worker都未能启动Python进程，" + std::to_string(total) +
                                       " 个任务均未执行；解释器: " + interpreter + "（详见日志 " + log_path + "）"));
    // Tasks whose child ended during them, and the tasks nobody ran once every child had ended:
    // one warning.
    if (any_child) {
        while (auto left = queue.take())
            issues.record(pl::TaskIssues::Kind::Unrun, left->date, left->code, std::string_view());
        pl::RunFindings findings;
        findings.add(issues.describe());
        if (!pl::warn_run_findings(findings)) return nullptr;
    }
    // The log is the run's only record of what the function raised: a line it could not keep
    // (a full disk) ends the run with an error once every task has had its turn.
    if (int e = log->write_error())
        return raise(zb::os_error("写入日志文件失败 " + log_path + ": " + std::strerror(e)));
    return none();
}
