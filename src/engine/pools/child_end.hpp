// How a pool worker's child ended, in the words of the run's warning and the simple pool's log:
// the signal that ended it, its exit status, or the monitor's kill after the task overran.
#pragma once

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "engine/pools/stuck_report.hpp"

namespace zb::pools {

// "SIGSEGV" for 11; "SIG" + the number when the system has no name for it.
inline std::string signal_name(int sig) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    if (const char* abbrev = ::sigabbrev_np(sig)) return std::string("SIG") + abbrev;
#endif
    return "SIG" + std::to_string(sig);
}

// The end of a child from its wait status.
inline std::string child_end_text(int wait_status) {
    if (WIFSIGNALED(wait_status)) {
        const int sig = WTERMSIG(wait_status);
        return "子进程被信号 " + std::to_string(sig) + " (" + signal_name(sig) + ") 终止";
    }
    if (WIFEXITED(wait_status)) return "子进程以退出状态 " + std::to_string(WEXITSTATUS(wait_status)) + " 结束";
    return "子进程已结束";
}

// A child the monitor killed because its task ran `runtime`.
inline std::string monitor_end_text(Clock::duration runtime) {
    return "子进程在任务运行 " + stuck_runtime_text(runtime) + " 后被监控器终止";
}

}  // namespace zb::pools
