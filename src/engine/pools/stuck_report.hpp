// The texts both pool monitors print about a stuck worker: how long its task ran, and why it was
// judged stuck.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace zb::pools {

using Clock = std::chrono::steady_clock;

// Below a second in whole milliseconds ("250ms"), from a second on in tenths ("1.5s").
inline std::string stuck_runtime_text(Clock::duration d) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    if (ns < 0) ns = 0;
    if (ns / 1000000000 != 0) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "%.1fs", static_cast<double>(ns) / 1e9);
        return buf;
    }
    return std::to_string(ns / 1000000) + "ms";
}

inline std::string stuck_reason_text(const std::string& r) {
    if (r == "task_timeout") return "任务超时";
    if (r == "heartbeat_timeout") return "心跳超时";
    if (r == "process_death") return "进程死亡";
    return r;
}

}  // namespace zb::pools
