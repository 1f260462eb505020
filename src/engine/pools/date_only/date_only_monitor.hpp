// The shared state of one pass of the date-only pool: what every worker thread is doing, the
// dates found stuck, the dates the workers gave up on, and the monitor threads that find dead,
// silent and overrunning workers.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/ipc/console.hpp"
#include "engine/ipc/pool_log.hpp"
#include "engine/pools/child_cycle_kill.hpp"
#include "engine/pools/stuck_report.hpp"

namespace zb::pools {

struct DateOnlyWorkerStatus {
    std::optional<int64_t> current_date;
    std::optional<uint32_t> process_id;
    Clock::time_point last_heartbeat;
    std::optional<Clock::time_point> task_start_time;
    uint64_t worker_id = 0;
    bool is_alive = true;
    // The current date is already on the stuck list: the worker does not list it again when it
    // then loses the date's reply.
    bool stuck_recorded = false;
    // Numbers the dates of this worker; the monitor's kill names the child and the date it was for.
    uint64_t task_serial = 0;
    std::optional<ChildKill> last_kill;
};

struct StuckDateTask {
    Clock::duration runtime{};
    int64_t date = 0;
    uint64_t worker_id = 0;
    std::string reason;
};

inline Clock::duration elapsed_since(Clock::time_point now, Clock::time_point t) {
    return now > t ? now - t : Clock::duration::zero();
}

class DateOnlyWorkerMonitor {
public:
    DateOnlyWorkerMonitor(Clock::duration task_timeout, Clock::duration health_check_interval, bool debug)
        : task_timeout(task_timeout), health_check_interval(health_check_interval), debug_monitor(debug) {}

    const Clock::duration task_timeout;
    const Clock::duration health_check_interval;
    const bool debug_monitor;
    std::atomic<bool> stop_flag{false};

    std::mutex table_mu;
    std::map<uint64_t, DateOnlyWorkerStatus> table;
    std::mutex stuck_mu;
    std::vector<StuckDateTask> stuck_tasks;
    std::mutex failed_mu;
    std::vector<int64_t> failed_dates;
    // Every date a worker gave up on, with how its child ended, in the order given up (under
    // failed_mu): the driver names those the retry pass could not store either.
    std::vector<std::pair<int64_t, std::string>> lost_dates;

    void register_worker(uint64_t id) {
        std::lock_guard<std::mutex> g(table_mu);
        DateOnlyWorkerStatus s;
        s.last_heartbeat = Clock::now();
        s.worker_id = id;
        table[id] = std::move(s);
    }
    void set_worker_process(uint64_t id, uint32_t pid) {
        std::lock_guard<std::mutex> g(table_mu);
        if (auto it = table.find(id); it != table.end()) it->second.process_id = pid;
    }
    // The worker takes its child back before reaping it; the monitor can no longer kill that pid.
    void clear_worker_process(uint64_t id) {
        std::lock_guard<std::mutex> g(table_mu);
        if (auto it = table.find(id); it != table.end()) it->second.process_id.reset();
    }
    // Returns the date's serial number for killed_for_other_task.
    uint64_t start_task(uint64_t id, int64_t date) {
        std::lock_guard<std::mutex> g(table_mu);
        auto it = table.find(id);
        if (it == table.end()) return 0;
        it->second.current_date = date;
        it->second.task_start_time = Clock::now();
        it->second.stuck_recorded = false;
        return ++it->second.task_serial;
    }
    // True when the monitor killed child `pid` of worker `id` for something other than the date
    // with serial `serial` (the date before it overran, its reply possibly read since, or a
    // silence between dates): that date was never judged stuck. Consumes the kill's record.
    // The record itself goes to `taken` when given.
    bool killed_for_other_task(uint64_t id, uint32_t pid, uint64_t serial, std::optional<ChildKill>* taken = nullptr) {
        std::lock_guard<std::mutex> g(table_mu);
        auto it = table.find(id);
        return it != table.end() && take_kill_for_other_task(it->second.last_kill, pid, serial, taken);
    }
    void finish_task(uint64_t id) {
        std::lock_guard<std::mutex> g(table_mu);
        if (auto it = table.find(id); it != table.end()) {
            it->second.current_date.reset();
            it->second.task_start_time.reset();
            it->second.stuck_recorded = false;
        }
    }
    // The worker has dealt with the date its ended child lost (carried it or given it up): the
    // date leaves the table before a fresh child's pid enters it, so the monitor never judges the
    // next child by the old date's start (the date listed stuck twice, the fresh child killed).
    void drop_task(uint64_t id) { finish_task(id); }
    void update_heartbeat(uint64_t id) {
        std::lock_guard<std::mutex> g(table_mu);
        if (auto it = table.find(id); it != table.end()) {
            it->second.last_heartbeat = Clock::now();
            it->second.is_alive = true;
        }
    }
    void remove_worker(uint64_t id) {
        std::lock_guard<std::mutex> g(table_mu);
        table.erase(id);
    }
    bool table_empty() {
        std::lock_guard<std::mutex> g(table_mu);
        return table.empty();
    }

