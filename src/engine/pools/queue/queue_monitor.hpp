// The worker registry of a queue-pool run, its monitor thread (dead, silent and overrunning
// workers), and the statistics printouts at the end of a run.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/ipc/console.hpp"
#include "engine/ipc/duration.hpp"
#include "engine/ipc/pool_log.hpp"
#include "engine/pools/child_cycle_kill.hpp"
#include "engine/pools/stuck_report.hpp"

namespace zb::pools {

struct WorkerStatus {
    std::optional<std::pair<int64_t, std::string>> current_task;
    std::optional<uint32_t> process_id;
    Clock::time_point last_heartbeat;
    std::optional<Clock::time_point> task_start_time;
    uint64_t worker_id = 0;
    bool is_alive = true;
    // Numbers the tasks of this worker; the monitor's kill names the child and the task it was for.
    uint64_t task_serial = 0;
    std::optional<ChildKill> last_kill;
};

struct MonitorStats {
    uint32_t total_stuck_detections = 0;
    uint32_t task_timeout_count = 0;
    uint32_t heartbeat_timeout_count = 0;
    uint32_t process_death_count = 0;
    uint32_t force_kill_count = 0;
    uint32_t restart_count = 0;
};

struct StuckTask {
    std::string code;
    std::string reason;
    Clock::duration runtime{};
    int64_t date = 0;
    uint64_t worker_id = 0;
};

inline void bump(uint32_t& c) {
    if (c != UINT32_MAX) ++c;
}

class WorkerMonitor {
public:
    WorkerMonitor(Clock::duration task_timeout, Clock::duration health_check_interval, bool debug)
        : task_timeout(task_timeout), health_check_interval(health_check_interval), debug_monitor(debug) {}

    const Clock::duration task_timeout;
    const Clock::duration health_check_interval;
    const bool debug_monitor;
    std::atomic<bool> stop_flag{false};
    std::mutex stop_mu;
    std::condition_variable stop_cv;

    // Sleeps `d` or until stop_monitor is called.
    void sleep_unless_stopped(Clock::duration d) {
        std::unique_lock<std::mutex> g(stop_mu);
        stop_cv.wait_for(g, d, [&] { return stop_flag.load(); });
    }

    std::mutex monitors_mu;
    std::map<uint64_t, WorkerStatus> monitors;
    std::mutex stats_mu;
    MonitorStats stats;
    std::mutex stuck_mu;
    std::vector<StuckTask> stuck_tasks;

    void debug(const std::string& line) const {
        if (debug_monitor) console_out(line);
    }

