// The preflight of the pools: children that cannot run the worker script would lose every task
// silently, so the interpreter is tried once before any worker starts.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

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

// Checks that `interp` starts and runs `imports` (given with -c) within 60 seconds; the text of a
// RuntimeError otherwise. A failed import is reported as `missing` and the last output line.
inline std::optional<std::string> check_interpreter_imports(const std::string& interp, const char* imports,
                                                            std::string_view missing) {
    int status = 0;
    std::string output;
    bool timed_out = false;
    int rc = run_probe(interp, {"-c", with_parent_watch(imports)}, std::chrono::seconds(60), status, output, timed_out);
    if (rc != 0) return "无法启动Python解释器 " + interp + ": " + std::strerror(rc) + interpreter_choice_hint();
    if (timed_out) return "Python解释器 " + interp + " 在60秒内没有完成启动检查";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    return "Python解释器 " + interp + " " + std::string(missing) + ": " + last_output_line(output) +
           interpreter_choice_hint();
}

// The persistent and the simple worker scripts need msgpack.
inline std::optional<std::string> check_msgpack_interpreter(const std::string& interp) {
    return check_interpreter_imports(interp, "import msgpack", "无法导入 msgpack 模块（工作进程需要它）");
}

}  // namespace zb::pools