    // A worker gives up on `date` (its request could not be written or its reply not read), its
    // child having ended as `how` says: the date goes on `failed_dates` unless the monitor already
    // listed it as stuck.
    void give_up_date(uint64_t id, int64_t date, std::string how) {
        std::lock_guard<std::mutex> g(table_mu);
        auto it = table.find(id);
        const bool stuck = it != table.end() && it->second.stuck_recorded && it->second.current_date == date;
        std::lock_guard<std::mutex> f(failed_mu);
        lost_dates.emplace_back(date, std::move(how));
        if (!stuck) failed_dates.push_back(date);
    }

    // Whether the monitor listed `date`, the worker's current date, as stuck (the retry pass takes
    // it up from that list).
    bool stuck_listed(uint64_t id, int64_t date) {
        std::lock_guard<std::mutex> g(table_mu);
        auto it = table.find(id);
        return it != table.end() && it->second.stuck_recorded && it->second.current_date == date;
    }

    std::vector<std::pair<uint64_t, std::string>> check_stuck_workers() {
        std::vector<std::pair<uint64_t, std::string>> out;
        std::lock_guard<std::mutex> g(table_mu);
        const auto now = Clock::now();
        for (const auto& [id, s] : table)
            if (const char* reason = stuck_reason(s, now)) out.emplace_back(id, reason);
        return out;
    }

    void record_stuck_task(uint64_t id, const std::string& reason) {
        std::lock_guard<std::mutex> g(table_mu);
        if (auto it = table.find(id); it != table.end()) record_locked(id, it->second, reason);
    }

    // Kills the worker's live child and forgets its pid. The entry itself stays: only the owning
    // worker thread removes it. The worker clears the pid under this lock before it reaps its
    // child, so a pid listed here is an unreaped child of this run.
    bool force_kill_worker(uint64_t id) {
        std::lock_guard<std::mutex> g(table_mu);
        auto it = table.find(id);
        return it != table.end() && kill_locked(it->second);
    }

    struct Verdict {
        uint64_t id;
        std::string reason;
        bool killed;
    };
    // Detection, the stuck-list row and the kill under one hold of the lock, so the kill hits the
    // very child and date that were judged: a worker that has since read the reply and moved on,
    // or replaced its child, is not touched by a stale verdict.
    std::vector<Verdict> kill_stuck_workers() {
        std::vector<Verdict> out;
        std::lock_guard<std::mutex> g(table_mu);
        const auto now = Clock::now();
        for (auto& [id, s] : table) {
            const char* reason = stuck_reason(s, now);
            if (!reason) continue;
            record_locked(id, s, reason);
            const bool killed = kill_locked(s);
            out.push_back(Verdict{id, reason, killed});
        }
        return out;
    }

private:
    const char* stuck_reason(const DateOnlyWorkerStatus& s, Clock::time_point now) const {
        if (!s.is_alive || !s.process_id) return nullptr;
        if (!process_is_alive(static_cast<long>(*s.process_id))) return "process_death";
        if (elapsed_since(now, s.last_heartbeat) > health_check_interval * 3) return "heartbeat_timeout";
        if (s.task_start_time && elapsed_since(now, *s.task_start_time) > task_timeout) return "task_timeout";
        return nullptr;
    }

    void record_locked(uint64_t id, DateOnlyWorkerStatus& s, const std::string& reason) {
        if (s.current_date) {
            auto runtime = s.task_start_time ? elapsed_since(Clock::now(), *s.task_start_time) : Clock::duration::zero();
            std::lock_guard<std::mutex> sg(stuck_mu);
            stuck_tasks.push_back(StuckDateTask{runtime, *s.current_date, id, reason});
            s.stuck_recorded = true;
        }
        if (debug_monitor)
            console_out("⚠️ Worker " + std::to_string(id) + " 卡死 (原因: " + reason + "), date=" +
                        (s.current_date ? "Some(" + std::to_string(*s.current_date) + ")" : std::string("None")) +
                        "\n");
    }

