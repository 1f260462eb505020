// Which interpreter runs the worker children: PYTHON_INTERPRETER, then CONDA_PREFIX/bin/python,
// then VIRTUAL_ENV/bin/python (each only when it names an executable regular file), then
// "python3" when the search path has one, else "python".
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "io/msgpack/msgpack.hpp"

namespace zb::pools {

inline bool is_executable_file(const std::string& path) {
    if (path.empty()) return false;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

inline std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    std::string s(v);
    if (!mp::utf8_valid(s)) return std::nullopt;
    return s;
}

// Looks for an executable regular file `name` in the directories of PATH (empty entries,
// which would mean the working directory, are skipped).
inline bool search_path_has(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string_view rest(path);
    while (true) {
        std::size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            std::string candidate(dir);
            if (candidate.back() != '/') candidate += '/';
            candidate += name;
            if (is_executable_file(candidate)) return true;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

inline std::string get_python_interpreter() {
    if (auto v = env_text("PYTHON_INTERPRETER"); v && is_executable_file(*v)) return *v;
    if (auto v = env_text("CONDA_PREFIX")) {
        std::string p = *v + "/bin/python";
        if (is_executable_file(p)) return p;
    }
    if (auto v = env_text("VIRTUAL_ENV")) {
        std::string p = *v + "/bin/python";
        if (is_executable_file(p)) return p;
    }
    if (search_path_has("python3")) return "python3";
    return "python";
}

}  // namespace zb::pools
