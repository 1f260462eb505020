// The preflight of the pools: children that cannot run the worker script would lose every task
// silently, so the interpreter is tried once before any worker starts.
//
// A terminal's Ctrl-C reaches the probe too (it is in the caller's process group): the probe then
// dies of SIGINT, or ends on KeyboardInterrupt, though nothing is wrong with the interpreter. The
// check answers Ctrl-C like the rest of the run: it polls the caller's stop token while the probe
// runs (ending the probe at once when it is set), and a probe ended that way counts as a failure
// only when no stop comes for the caller within a grace period.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/stop_token.hpp"
#include "core/thread_start.hpp"
#include "engine/ipc/child_process.hpp"
#include "engine/ipc/pool_log.hpp"

namespace zb::pools {

// How to give the children another interpreter, in the order the pools choose one.
inline std::string interpreter_choice_hint() {
    return "。请设置环境变量 PYTHON_INTERPRETER 指向装有所需包的Python解释器，或在装有这些包的已激活 venv 或 conda "
           "环境中启动Python（工作进程解释器的选择顺序: PYTHON_INTERPRETER、$CONDA_PREFIX/bin/python、"
           "$VIRTUAL_ENV/bin/python、PATH 上的 python3）";
}

// The last line of a probe's output (line ends taken off), as valid UTF-8.
inline std::string last_output_line(std::string output) {
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    std::size_t nl = output.rfind('\n');
    return utf8_lossy(nl == std::string::npos ? output : output.substr(nl + 1));
}

// How long a probe that ended as SIGINT ends a process waits for the caller's own Ctrl-C to show.
inline constexpr std::chrono::milliseconds kProbeInterruptGrace{1000};

// Whether a failed probe ended as SIGINT ends a Python process: killed by it, or on an uncaught
// KeyboardInterrupt (whose name is then the last line of the traceback).
inline bool probe_ended_by_sigint(int status, const std::string& last_line) {
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) return true;
    return last_line == "KeyboardInterrupt" || last_line.rfind("KeyboardInterrupt:", 0) == 0;
}

// Polls `stop` every 10 ms for at most `grace`; true once it is set.
inline bool stop_comes_within(const zb::common::StopToken& stop, std::chrono::milliseconds grace) {
    const auto end = std::chrono::steady_clock::now() + grace;
    for (;;) {
        if (stop.poll()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The probe could not be started because this process has no memory left for it (ENOMEM): the
// caller's shortage, not a fault of the interpreter. The drivers raise MemoryError with
// probe_shortage_text.
struct ProbeShortage : std::bad_alloc {
    const char* what() const noexcept override { return "Cannot allocate memory"; }
};

inline std::string probe_shortage_text(const char* function, const std::string& interp) {
    return std::string(function) + ": 内存不足，启动子进程检查解释器 " + interp +
           " 时无法分配内存（Cannot allocate memory）；没有启动任何工作进程";
}

// The probe's start refused for want of a process: "启动子进程检查解释器 <interp> 失败，进程无法启动:
// Resource temporarily unavailable（…）；没有启动任何工作进程".
inline std::string refused_probe_text(const std::string& interp, int code) {
    return "启动子进程检查解释器 " + interp + " 失败，进程无法启动: " + std::strerror(code) +
           std::string(zb::common::kProcessLimitNote) + "；没有启动任何工作进程";
}

// Checks that `interp` starts and runs `imports` (given with -c) within 60 seconds; the text of a
// RuntimeError otherwise (ProbeShortage when no memory is left to start it). A failed import is reported as `missing` and the last output line.
// Once the calling thread's stop token is set the probe is ended and the answer means nothing:
// the caller, whose call was stopped, drops it.
inline std::optional<std::string> check_interpreter_imports(const std::string& interp, const char* imports,
                                                            std::string_view missing) {
    const zb::common::StopToken stop = zb::common::current_stop_token();
    int status = 0;
    std::string output;
    bool timed_out = false;
    int rc = run_probe(interp, {"-c", with_parent_watch(imports)}, child_environment(true), std::chrono::seconds(60),
                       status, output, timed_out, [&] { return stop.poll(); });
    if (rc == ECANCELED) return std::nullopt;
    if (rc == ENOMEM) throw ProbeShortage();
    // The system refused the process (the process limit): the interpreter is not at fault.
    if (rc == EAGAIN) return refused_probe_text(interp, rc);
    if (rc != 0) return "无法启动Python解释器 " + interp + ": " + std::strerror(rc) + interpreter_choice_hint();
    if (timed_out) return "Python解释器 " + interp + " 在60秒内没有完成启动检查";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    const std::string last = last_output_line(output);
    if (probe_ended_by_sigint(status, last) && stop_comes_within(stop, kProbeInterruptGrace)) return std::nullopt;
    return "Python解释器 " + interp + " " + std::string(missing) + ": " + last + interpreter_choice_hint();
}

// The persistent and the simple worker scripts need msgpack.
inline std::optional<std::string> check_msgpack_interpreter(const std::string& interp) {
    return check_interpreter_imports(interp, "import msgpack", "无法导入 msgpack 模块（工作进程需要它）");
}

}  // namespace zb::pools
