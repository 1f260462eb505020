// What the system shows of a process known only by its pid: whether it still runs (a zombie
// counts as gone) and, where /proc tells it, since when. Used to decide whether the owner named in
// a file or folder name is gone, or whether its pid has been given to a later process.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace zb::common {

struct ProcessSeen {
    bool alive = false;
    std::optional<double> start;  // seconds since the epoch
};

inline ProcessSeen see_process(pid_t pid) {
    if (pid <= 0) return {true, std::nullopt};  // no single process: never taken for gone
    if (::kill(pid, 0) != 0 && errno == ESRCH) return {false, std::nullopt};
    ProcessSeen seen{true, std::nullopt};
    char buf[1024];
    std::size_t n = 0;
    {
        FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
        if (f == nullptr) return {errno != ENOENT && errno != ESRCH, std::nullopt};
        n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
    }
    buf[n] = '\0';
    const char* close = std::strrchr(buf, ')');  // the command name may hold blanks and parentheses
    if (close == nullptr) return seen;
    // Fields after the name: 3 is the state, 22 the start in clock ticks after boot.
    const char* p = close + 1;
    unsigned long long ticks = 0;
    for (int k = 3; k <= 22; ++k) {
        while (*p == ' ') ++p;
        if (*p == '\0') return seen;
        if (k == 3 && (*p == 'Z' || *p == 'X')) return {false, std::nullopt};
        if (k == 22) ticks = std::strtoull(p, nullptr, 10);
        while (*p != ' ' && *p != '\0') ++p;
    }
    unsigned long long boot = 0;
    if (FILE* f = std::fopen("/proc/stat", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr)
            if (std::strncmp(line, "btime ", 6) == 0) boot = std::strtoull(line + 6, nullptr, 10);
        std::fclose(f);
    }
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (ticks > 0 && boot > 0 && hz > 0)
        seen.start = static_cast<double>(boot) + static_cast<double>(ticks) / static_cast<double>(hz);
    return seen;
}

// True when the process that made something last changed at `changed` (seconds since the epoch)
// under `pid` is gone: no such process, a zombie, or one that started after that change (the pid
// was given again). A live owner always started before its own change.
inline bool owner_gone(pid_t pid, double changed) {
    const ProcessSeen p = see_process(pid);
    return !p.alive || (p.start && *p.start > changed + 2.0);
}

}  // namespace zb::common
