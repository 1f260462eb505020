// Test entries for the date-only pool's monitor state: the stuck check with chosen ages, the
// stuck and failed lists, the forced kill, the kill record and the stuck-task table.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "binding/binding.hpp"
#include "engine/pools/date_only/date_only_monitor.hpp"

using namespace zb::py;
namespace pl = zb::pools;

// The reason the check finds for one worker whose heartbeat and date are the given ages
// (milliseconds; a negative date age means no date), or "" when it is healthy.
ZB_FUNCTION(date_only_check_worker, 5, "Stuck check of one worker.", "task_timeout", "health_check_interval",
            "heartbeat_age_ms", "task_age_ms", "pid") {
    uint64_t timeout = 0, interval = 0;
    int64_t hb = 0, task = 0, pid = 0;
    if (!call.arg<kind::U64>(0, timeout) || !call.arg<kind::U64>(1, interval) || !call.arg<kind::I64>(2, hb) ||
        !call.arg<kind::I64>(3, task) || !call.arg<kind::I64>(4, pid))
        return nullptr;
    pl::DateOnlyWorkerMonitor m(std::chrono::seconds(timeout), std::chrono::seconds(interval), false);
    m.register_worker(0);
    m.set_worker_process(0, static_cast<uint32_t>(pid));
    const auto now = pl::Clock::now();
    m.table[0].last_heartbeat = now - std::chrono::milliseconds(hb);
    if (task >= 0) {
        m.start_task(0, 20220101);
        m.table[0].task_start_time = now - std::chrono::milliseconds(task);
    }
    auto stuck = m.check_stuck_workers();
    return to_py(stuck.empty() ? std::string() : stuck.front().second);
}

// A worker serving `date` is found stuck (or not), loses the date's reply and is killed.
// Returns (stuck dates, failed dates, force_kill_worker's answer, entry still present).
ZB_FUNCTION(date_only_stuck_flow, 3, "record_stuck_task, give_up_date and force_kill_worker.", "date",
            "recorded_stuck", "pid") {
    int64_t date = 0, pid = 0;
    bool recorded = false;
    if (!call.arg<kind::I64>(0, date) || !call.arg<kind::Bool>(1, recorded) || !call.arg<kind::I64>(2, pid))
        return nullptr;
    pl::DateOnlyWorkerMonitor m(std::chrono::seconds(120), std::chrono::seconds(300), true);
    m.register_worker(3);
    m.set_worker_process(3, static_cast<uint32_t>(pid));
    m.start_task(3, date);
    if (recorded) m.record_stuck_task(3, "task_timeout");
    bool killed = m.force_kill_worker(3);
    m.give_up_date(3, date, std::string());
    std::vector<int64_t> stuck;
    for (const auto& s : m.stuck_tasks) stuck.push_back(s.date);
    bool present = m.table.count(3) != 0;
    return tuple_steal({list(stuck), list(m.failed_dates), to_py(killed), to_py(present)});
}

// Prints the table for rows of (date, worker, runtime in ms, reason).
ZB_FUNCTION(date_only_print_table, 1, "print_stuck_tasks_table.", "rows") {
    std::vector<std::tuple<int64_t, uint64_t, uint64_t, std::string>> rows;
    if (!call.arg<kind::List<kind::Tuple<kind::I64, kind::U64, kind::U64, kind::Str>>>(0, rows)) return nullptr;
    pl::DateOnlyWorkerMonitor m(std::chrono::seconds(1), std::chrono::seconds(1), false);
    for (const auto& [d, w, ms, r] : rows)
        m.stuck_tasks.push_back(pl::StuckDateTask{std::chrono::milliseconds(ms), d, w, r});
    m.print_stuck_tasks_table();
    return none();
}

// Worker 0 serves date 20240101 on child `pid` with a time limit of 0 s; the retry monitor thread
// runs until it has killed that child. With `moved_on` the worker then starts date 20240102, as
// when the judged date's reply was already in the pipe. Returns (stuck dates,
// killed_for_other_task for the date in hand, the same asked for another pid).
ZB_FUNCTION(date_only_kill_record, 2, "Monitor kill and the worker's kill record.", "pid", "moved_on") {
    int64_t pid = 0;
    bool moved_on = false;
    if (!call.arg<kind::I64>(0, pid) || !call.arg<kind::Bool>(1, moved_on)) return nullptr;
    if (pid <= 0 || pid > INT32_MAX) return raise(zb::value_error("pid out of range"));
    pl::DateOnlyWorkerMonitor m(std::chrono::seconds(0), std::chrono::seconds(1), false);
    m.register_worker(0);
    m.set_worker_process(0, static_cast<uint32_t>(pid));
    uint64_t serial = m.start_task(0, 20240101);
    std::atomic<bool> restart{false};
    bool other = false, wrong_pid = false;
    std::vector<int64_t> dates;
    {
        AllowThreads nogil;
        std::thread t([&] { pl::run_date_only_retry_monitor(m, restart); });
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard<std::mutex> g(m.table_mu);
                if (!m.table[0].process_id) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m.stop();
        t.join();
        if (moved_on) {
            m.finish_task(0);
            serial = m.start_task(0, 20240102);
        }
        wrong_pid = m.killed_for_other_task(0, static_cast<uint32_t>(pid) + 1, serial);
        other = m.killed_for_other_task(0, static_cast<uint32_t>(pid), serial);
        for (const auto& s : m.stuck_tasks) dates.push_back(s.date);
    }
    return tuple_steal({list(dates), to_py(other), to_py(wrong_pid)});
}
