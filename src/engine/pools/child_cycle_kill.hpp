// The kill record of a pool worker's child: the monitor notes which child it killed, for which
// task and how long that task had run, and the worker, once its cycle has ended, reads whether
// the task it lost was the one judged. A task the kill was not aimed at goes to the fresh child.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace zb::pools {

struct ChildKill {
    uint32_t pid = 0;
    std::optional<uint64_t> task_serial;  // none: killed between tasks
    std::chrono::steady_clock::duration runtime{};  // how long the judged task had run
};

// The record of the monitor's kill of child `pid`, judged on the task with serial `serial` when
// the worker was `in_task` (and had run it `runtime`), else between tasks.
inline ChildKill child_kill(uint32_t pid, bool in_task, uint64_t serial, std::chrono::steady_clock::duration runtime) {
    return ChildKill{pid, in_task ? std::optional<uint64_t>(serial) : std::nullopt, runtime};
}

// Whether the monitor's kill of child `pid` was aimed at something other than the task with
// serial `serial` (a neighbour that overran, or a silence between tasks). Consumes the record of
// that child's kill, handing it to `taken` when given; a record of another child is left alone.
inline bool take_kill_for_other_task(std::optional<ChildKill>& last_kill, uint32_t pid, uint64_t serial,
                                     std::optional<ChildKill>* taken = nullptr) {
    if (!last_kill || last_kill->pid != pid) return false;
    const bool other = last_kill->task_serial != serial;
    if (taken) *taken = last_kill;
    last_kill.reset();
    return other;
}

}  // namespace zb::pools