    void register_worker(uint64_t id) {
        std::lock_guard<std::mutex> g(monitors_mu);
        WorkerStatus s;
        s.last_heartbeat = Clock::now();
        s.worker_id = id;
        monitors[id] = std::move(s);
        debug("🔍 监控器: 添加worker " + std::to_string(id) + "\n");
    }
    void set_worker_process(uint64_t id, uint32_t pid) {
        std::lock_guard<std::mutex> g(monitors_mu);
        auto it = monitors.find(id);
        if (it == monitors.end()) return;
        it->second.process_id = pid;
        debug("🔍 监控器: Worker " + std::to_string(id) + " 设置进程ID: " + std::to_string(pid) + "\n");
    }
    // The worker takes its child back before reaping it: from here on the monitor cannot kill
    // that pid (which may be reused once reaped).
    void clear_worker_process(uint64_t id) {
        std::lock_guard<std::mutex> g(monitors_mu);
        auto it = monitors.find(id);
        if (it != monitors.end()) it->second.process_id.reset();
    }
    // Returns the task's serial number for killed_for_other_task.
    uint64_t start_task(uint64_t id, int64_t date, const std::string& code) {
        std::lock_guard<std::mutex> g(monitors_mu);
        auto it = monitors.find(id);
        if (it == monitors.end()) return 0;
        it->second.current_task.emplace(date, code);
        it->second.task_start_time = Clock::now();
        const uint64_t serial = ++it->second.task_serial;
        if (debug_monitor)
            debug("🔍 监控器: Worker " + std::to_string(id) + " 开始任务 date=" + std::to_string(date) + ", code=" + code + "\n");
        return serial;
    }
    // True when the monitor killed child `pid` of worker `id` for something other than the task
    // with serial `serial`: a neighbour that overran (whose answer may even have been read since)
    // or a silence between tasks. Such a task was never judged stuck itself. Consumes the record
    // of that child's kill.
    // The record itself goes to `taken` when given.
    bool killed_for_other_task(uint64_t id, uint32_t pid, uint64_t serial, std::optional<ChildKill>* taken = nullptr) {
        std::lock_guard<std::mutex> g(monitors_mu);
        auto it = monitors.find(id);
        return it != monitors.end() && take_kill_for_other_task(it->second.last_kill, pid, serial, taken);
    }
    void finish_task(uint64_t id) {
        std::lock_guard<std::mutex> g(monitors_mu);
        auto it = monitors.find(id);
        if (it == monitors.end()) return;
        if (debug_monitor && it->second.current_task)
            debug("🔍 监控器: Worker " + std::to_string(id) + " 完成任务 date=" +
                  std::to_string(it->second.current_task->first) + ", code=" + it->second.current_task->second + "\n");
        it->second.current_task.reset();
        it->second.task_start_time.reset();
    }
    // The worker has dealt with the task its ended child lost (carried it or left it): the task
    // leaves the table before a fresh child's pid enters it, so the monitor never judges the next
    // child by the old task's start (a second stuck row, and a kill of the fresh child).
    void drop_task(uint64_t id) {
        std::lock_guard<std::mutex> g(monitors_mu);
        auto it = monitors.find(id);
        if (it == monitors.end()) return;
        it->second.current_task.reset();
        it->second.task_start_time.reset();
    }
    void update_heartbeat(uint64_t id) {
        std::lock_guard<std::mutex> g(monitors_mu);
        auto it = monitors.find(id);
        if (it == monitors.end()) return;
        it->second.last_heartbeat = Clock::now();
        it->second.is_alive = true;
    }
    void remove_worker(uint64_t id) {
        std::lock_guard<std::mutex> g(monitors_mu);
        monitors.erase(id);
        debug("🔍 监控器: 移除worker " + std::to_string(id) + "\n");
    }
    void count_restart() {
        std::lock_guard<std::mutex> g(stats_mu);
        bump(stats.restart_count);
    }
    void stop_monitor() {
        stop();
        debug("🔍 监控器: 接收到停止信号\n");
    }
    // stop_monitor without its line: allocates nothing.
    void stop() noexcept {
        {
            std::lock_guard<std::mutex> g(stop_mu);
            stop_flag.store(true);
        }
        stop_cv.notify_all();
    }
    void reset_monitor() {
        debug("🧹 监控器: 开始清理资源...\n");
        if (monitors_mu.try_lock()) {
            monitors.clear();
            monitors_mu.unlock();
            debug("🧹 监控器: 已清理所有worker监控记录\n");
        } else debug("⚠️ 监控器: 无法获取monitors锁进行清理\n");
        if (stuck_mu.try_lock()) {
            stuck_tasks.clear();
            stuck_mu.unlock();
            debug("🧹 监控器: 已清理所有卡死任务记录\n");
        } else debug("⚠️ 监控器: 无法获取stuck_tasks锁进行清理\n");
        if (stats_mu.try_lock()) {
            stats = MonitorStats{};
            stats_mu.unlock();
            debug("🧹 监控器: 已重置诊断统计信息\n");
        } else debug("⚠️ 监控器: 无法获取stats锁进行清理\n");
        debug("✅ 监控器: 资源清理完成\n");
    }

