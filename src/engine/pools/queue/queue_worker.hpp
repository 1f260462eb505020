// One worker thread of a queue-pool run: keeps a child interpreter on the persistent worker
// script, feeds it one (date, code) task at a time and forwards every answer to the collector;
// replaces the child when the restart signal is up or the pipe to it fails.
#pragma once

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/ipc/channels.hpp"
#include "engine/ipc/child_process.hpp"
#include "engine/ipc/frame_io.hpp"
#include "engine/ipc/pool_log.hpp"
#include "engine/ipc/protocol.hpp"
#include "engine/ipc/run_dir.hpp"
#include "engine/ipc/worker_scripts.hpp"
#include "engine/pools/child_cycle.hpp"
#include "engine/pools/child_end.hpp"
#include "engine/pools/memory_shortage.hpp"
#include "engine/pools/queue/queue_monitor.hpp"
#include "engine/pools/task_issues.hpp"

namespace zb::pools {

struct QueueRun {
    TaskQueue* tasks = nullptr;
    ResultChannel<TaskResult>* results = nullptr;
    std::atomic<bool>* restart_signal = nullptr;
    std::atomic<bool>* cancel = nullptr;  // Ctrl-C: stop now
    WorkerMonitor* monitor = nullptr;
    TaskIssues* issues = nullptr;  // the tasks whose function gave no result
    RunDir* dir = nullptr;
    PoolLogPtr log;
    bool log_enabled = false;
    std::string code_text;
    std::string interpreter;
    std::vector<std::string> env;
    uint64_t expected_result_length = 0;
    uint64_t task_timeout = 0;
    MemoryShortage* shortage = nullptr;  // where an allocation that failed here is noted
};

// A result read from the child that the result channel could not take (the queue could not grow)
// is offered again for about two seconds, while the collector stores what it holds.
template <class Channel>
bool send_when_room(Channel& ch, TaskResult& r, bool& sent) {
    for (int k = 0; k < 40; ++k) {
        try {
            sent = ch.send(std::move(r));
            return true;
        } catch (const std::bad_alloc&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return false;
}

inline int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline void run_queue_worker(uint64_t id, QueueRun& run, WorkerOutcome& outcome) {
    block_all_signals();

    WorkerMonitor& mon = *run.monitor;
    auto log = [&](LogLevel lv, const char* ev, const std::string& msg) {
        write_pool_log_line(run.log, run.log_enabled, lv, id, ev, msg);
    };
    const std::string script_name = std::string(worker_script_prefix(ScriptKind::Persistent)) + std::to_string(id) + ".py";
    const std::string script = worker_script_text(ScriptKind::Persistent, run.task_timeout);

    struct Carried {
        DateCodeTask task;
        bool retried;
    };
    std::optional<Carried> carried;
    bool closed = false;
    bool first_cycle = true;
    int failed_cycles = 0;  // cycles in a row whose child could not take a task

    auto back_off = [&] { return back_off_start(failed_cycles, *run.cancel, outcome); };
    // The caller ran short of memory: the first shortage is noted and the whole run stops, as on
    // Ctrl-C, so that the collector can store what it received.
    auto short_of_memory = [&](MemoryShortage::Where where, uint64_t bytes) {
        if (run.shortage) run.shortage->note(where, bytes);
        run.cancel->store(true);
        run.tasks->drain();
    };
    // A start the system refused with `code` (0: for want of memory) stops the run the same way.
    auto refused_or_short = [&](MemoryShortage::Where where, int code) {
        if (code != 0 && run.shortage) run.shortage->note_refused(where, code);
        short_of_memory(where, 0);
    };

    while (!run.cancel->load()) {
        bool expected = true;
        if (run.restart_signal->compare_exchange_strong(expected, false))
            log(LogLevel::Info, "RESTART", "Worker检测到重启信号，正在重启");

        Child c;
        CycleRelay relay;
        int e = 0;
        if (const StartStep step = spawn_cycle_child(*run.dir, script_name, script, run.interpreter, run.env, c, e);
            step != StartStep::Started) {
            if (step == StartStep::Spawn && e == EAGAIN && failed_cycles + 1 >= kMaxStartAttempts) {
                // The system keeps refusing the child (the process limit): not the interpreter's
                // fault either.
                log(LogLevel::Error, "PROCESS_START", std::string("启动Python进程失败: ") + std::strerror(e));
                refused_or_short(MemoryShortage::Where::Spawn, e);
                break;
            }
            if (step == StartStep::Spawn && e == ENOMEM) {
                // This process has no memory left to start a child: not the interpreter's fault.
                log(LogLevel::Error, "PROCESS_START", std::string("启动Python进程失败: ") + std::strerror(e));
                short_of_memory(MemoryShortage::Where::Spawn, 0);
                break;
            }
            if (step == StartStep::Script)
                log(LogLevel::Error, "SCRIPT_CREATE", std::string("创建脚本失败: ") + std::strerror(e));
            else log(LogLevel::Error, "PROCESS_START", std::string("启动Python进程失败: ") + std::strerror(e));
            if (!back_off()) break;
            continue;
        }
        if (!first_cycle) mon.count_restart();
        first_cycle = false;
        CycleGuard<WorkerMonitor> guard(c, relay, mon, id);
        mon.set_worker_process(id, static_cast<uint32_t>(c.pid));
        mon.update_heartbeat(id);
        log(LogLevel::Info, "PROCESS_START", "Python进程启动成功, PID: " + std::to_string(c.pid));

        if (int refused = 0; !start_cycle_relay(c, id, run.log, run.log_enabled, mon, relay, refused)) {
            guard.armed = false;  // discarded and reaped
            log(LogLevel::Error, "PROCESS_START", "启动Python进程失败: stderr relay thread could not start");
            // A thread this process cannot start is its own shortage or limit, not the
            // interpreter's fault.
            refused_or_short(MemoryShortage::Where::Thread, refused);
            break;
        }

        uint32_t task_count = 0;
        uint64_t answers = 0;
        bool comm_failed = false;
        bool untaken = false;  // the child ended before it had read the current task's request
        bool too_large = false;  // the current task's answer exceeded the frame limit
        bool kill_now = false;   // the child is left writing an answer nobody reads
        uint32_t announced = 0;
        bool retried_task = false;
        std::optional<DateCodeTask> current;
        uint64_t current_serial = 0;
        const pid_t pid = c.pid;

        for (;;) {
            bool is_carried = false;
            if (carried) {
                current = std::move(carried->task);
                retried_task = carried->retried;
                carried.reset();
                is_carried = true;
            } else {
                auto t = run.tasks->take();
                if (!t) {
                    closed = true;
                    break;
                }
                current = std::move(*t);
                retried_task = false;
            }
            if (run.cancel->load()) break;
            if (!is_carried && run.restart_signal->load()) {
                // Carried to the next child instead of being dropped.
                carried = Carried{std::move(*current), false};
                current.reset();
                break;
            }
            ++task_count;
            current_serial = mon.start_task(id, current->date, current->code);
            mon.update_heartbeat(id);
            std::vector<uint8_t> req;
            try {
                req = write_task_request(run.code_text, current->date, current->code, run.expected_result_length);
            } catch (const std::bad_alloc&) {
                short_of_memory(MemoryShortage::Where::Request, run.code_text.size());
                break;
            } catch (const std::exception& ex) {
                log(LogLevel::Error, "SERIALIZE", "任务(date=" + std::to_string(current->date) + ", code=" + current->code +
                                                      ")序列化失败: " + ex.what());
                current.reset();
                continue;
            }
            std::vector<uint8_t> buf;
            IoStatus st = IoStatus::Ok;
            RoundTrip trip;
            try {
                trip = task_round_trip(c, req, buf, *run.cancel, st, &announced);
            } catch (const std::bad_alloc&) {
                // The frame buffer for the announced answer could not be had.
                short_of_memory(MemoryShortage::Where::Frame, announced);
                comm_failed = true;
                kill_now = true;
                break;
            }
            if (trip == RoundTrip::SendFailed) {
                log(LogLevel::Error, "COMMUNICATION", std::string("发送长度前缀失败: ") + std::strerror(errno));
                comm_failed = true;
                untaken = true;
                break;
            }
            if (trip != RoundTrip::Answered) {
                log(LogLevel::Error, "COMMUNICATION",
                    std::string(trip == RoundTrip::LengthFailed ? "读取结果长度失败: " : "读取结果数据失败: ") +
                        io_status_text(st));
                comm_failed = true;
                too_large = trip == RoundTrip::TooLarge;
                untaken = !too_large && request_left_unread(c);
                break;
            }
            TaskResult r;
            std::string err;
            ChildIssue issue;
            bool decoded = false;
            try {
                decoded = read_single_result(buf.data(), buf.size(), r, err, &issue);
            } catch (const std::bad_alloc&) {
                short_of_memory(MemoryShortage::Where::Decode, buf.size());
                if (run.shortage) run.shortage->count_lost();  // read whole, but not handed on
                break;
            }
            std::vector<uint8_t>().swap(buf);  // the frame is decoded: its memory goes back now
            if (decoded) {
                if (run.issues) run.issues->record(issue, current->date, current->code);
                // The request's key is authoritative: a failure answer (date 0, code "") is
                // stored under the task it answers.
                r.date = current->date;
                r.code = current->code;
                bool sent = false;
                if (!send_when_room(*run.results, r, sent)) {
                    short_of_memory(MemoryShortage::Where::Channel, 8 * static_cast<uint64_t>(r.facs.size()));
                    if (run.shortage) run.shortage->count_lost();
                    break;
                }
                if (!sent)
                    log(LogLevel::Error, "RESULT_SEND",
                        "任务#" + std::to_string(task_count) + " 结果发送失败: sending on a disconnected channel");
            } else {
                log(LogLevel::Error, "DESERIALIZE", "任务(date=" + std::to_string(current->date) + ", code=" +
                                                        current->code + ") 结果解析失败: " + err);
                TaskResult rep;
                rep.date = current->date;
                rep.code = current->code;
                rep.timestamp = wall_ms();
                rep.facs.assign(run.expected_result_length, std::numeric_limits<double>::quiet_NaN());
                if (!run.results->send(std::move(rep)))
                    log(LogLevel::Error, "RESULT_SEND", "错误结果发送失败: sending on a disconnected channel");
            }
            ++answers;
            mon.finish_task(id);
            mon.update_heartbeat(id);
            current.reset();
        }

        // A child whose answer is too large stays blocked writing it: it is ended at once.
        const int status = end_child_cycle(c, *run.cancel, comm_failed, mon, id, relay, too_large || kill_now);
        guard.armed = false;
        run.dir->remove_file(script_name);
        std::optional<ChildKill> kill;
        const bool killed_for_other =
            mon.killed_for_other_task(id, static_cast<uint32_t>(pid), current_serial, &kill) && WIFSIGNALED(status);

        // A task whose answer does not fit a frame was computed: a retry would fail alike.
        if (too_large && current) {
            log(LogLevel::Warn, "INCOMPLETE_TASK",
                "任务未完成: date=" + std::to_string(current->date) + ", code=" + current->code);
            if (!run.cancel->load() && run.issues)
                run.issues->record(TaskIssues::Kind::TooLarge, std::to_string(current->date), current->code,
                                   TaskIssues::reply_size_text(announced));
            current.reset();
        }

        // A task its child never read was not run: it goes to the fresh child, its retry untouched.
        if (comm_failed && current && untaken && !run.cancel->load()) {
            carried = Carried{std::move(*current), retried_task};
            current.reset();
        }

        // A task whose child the monitor killed for another reason (the task before it overran
        // while its answer was still in the pipe, or a silence between tasks) was never judged
        // stuck: it goes to the fresh child, its own retry untouched.
        if (comm_failed && current && killed_for_other && !run.cancel->load()) {
            carried = Carried{std::move(*current), retried_task};
            current.reset();
        }

        // A task that met a child which had already ended on its own (after its own time limit,
        // or at a health limit) is tried once more on the fresh child.
        if (comm_failed && current && !retried_task && !run.cancel->load() && WIFEXITED(status)) {
            carried = Carried{std::move(*current), true};
            current.reset();
        }
        if (current) {
            log(LogLevel::Warn, "INCOMPLETE_TASK",
                "任务未完成: date=" + std::to_string(current->date) + ", code=" + current->code);
            // The task ends the run without a row: the run's warning names it with its child's end.
            if (comm_failed && !run.cancel->load() && run.issues) {
                const bool by_monitor = kill && kill->task_serial == current_serial && WIFSIGNALED(status);
                run.issues->record(TaskIssues::Kind::Lost, std::to_string(current->date), current->code,
                                   by_monitor ? monitor_end_text(kill->runtime) : child_end_text(status));
            }
        }
        mon.drop_task(id);
        log(LogLevel::Info, "PROCESS_END", "Worker结束，共处理" + std::to_string(task_count) + "个任务");

        // A child that took a task and died during it lost that task only: the next child
        // starts at once, however many tasks in a row crash.
        if (answers > 0 || (comm_failed && !untaken)) failed_cycles = 0;
        else if (comm_failed && !back_off()) break;
        if (closed && !carried) break;
    }
    if (carried && !run.cancel->load()) run.tasks->give_back(std::move(carried->task));
    mon.remove_worker(id);
}

}  // namespace zb::pools