    bool kill_locked(DateOnlyWorkerStatus& s) {
        if (!s.process_id) return false;
        const uint32_t pid = *s.process_id;
        if (process_is_alive(static_cast<long>(pid))) ::kill(static_cast<pid_t>(pid), SIGKILL);
        // What the kill was for: the worker keeps a date it was not aimed at.
        const auto runtime =
            s.task_start_time ? elapsed_since(Clock::now(), *s.task_start_time) : Clock::duration::zero();
        s.last_kill = child_kill(pid, s.current_date.has_value(), s.task_serial, runtime);
        s.process_id.reset();
        return true;
    }

public:

    void print_stuck_tasks_table() {
        std::vector<StuckDateTask> list;
        {
            std::lock_guard<std::mutex> g(stuck_mu);
            list = stuck_tasks;
        }
        if (list.empty()) {
            console_out("\n✅ 没有任务因超时被跳过\n");
            return;
        }
        std::string t = "\n📋 卡死任务统计表\n"
                        "┌──────────┬─────────┬──────────────┬──────────────┐\n"
                        "│   Date   │ Worker  │   Runtime    │    Reason    │\n"
                        "├──────────┼─────────┼──────────────┼──────────────┤\n";
        for (const auto& s : list)
            t += "│ " + pad_left(std::to_string(s.date), 8) + " │ " + pad_left(std::to_string(s.worker_id), 7) + " │ " +
                 pad_right(stuck_runtime_text(s.runtime), 12) + " │ " +
                 pad_right(stuck_reason_text(s.reason), 12) + " │\n";
        t += "└──────────┴─────────┴──────────────┴──────────────┘\n";
        t += "共 " + std::to_string(list.size()) + " 个任务因超时被跳过\n";
        console_out(t);
    }

    void reset_monitor() {
        {
            std::lock_guard<std::mutex> g(table_mu);
            table.clear();
        }
        {
            std::lock_guard<std::mutex> g(stuck_mu);
            stuck_tasks.clear();
        }
        std::lock_guard<std::mutex> g(failed_mu);
        failed_dates.clear();
        lost_dates.clear();
    }

    // Sleeps `d` in ten slices, leaving as soon as the stop flag is set. An interval of 0 still
    // pauses 10 ms per check rather than spinning.
    void sleep_interval() {
        const Clock::duration slice = health_check_interval / 10;
        if (slice == Clock::duration::zero()) {
            std::unique_lock<std::mutex> g(stop_mu_);
            stop_cv_.wait_for(g, std::chrono::milliseconds(10), [&] { return stop_flag.load(); });
            return;
        }
        for (int k = 0; k < 10; ++k) {
            std::unique_lock<std::mutex> g(stop_mu_);
            if (stop_flag.load()) return;
            stop_cv_.wait_for(g, slice, [&] { return stop_flag.load(); });
        }
    }
    void stop() {
        {
            std::lock_guard<std::mutex> g(stop_mu_);
            stop_flag.store(true);
        }
        stop_cv_.notify_all();
    }

private:
    std::mutex stop_mu_;
    std::condition_variable stop_cv_;
};

// One loop for both passes: the first pass writes debug-log lines, the retry pass prints a line
// to standard error for every forced kill.
inline void run_date_only_monitor_loop(DateOnlyWorkerMonitor& m, std::atomic<bool>& restart_signal,
                                       const PoolLogPtr* log, bool log_enabled) {
    for (;;) {
        if (m.stop_flag.load()) return;
        if (m.table_empty()) return;
        const auto stuck = m.kill_stuck_workers();
        for (const auto& [id, reason, killed] : stuck) {
            if (log) write_pool_log_line(*log, log_enabled, LogLevel::Warn, id, "STUCK_DETECTED", "原因: " + reason);
            if (killed) {
                if (log) write_pool_log_line(*log, log_enabled, LogLevel::Warn, id, "FORCE_KILL", "强制终止Worker");
                else console_err("⚠️ 重试Worker " + std::to_string(id) + " 被强制终止 (原因: " + reason + ")\n");
            }
        }
        if (!stuck.empty()) {
            restart_signal.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            restart_signal.store(false);
        }
        m.sleep_interval();
    }
}

inline void run_date_only_monitor(DateOnlyWorkerMonitor& m, std::atomic<bool>& restart_signal, PoolLogPtr log,
                                  bool log_enabled) {
    run_date_only_monitor_loop(m, restart_signal, &log, log_enabled);
}

inline void run_date_only_retry_monitor(DateOnlyWorkerMonitor& m, std::atomic<bool>& restart_signal) {
    run_date_only_monitor_loop(m, restart_signal, nullptr, false);
}

}  // namespace zb::pools