    void print_monitor_stats() {
        if (!stats_mu.try_lock()) {
            console_out("⚠️ 无法获取诊断统计锁，跳过统计输出\n");
            return;
        }
        const MonitorStats s = stats;
        stats_mu.unlock();
        if (s.total_stuck_detections == 0) {
            console_out(stamp() + "📊 监控器统计: 未检测到任何worker卡死\n");
            return;
        }
        console_out("\n📊 监控器诊断统计:\n   总卡死检测次数: " + std::to_string(s.total_stuck_detections) +
                    "\n   任务超时导致: " + std::to_string(s.task_timeout_count) + "\n   心跳超时导致: " +
                    std::to_string(s.heartbeat_timeout_count) + "\n   进程死亡导致: " +
                    std::to_string(s.process_death_count) + "\n   强制终止次数: " + std::to_string(s.force_kill_count) +
                    "\n   重启次数: " + std::to_string(s.restart_count) + "\n");
    }

    void print_stuck_tasks_table() {
        if (!stuck_mu.try_lock()) {
            console_out("⚠️ 无法获取卡死任务统计锁，跳过统计表打印\n");
            return;
        }
        std::vector<StuckTask> list = stuck_tasks;
        stuck_mu.unlock();
        if (list.empty()) {
            console_out("\n✅ 没有任务因超时被跳过\n");
            return;
        }
        std::string t = "\n📋 卡死任务统计表\n"
                        "┌──────────┬──────────┬─────────┬──────────────┬──────────────┐\n"
                        "│   Date   │   Code   │ Worker  │   Runtime    │    Reason    │\n"
                        "├──────────┼──────────┼─────────┼──────────────┼──────────────┤\n";
        for (const auto& s : list) {
            t += "│ " + pad_left(std::to_string(s.date), 8) + " │ " + pad_right(s.code, 8) + " │ " +
                 pad_left(std::to_string(s.worker_id), 7) + " │ " + pad_right(stuck_runtime_text(s.runtime), 12) + " │ " +
                 pad_right(stuck_reason_text(s.reason), 12) + " │\n";
        }
        t += "└──────────┴──────────┴─────────┴──────────────┴──────────────┘\n";
        t += "共 " + std::to_string(list.size()) + " 个任务因超时被跳过\n";
        console_out(t);
    }
};

inline std::string id_list(const std::map<uint64_t, WorkerStatus>& m) {
    std::string s = "[";
    bool first = true;
    for (const auto& [id, _] : m) {
        if (!first) s += ", ";
        s += std::to_string(id);
        first = false;
    }
    return s + "]";
}

inline std::string since(Clock::time_point t) {
    return format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t));
}

