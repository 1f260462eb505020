// No child outlives its caller: every Python child of the module ends when the thread that
// started it ends, which includes the death of the whole calling process by any signal, SIGKILL
// among them, even while the child is stuck in native code that holds its GIL.
//
// How: posix_spawn cannot run code in the child before exec, so the child asks for it itself.
// The script's first statements (kParentWatchPreamble) call prctl(PR_SET_PDEATHSIG, SIGKILL) on
// Linux, and then compare getppid() with the pid the caller wrote into the child's environment
// (kParentPidVariable, set by child_environment()): a caller that died before the request was
// made would never send the signal, so a child that finds its parent changed and the caller's
// pid gone ends at once. The variable is removed from os.environ before any user code runs.
//
// Using it for a new kind of child:
//   - build the child's environment from child_environment() (it carries the variable), and
//   - start the script text with with_parent_watch(script) (the preamble goes after a "#!" line;
//     the script must not begin with a `from __future__` import).
// The spawning thread must outlive the child: the kernel sends the signal when the THREAD that
// started the child ends, not only when the process does. A thread that reaps its own children
// before it returns, as every pool worker does, keeps this.
//
// A program between the caller and Python (a wrapper script that starts the interpreter without
// exec) makes the wrapper the watched parent; the child then goes on while the caller lives.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

namespace zb::pools {

// The caller's pid, in decimal, for the child's check.
inline constexpr std::string_view kParentPidVariable = "ZEMBRA_PARENT_PID";

// Python statements that tie the child's life to its starter. Module-level names are removed.
inline constexpr std::string_view kParentWatchPreamble = R"PY(
def _end_with_caller():
    import os
    expected = os.environ.pop("ZEMBRA_PARENT_PID", "")
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        # PR_SET_PDEATHSIG = 1, SIGKILL = 9
        if libc.prctl(ctypes.c_int(1), ctypes.c_ulong(9), ctypes.c_ulong(0), ctypes.c_ulong(0),
                      ctypes.c_ulong(0)) != 0:
            return
    except Exception:
        return
    if not expected.isdigit() or os.getppid() == int(expected):
        return
    # Another parent: the caller either started us through a program in between, or had
    # already died when the request above was made.
    try:
        os.kill(int(expected), 0)
    except OSError:
        os._exit(1)


_end_with_caller()
del _end_with_caller
)PY";

// `script` with the preamble as its first statements (after a leading "#!" line, if any).
inline std::string with_parent_watch(std::string_view script) {
    std::size_t at = 0;
    if (script.substr(0, 2) == "#!") {
        const std::size_t nl = script.find('\n');
        at = nl == std::string_view::npos ? script.size() : nl + 1;
    }
    std::string out;
    out.reserve(script.size() + kParentWatchPreamble.size() + 1);
    out.append(script.substr(0, at));
    if (at > 0 && out.back() != '\n') out += '\n';
    out.append(kParentWatchPreamble);
    out.append(script.substr(at));
    return out;
}

// `env` (NAME=value entries) with kParentPidVariable set to this process's pid.
inline void set_parent_pid_variable(std::vector<std::string>& env) {
    const std::string name = std::string(kParentPidVariable) + "=";
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
    env.push_back(name + std::to_string(::getpid()));
}

}  // namespace zb::pools
