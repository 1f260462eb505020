// What a full-test worker process starts with: its script, and its environment with the run's
// configuration and the caller's pid in it.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "engine/ipc/child_process.hpp"
#include "engine/ipc/interpreter_check.hpp"
#include "engine/ipc/parent_watch.hpp"
#include "factor/pipeline/fulltest_queue.hpp"
#include "io/json/json_string.hpp"

namespace zb::redo_r4 {

std::string fulltest_worker_config_json(const FulltestSettings& s, const std::vector<std::string>& names) {
    std::string out;
    auto member = [&](const char* key, std::string_view value) {
        out += out.empty() ? "{" : ",";
        json::append_string(out, key);
        out += ':';
        json::append_string(out, value);
    };
    member("ver", s.ver);
    member("temp_root", s.temp_root);
    member("source_dir", s.source_dir);
    out += ",\"factor_names\":[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ',';
        json::append_string(out, names[i]);
    }
    out += ']';
    member("start_date", s.start_date);
    member("backtest_start_date", s.backtest_start_date);
    member("end_date", s.end_date);
    member("style_data_path", s.style_data_path);
    out += ",\"min_valid\":" + std::to_string(s.min_valid);
    member("index_name", s.index_name);
    out += '}';
    return out;
}

namespace {

// The root as a bytes literal decoded like the environment: any byte sequence survives.
std::string bytes_literal(std::string_view text) {
    std::string lit = "b\"";
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            lit += char(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            lit += buf;
        }
    }
    lit += '"';
    return lit;
}

}  // namespace

std::string fulltest_worker_script(std::string_view project_root) {
    const std::string lit = bytes_literal(project_root);
    // The script ends with its caller (parent_watch.hpp): the worker thread that starts the
    // process reaps it before it ends, so the kernel's signal comes only with the caller's death.
    return pools::with_parent_watch(
           "#!/usr/bin/env python3\n"
           "import os\n"
           "import sys\n"
           "\n"
           "project_root = os.environ.get(\"REDO_R4_PROJECT_ROOT\", os.fsdecode(" + lit + "))\n"
           "if project_root not in sys.path:\n"
           "    sys.path.insert(0, project_root)\n"
           "\n"
           "from vellum_kit.redo_r4 import run_redo_r4_fulltest_worker\n"
           "\n"
           "if __name__ == \"__main__\":\n"
           "    run_redo_r4_fulltest_worker()\n");
}

std::vector<std::string> fulltest_worker_env(const FulltestSettings& s, const std::vector<std::string>& factor_names) {
    std::vector<std::string> env = pools::child_environment(true);
    const std::pair<std::string, std::string> set[] = {{"REDO_R4_PROJECT_ROOT", s.project_root},
                                                        {"PYTHONPATH", s.project_root},
                                                        {"REDO_R4_FULLTEST_WORKER_CONFIG",
                                                         fulltest_worker_config_json(s, factor_names)}};
    std::vector<std::string> kept;
    kept.reserve(env.size() + 3);
    for (auto& v : env) {
        bool replaced = false;
        for (const auto& [name, value] : set)
            if (v.size() > name.size() && v.compare(0, name.size(), name) == 0 && v[name.size()] == '=')
                replaced = true;
        if (!replaced) kept.push_back(std::move(v));
    }
    for (const auto& [name, value] : set) kept.push_back(name + "=" + value);
    return kept;
}


std::optional<std::string> check_fulltest_interpreter(const std::string& interp, std::string_view project_root,
                                                      const std::vector<std::string>& env,
                                                      const std::function<bool()>& stopped) {
    // The worker script's own search path: its directory holds nothing else, so the working
    // directory that -c puts first is taken off.
    const std::string code = pools::with_parent_watch(
        "import os\n"
        "import sys\n"
        "if sys.path and sys.path[0] == \"\":\n"
        "    del sys.path[0]\n"
        "project_root = os.environ.get(\"REDO_R4_PROJECT_ROOT\", os.fsdecode(" + bytes_literal(project_root) + "))\n"
        "if project_root not in sys.path:\n"
        "    sys.path.insert(0, project_root)\n"
        "import msgpack\n"
        "from vellum_kit.redo_r4 import run_redo_r4_fulltest_worker\n"
        "os._exit(0)\n");  // the answer needs no interpreter shutdown
    int status = 0;
    std::string output;
    bool timed_out = false;
    const int rc = pools::run_probe(interp, {"-c", code}, env, std::chrono::seconds(60), status, output, timed_out, stopped);
    if (rc != 0 || timed_out) return std::nullopt;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    std::string what = pools::last_output_line(output);
    // A check ended as SIGINT ends a process is the caller's Ctrl-C (it reaches the whole process
    // group) when `stopped` says so within the grace period: then nothing is returned.
    if (pools::probe_ended_by_sigint(status, what)) {
        const auto end = std::chrono::steady_clock::now() + pools::kProbeInterruptGrace;
        for (;;) {
            if (stopped()) return std::nullopt;
            if (std::chrono::steady_clock::now() >= end) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (what.empty())
        what = WIFSIGNALED(status) ? "检查进程被信号 " + std::to_string(WTERMSIG(status)) + " 终止"
                                   : "检查进程以退出状态 " + std::to_string(WEXITSTATUS(status)) + " 结束";
    return "Python解释器 " + interp + " 无法导入 msgpack 或研究包 vellum_kit.redo_r4（fulltest worker 进程从项目根目录 " +
           std::string(project_root) + " 导入研究包）: " + what + pools::interpreter_choice_hint() +
           "；也可用参数 python_path 直接指定解释器。研究包不在那个目录中时，请把环境变量 REDO_R4_PROJECT_ROOT "
           "设为研究包所在的目录";
}

}  // namespace zb::redo_r4