// The monitor thread body.
inline void run_queue_monitor(WorkerMonitor& m, std::atomic<bool>& restart_signal, PoolLogPtr log, bool log_enabled) {
    for (;;) {
        if (m.stop_flag.load()) break;
        {
            std::lock_guard<std::mutex> g(m.monitors_mu);
            if (m.monitors.empty()) {
                console_out(stamp() + "🔍 监控器: 所有worker已完成，正在退出\n");
                return;
            }
            if (m.debug_monitor) console_out(stamp() + "🔍 监控器: 仍有活跃worker " + id_list(m.monitors) + "\n");
        }
        const Clock::duration limit = m.health_check_interval * 3;
        // Detection, the stuck-table row and the kill happen under one hold of the lock, so the
        // kill hits the very child and task that were judged: a worker that has since read the
        // answer and moved on, or replaced its child, is not touched by a stale verdict.
        std::vector<std::pair<uint64_t, std::string>> stuck;
        {
            std::lock_guard<std::mutex> g(m.monitors_mu);
            const auto now = Clock::now();
            for (auto& [id, s] : m.monitors) {
                if (!s.is_alive || !s.process_id) continue;
                std::string reason;
                if (!process_is_alive(static_cast<long>(*s.process_id))) reason = "process_death";
                else if (now - s.last_heartbeat > limit) reason = "heartbeat_timeout";
                else if (s.task_start_time && now - *s.task_start_time > m.task_timeout) reason = "task_timeout";
                else continue;
                stuck.emplace_back(id, reason);
                {
                    std::lock_guard<std::mutex> sg(m.stats_mu);
                    bump(m.stats.total_stuck_detections);
                    if (reason == "task_timeout") bump(m.stats.task_timeout_count);
                    else if (reason == "heartbeat_timeout") bump(m.stats.heartbeat_timeout_count);
                    else bump(m.stats.process_death_count);
                }
                const auto runtime = s.task_start_time ? now - *s.task_start_time : Clock::duration::zero();
                if (m.debug_monitor) {
                    std::string t = "⚠️ 监控器: 检测到Worker " + std::to_string(id) + " 卡死 (原因: " + reason + ")\n";
                    if (s.current_task)
                        t += "   正在处理任务: date=" + std::to_string(s.current_task->first) + ", code=" +
                             s.current_task->second + "\n";
                    t += "   最后心跳: " + since(s.last_heartbeat) + "前\n";
                    if (s.task_start_time) t += "   任务运行时间: " + since(*s.task_start_time) + "\n";
                    t += "🚨 Worker " + std::to_string(id) + " 被标记为卡死并将重启\n";
                    if (s.current_task)
                        t += "   跳过任务: date=" + std::to_string(s.current_task->first) + ", code=" +
                             s.current_task->second + " (已运行 " +
                             format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(runtime)) + ")\n";
                    t += "   最后心跳时间: " + since(s.last_heartbeat) + "前\n";
                    t += "   进程ID: " + std::to_string(*s.process_id) + "\n";
                    console_out(t);
                }
                if (s.current_task) {
                    std::lock_guard<std::mutex> sg(m.stuck_mu);
                    m.stuck_tasks.push_back(StuckTask{s.current_task->second, reason, runtime, s.current_task->first, id});
                }
                const uint32_t pid = *s.process_id;
                // The worker clears the pid under this lock before it reaps its child, so a pid
                // still listed here is an unreaped child of this run: killing it is safe.
                if (process_is_alive(static_cast<long>(pid))) {
                    m.debug("🔥 强制终止Worker " + std::to_string(id) + " 进程 (PID: " + std::to_string(pid) + ")\n");
                    ::kill(static_cast<pid_t>(pid), SIGKILL);
                    std::lock_guard<std::mutex> sg(m.stats_mu);
                    bump(m.stats.force_kill_count);
                } else {
                    m.debug("🔍 Worker " + std::to_string(id) + " 进程 " + std::to_string(pid) + " 已不存在，清理监控记录\n");
                }
                // What the kill was for: the worker keeps a task it was not aimed at.
                s.last_kill = child_kill(pid, s.current_task.has_value(), s.task_serial, runtime);
                // Only the owning worker thread removes its entry; the monitor forgets the pid.
                s.process_id.reset();
            }
        }
        for (std::size_t i = 0; i < stuck.size(); ++i) {
            const auto& [id, reason] = stuck[i];
            write_pool_log_line(log, log_enabled, LogLevel::Error, id, "STUCK_DETECTED", "Worker卡死，原因: " + reason);
            write_pool_log_line(log, log_enabled, LogLevel::Warn, id, "FORCE_KILL", "强制终止Worker进程");
            m.debug("🔄 已强制终止Worker " + std::to_string(id) + " (原因: " + reason + "), worker将自动重启\n");
        }
        if (!stuck.empty()) {
            restart_signal.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            restart_signal.store(false);
        }
        // Ten slices of the interval; the stop request wakes the sleep at once. An interval of 0
        // still pauses 10 ms per cycle rather than spinning.
        const Clock::duration slice = m.health_check_interval / 10;
        if (slice == Clock::duration::zero()) m.sleep_unless_stopped(std::chrono::milliseconds(10));
        for (int k = 0; k < 10 && slice > Clock::duration::zero(); ++k) {
            if (m.stop_flag.load()) break;
            m.sleep_unless_stopped(slice);
        }
    }
    console_out(stamp() + "🔍 监控器: 接收到停止信号，正在退出监控循环\n");
}

}  // namespace zb::pools
