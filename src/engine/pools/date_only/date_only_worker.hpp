// One worker thread of the date-only pool: keeps a child interpreter on the date-only worker
// script, sends it one date at a time and hands the records of every code of that date to the
// collector as one reply; replaces the child when the restart signal is up or the pipe fails.
#pragma once

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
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
#include "engine/pools/date_only/date_only_collector.hpp"
#include "engine/pools/date_only/date_only_monitor.hpp"
#include "engine/pools/date_only/series_counts.hpp"
#include "engine/pools/memory_shortage.hpp"
#include "engine/pools/task_issues.hpp"

namespace zb::pools {

// What the worker threads of one pass share.
struct DateOnlyPass {
    TaskQueue* dates = nullptr;  // only the `date` of each entry is used
    ResultChannel<DateReply>* results = nullptr;
    std::atomic<bool>* restart_signal = nullptr;
    std::atomic<bool>* cancel = nullptr;  // Ctrl-C: stop now
    DateOnlyWorkerMonitor* monitor = nullptr;
    TaskIssues* issues = nullptr;  // the dates whose function gave no result
    SeriesCounts* series_counts = nullptr;  // the dates whose function returned another number of Series
    RunDir* dir = nullptr;
    PoolLogPtr log;
    bool log_enabled = false;
    const std::string* code_text = nullptr;
    const std::string* interpreter = nullptr;
    const std::vector<std::string>* env = nullptr;
    uint64_t expected_result_length = 0;
    MemoryShortage* shortage = nullptr;  // where an allocation that failed here is noted
};

// A reply the result channel could not take (its queue could not grow) is offered again for
// about two seconds, while the collector stores what it holds.
inline bool send_reply_when_room(ResultChannel<DateReply>& ch, DateReply& reply, bool& sent) {
    for (int k = 0; k < 40; ++k) {
        try {
            sent = ch.send(std::move(reply));
            return true;
        } catch (const std::bad_alloc&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return false;
}

inline void run_date_only_worker(uint64_t id, DateOnlyPass& pass, WorkerOutcome& outcome) {
    block_all_signals();

    DateOnlyWorkerMonitor& mon = *pass.monitor;
    auto log = [&](LogLevel lv, const char* ev, const std::string& msg) {
        write_pool_log_line(pass.log, pass.log_enabled, lv, id, ev, msg);
    };
    const std::string script_name = std::string(worker_script_prefix(ScriptKind::DateOnly)) + std::to_string(id) + ".py";
    const std::string script = worker_script_text(ScriptKind::DateOnly, 0);

    // The caller ran short of memory: the first shortage is noted and the whole run stops, as on
    // Ctrl-C, so that the collector can store what it received.
    auto short_of_memory = [&](MemoryShortage::Where where, uint64_t bytes) {
        if (pass.shortage) pass.shortage->note(where, bytes);
        pass.cancel->store(true);
        pass.dates->drain();
    };
    // A start the system refused with `code` (0: for want of memory) stops the run the same way.
    auto refused_or_short = [&](MemoryShortage::Where where, int code) {
        if (code != 0 && pass.shortage) pass.shortage->note_refused(where, code);
        short_of_memory(where, 0);
    };
    bool has_carried = false;  // a date taken while the restart signal was up
    int64_t carried = 0;
    bool closed = false;
    int failed_cycles = 0;  // cycles in a row whose child could not take a date

    auto back_off = [&] { return back_off_start(failed_cycles, *pass.cancel, outcome); };

    while (!pass.cancel->load()) {
        bool expected = true;
        if (pass.restart_signal->compare_exchange_strong(expected, false))
            log(LogLevel::Info, "RESTART", "Worker检测到重启信号");

        Child c;
        CycleRelay relay;
        int e = 0;
        if (const StartStep step = spawn_cycle_child(*pass.dir, script_name, script, *pass.interpreter, *pass.env, c, e);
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
            else log(LogLevel::Error, "PROCESS_START", std::string("启动失败: ") + std::strerror(e));
            if (!back_off()) break;
            continue;
        }
        CycleGuard<DateOnlyWorkerMonitor> guard(c, relay, mon, id);
        mon.set_worker_process(id, static_cast<uint32_t>(c.pid));
        mon.update_heartbeat(id);

        if (int refused = 0; !start_cycle_relay(c, id, pass.log, pass.log_enabled, mon, relay, refused)) {
            guard.armed = false;  // discarded and reaped
            log(LogLevel::Error, "PROCESS_START", "启动失败: stderr relay thread could not start");
            // A thread this process cannot start is its own shortage or limit, not the
            // interpreter's fault.
            refused_or_short(MemoryShortage::Where::Thread, refused);
            break;
        }

        uint32_t task_count = 0;
        uint64_t answers = 0;
        bool comm_failed = false;
        bool untaken = false;  // the child ended before it had read the lost date's request
        bool too_large = false;  // the lost date's answer exceeded the frame limit
        bool kill_now = false;   // the child is left writing an answer nobody reads
        uint32_t announced = 0;
        std::optional<int64_t> lost;  // the date whose request or reply failed
        uint64_t lost_serial = 0;
        const pid_t pid = c.pid;

        for (;;) {
            int64_t date = 0;
            bool is_carried = false;
            if (has_carried) {
                date = carried;
                has_carried = false;
                is_carried = true;
            } else {
                auto t = pass.dates->take();
                if (!t) {
                    closed = true;
                    break;
                }
                date = t->date;
            }
            if (pass.cancel->load()) break;
            if (!is_carried && pass.restart_signal->load()) {
                // Served by the next child instead of being dropped.
                carried = date;
                has_carried = true;
                break;
            }
            ++task_count;
            const uint64_t serial = mon.start_task(id, date);
            mon.update_heartbeat(id);
            std::vector<uint8_t> req;
            try {
                req = write_date_only_task_request(*pass.code_text, date, pass.expected_result_length);
            } catch (const std::bad_alloc&) {
                short_of_memory(MemoryShortage::Where::Request, pass.code_text->size());
                break;
            } catch (const std::exception& ex) {
                log(LogLevel::Error, "SERIALIZE", "date=" + std::to_string(date) + " 序列化失败: " + ex.what());
                continue;
            }
            std::vector<uint8_t> buf;
            IoStatus st = IoStatus::Ok;
            RoundTrip trip;
            try {
                trip = task_round_trip(c, req, buf, *pass.cancel, st, &announced);
            } catch (const std::bad_alloc&) {
                // The frame buffer for the announced answer could not be had.
                short_of_memory(MemoryShortage::Where::Frame, announced);
                comm_failed = true;
                kill_now = true;
                break;
            }
            if (trip != RoundTrip::Answered) {
                log(LogLevel::Error, "COMMUNICATION",
                    trip == RoundTrip::SendFailed     ? "发送任务失败, date=" + std::to_string(date)
                    : trip == RoundTrip::LengthFailed ? std::string("读取结果长度失败")
                    : trip == RoundTrip::TooLarge     ? std::string("读取结果数据失败: ") + io_status_text(st)
                                                      : std::string("读取结果数据失败"));
                lost = date;
                lost_serial = serial;
                comm_failed = true;
                too_large = trip == RoundTrip::TooLarge;
                untaken = trip == RoundTrip::SendFailed || (!too_large && request_left_unread(c));
                break;
            }
            DateOnlyWorkerResult res;
            std::string err;
            ChildIssue issue;
            std::optional<uint64_t> series_count;
            bool read = false;
            try {
                read = read_date_only_worker_result(buf.data(), buf.size(), res, err, &issue, &series_count);
            } catch (const std::bad_alloc&) {
                short_of_memory(MemoryShortage::Where::Decode, buf.size());
                if (pass.shortage) pass.shortage->count_lost();  // read whole, but not handed on
                break;
            }
            std::vector<uint8_t>().swap(buf);  // the frame is decoded: its memory goes back now
            if (read && pass.issues) {
                pass.issues->note_answered(std::to_string(date));
                if (res.records.empty()) pass.issues->record(issue, date, std::string_view());
            }
            if (read && series_count && pass.series_counts) pass.series_counts->record(date, *series_count);
            if (!read) {
                log(LogLevel::Error, "DESERIALIZE", "date=" + std::to_string(date) + " 反序列化失败: " + err);
            } else if (!res.records.empty()) {
                // The requested date is authoritative: every record is stored under it.
                DateReply reply;
                reply.date = date;
                reply.records.reserve(res.records.size());
                for (auto& cf : res.records) {
                    TaskResult r;
                    r.date = date;
                    r.code = std::move(cf.code);
                    r.timestamp = res.timestamp;
                    r.facs = std::move(cf.facs);
                    reply.records.push_back(std::move(r));
                }
                bool sent = false;
                if (!send_reply_when_room(*pass.results, reply, sent)) {
                    short_of_memory(MemoryShortage::Where::Channel, 0);
                    if (pass.shortage) pass.shortage->count_lost();
                    break;
                }
                if (!sent) log(LogLevel::Error, "RESULT_SEND", "发送失败: sending on a disconnected channel");
            }
            ++answers;
            mon.finish_task(id);
            mon.update_heartbeat(id);
        }

        // A child whose answer is too large stays blocked writing it: it is ended at once.
        const int status = end_child_cycle(c, *pass.cancel, comm_failed, mon, id, relay, too_large || kill_now);
        guard.armed = false;
        pass.dir->remove_file(script_name);
        std::optional<ChildKill> kill;
        const bool killed_for_other =
            mon.killed_for_other_task(id, static_cast<uint32_t>(pid), lost_serial, &kill) && WIFSIGNALED(status);

        // A date whose child the monitor killed for another reason (the date before it overran
        // while its reply was still in the pipe, or a silence between dates) was never judged
        // stuck: it goes to the fresh child. Any other lost date is given up on.
        // A date its child never read was not run either (unless the monitor listed it as stuck:
        // the retry pass takes it up from there).
        // A date whose answer does not fit a frame was computed: a retry would fail alike.
        if (lost && too_large) {
            if (!pass.cancel->load() && pass.issues)
                pass.issues->record(TaskIssues::Kind::TooLarge, std::to_string(*lost), std::string_view(),
                                    TaskIssues::reply_size_text(announced));
        } else if (lost && !pass.cancel->load() && (killed_for_other || (untaken && !mon.stuck_listed(id, *lost)))) {
            carried = *lost;
            has_carried = true;
        } else if (lost) {
            const bool by_monitor = kill && kill->task_serial == lost_serial && WIFSIGNALED(status);
            mon.give_up_date(id, *lost, by_monitor ? monitor_end_text(kill->runtime) : child_end_text(status));
        }
        mon.drop_task(id);
        log(LogLevel::Info, "PROCESS_END", "共处理" + std::to_string(task_count) + "个任务");

        // A child that took a date and died during it lost that date only: the next child
        // starts at once, however many dates in a row crash.
        if (answers > 0 || (comm_failed && !untaken)) failed_cycles = 0;
        else if (comm_failed && !back_off()) break;
        if (closed && !has_carried) break;
    }
    if (has_carried && !pass.cancel->load()) pass.dates->give_back(DateCodeTask{std::string(), carried});
    mon.remove_worker(id);
}

}  // namespace zb::pools
