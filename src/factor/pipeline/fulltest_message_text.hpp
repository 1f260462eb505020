// Pieces of the full test's messages: a name between double quotes, an errno as text, how a
// worker process ended and how to choose another interpreter.
#pragma once

#include <string.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <string_view>

namespace zb::redo_r4 {

// Python's repr-like quoting for messages: the name between double quotes.
inline std::string in_quotes(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    out += s;
    out += '"';
    return out;
}

inline std::string err_text(int e) { return std::strerror(e); }

// How a worker process ended, from its wait status.
inline std::string fulltest_child_end_text(int wait_status) {
    if (WIFSIGNALED(wait_status)) {
        const int sig = WTERMSIG(wait_status);
        std::string name = "SIG" + std::to_string(sig);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
        if (const char* abbrev = ::sigabbrev_np(sig)) name = std::string("SIG") + abbrev;
#endif
        return "worker 进程被信号 " + std::to_string(sig) + " (" + name + ") 终止";
    }
    if (WIFEXITED(wait_status)) return "worker 进程以退出状态 " + std::to_string(WEXITSTATUS(wait_status)) + " 结束";
    return "worker 进程已结束";
}

// How to give the worker processes another interpreter, after the text of a failed start.
inline std::string fulltest_interpreter_hint(std::string_view python_path) {
    return "（Python解释器 " + std::string(python_path) +
           "）。请用参数 python_path 指定一个能导入研究包 vellum_kit 及其依赖的Python解释器；不给时用环境变量 "
           "PYTHON_INTERPRETER、$CONDA_PREFIX/bin/python、$VIRTUAL_ENV/bin/python 或 PATH 上的 python3";
}

}  // namespace zb::redo_r4
