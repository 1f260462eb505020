// What this process can hold at most, and byte counts as short texts for the messages that refuse
// a size. Python-free.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "core/checked.hpp"
#include "core/error.hpp"

namespace zb::common {

// The machine's physical memory in bytes; SIZE_MAX when it cannot be read.
inline std::size_t physical_memory_bytes() noexcept {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return std::numeric_limits<std::size_t>::max();
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::size_t>(pages), static_cast<std::size_t>(page), &bytes))
        return std::numeric_limits<std::size_t>::max();
    return bytes;
}

namespace detail {

// The whole of a small file (a /proc or cgroup file) in `buf`, NUL-terminated; its length, or -1
// when it cannot be opened or read. No allocation.
inline long read_small_file(const char* path, char* buf, std::size_t size) noexcept {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::size_t got = 0;
    while (got + 1 < size) {
        const ssize_t r = ::read(fd, buf + got, size - 1 - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            ::close(fd);
            return -1;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    buf[got] = '\0';
    return static_cast<long>(got);
}

// The number a cgroup file starts with; nullopt for "max", an empty or unreadable file.
inline std::optional<unsigned long long> read_group_number(const char* path) noexcept {
    char buf[64];
    if (read_small_file(path, buf, sizeof buf) <= 0 || buf[0] < '0' || buf[0] > '9') return std::nullopt;
    return std::strtoull(buf, nullptr, 10);
}

// The value of `key` in a "key value" per line file such as memory.stat; 0 when absent.
inline unsigned long long stat_value(const char* text, const char* key) noexcept {
    const std::size_t len = std::strlen(key);
    for (const char* line = text; *line;) {
        if (std::strncmp(line, key, len) == 0 && line[len] == ' ') return std::strtoull(line + len + 1, nullptr, 10);
        const char* next = std::strchr(line, '\n');
        if (!next) break;
        line = next + 1;
    }
    return 0;
}

// One memory cgroup hierarchy this process belongs to: the folder of its group and the length of
// the mount point's prefix of it (the folders from the group up to the mount point are the ones
// whose limits bind).
struct MemoryGroup {
    char dir[PATH_MAX] = {};
    std::size_t top = 0;  // strlen of the mount point
    bool v2 = false;
    bool found() const noexcept { return dir[0] != '\0'; }
};

struct MemoryGroups {
    MemoryGroup v1, v2;
};

// The next space-separated field of a mountinfo line, octal escapes (\040) undone, into `out`.
inline const char* mount_field(const char* p, char* out, std::size_t size) noexcept {
    while (*p == ' ') ++p;
    std::size_t n = 0;
    while (*p && *p != ' ' && *p != '\n') {
        char c = *p++;
        if (c == '\\' && p[0] >= '0' && p[0] <= '7' && p[1] >= '0' && p[1] <= '7' && p[2] >= '0' && p[2] <= '7') {
            c = static_cast<char>((p[0] - '0') * 64 + (p[1] - '0') * 8 + (p[2] - '0'));
            p += 3;
        }
        if (n + 1 < size) out[n++] = c;
    }
    out[n] = '\0';
    return p;
}

// True when the comma-separated `list` holds `word`.
inline bool has_word(const char* list, const char* word) noexcept {
    const std::size_t len = std::strlen(word);
    for (const char* p = list; *p;) {
        const char* end = std::strchr(p, ',');
        const std::size_t n = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
        if (n == len && std::strncmp(p, word, len) == 0) return true;
        if (!end) break;
        p = end + 1;
    }
    return false;
}

// The folder of `path` (the group's path in /proc/self/cgroup) under a mount of its hierarchy
// whose root is `root` at `point`; false when the group lies outside that mount.
inline bool place_group(MemoryGroup& g, const char* point, const char* root, const char* path) noexcept {
    const std::size_t rlen = std::strcmp(root, "/") == 0 ? 0 : std::strlen(root);
    if (rlen && (std::strncmp(path, root, rlen) != 0 || (path[rlen] != '\0' && path[rlen] != '/'))) return false;
    const char* rest = path + rlen;
    const int n = std::snprintf(g.dir, sizeof g.dir, "%s%s", point, std::strcmp(rest, "/") == 0 ? "" : rest);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof g.dir) {
        g.dir[0] = '\0';
        return false;
    }
    g.top = std::strlen(point);
    while (std::strlen(g.dir) > g.top && g.dir[std::strlen(g.dir) - 1] == '/') g.dir[std::strlen(g.dir) - 1] = '\0';
    return true;
}

// This process's memory cgroups (a v1 memory hierarchy, a v2 hierarchy), from /proc/self/cgroup
// and /proc/self/mountinfo; empty where there is none or they cannot be read.
inline MemoryGroups find_memory_groups() noexcept {
    MemoryGroups out;
    char v1_path[PATH_MAX] = {}, v2_path[PATH_MAX] = {};
    bool v1 = false, v2 = false;
    {
        char buf[8192];
        if (read_small_file("/proc/self/cgroup", buf, sizeof buf) <= 0) return out;
        for (char* line = buf; *line;) {
            char* next = std::strchr(line, '\n');
            if (next) *next = '\0';
            // "<id>:<controllers>:<path>"
            char* c1 = std::strchr(line, ':');
            char* c2 = c1 ? std::strchr(c1 + 1, ':') : nullptr;
            if (c1 && c2) {
                *c2 = '\0';
                const char* controllers = c1 + 1;
                const char* path = c2 + 1;
                if (controllers[0] == '\0' && std::strncmp(line, "0:", 2) == 0) {
                    v2 = std::snprintf(v2_path, sizeof v2_path, "%s", path) < static_cast<int>(sizeof v2_path);
                } else if (has_word(controllers, "memory")) {
                    v1 = std::snprintf(v1_path, sizeof v1_path, "%s", path) < static_cast<int>(sizeof v1_path);
                }
            }
            if (!next) break;
            line = next + 1;
        }
    }
    if (!v1 && !v2) return out;
    std::FILE* f = std::fopen("/proc/self/mountinfo", "re");
    if (!f) return out;
    char line[4096], root[PATH_MAX], point[PATH_MAX], field[PATH_MAX], type[64], super[1024];
    while (std::fgets(line, sizeof line, f)) {
        // "<id> <parent> <dev> <root> <mount point> <options> [optional fields] - <type> <source> <super options>"
        const char* p = line;
        for (int i = 0; i < 3; ++i) p = mount_field(p, field, sizeof field);
        p = mount_field(p, root, sizeof root);
        p = mount_field(p, point, sizeof point);
        const char* dash = std::strstr(p, " - ");
        if (!dash) continue;
        p = mount_field(dash + 3, type, sizeof type);
        p = mount_field(p, field, sizeof field);
        mount_field(p, super, sizeof super);
        if (v2 && !out.v2.found() && std::strcmp(type, "cgroup2") == 0) {
            if (place_group(out.v2, point, root, v2_path)) out.v2.v2 = true;
        } else if (v1 && !out.v1.found() && std::strcmp(type, "cgroup") == 0 && has_word(super, "memory")) {
            place_group(out.v1, point, root, v1_path);
        }
    }
    std::fclose(f);
    return out;
}

// The groups, found once per process (a forked child stays in its parent's groups).
inline const MemoryGroups& memory_groups() noexcept {
    static const MemoryGroups groups = find_memory_groups();
    return groups;
}

// Limits at or above this are "no limit" (v1 writes the largest page multiple below 2^63).
inline constexpr unsigned long long kNoGroupLimit = 1ULL << 62;

// The least limit of `g`'s folder and its ancestors up to the mount point (`room` false), or the
// least room under them: the limit less the usage, plus the file cache the group may reclaim
// (the inactive file pages), as the host's MemAvailable counts it. +inf without a limit.
inline long double group_figure(const MemoryGroup& g, bool room) noexcept {
    long double least = std::numeric_limits<long double>::infinity();
    if (!g.found()) return least;
    char dir[PATH_MAX], file[PATH_MAX + 32];
    std::memcpy(dir, g.dir, sizeof dir);
    const char* limit_name = g.v2 ? "memory.max" : "memory.limit_in_bytes";
    const char* usage_name = g.v2 ? "memory.current" : "memory.usage_in_bytes";
    const char* reclaim_key = g.v2 ? "inactive_file" : "total_inactive_file";
    for (;;) {
        std::snprintf(file, sizeof file, "%s/%s", dir, limit_name);
        const auto limit = read_group_number(file);
        if (limit && *limit < kNoGroupLimit) {
            long double figure = static_cast<long double>(*limit);
            if (room) {
                std::snprintf(file, sizeof file, "%s/%s", dir, usage_name);
                const auto usage = read_group_number(file);
                unsigned long long reclaim = 0;
                char stat[8192];
                std::snprintf(file, sizeof file, "%s/memory.stat", dir);
                if (read_small_file(file, stat, sizeof stat) > 0) reclaim = stat_value(stat, reclaim_key);
                const long double used = usage ? static_cast<long double>(*usage) : 0.0L;
                const long double taken = used - std::min<long double>(used, static_cast<long double>(reclaim));
                figure = taken < figure ? figure - taken : 0.0L;
            }
            least = std::min(least, figure);
        }
        std::size_t len = std::strlen(dir);
        if (len <= g.top) break;
        while (len > g.top && dir[len - 1] != '/') --len;
        if (len > g.top) --len;  // the '/' before the last component
        dir[len] = '\0';
    }
    return least;
}

}  // namespace detail

// The memory cgroups' figure for this process: the least room left under the limits of its v1
// memory group, its v2 group and their ancestors (`room`), or the least of those limits; +inf
// where no limit is set or no group can be read.
inline long double memory_group_room() noexcept {
    const auto& g = detail::memory_groups();
    return std::min(detail::group_figure(g.v1, true), detail::group_figure(g.v2, true));
}
inline long double memory_group_limit() noexcept {
    const auto& g = detail::memory_groups();
    return std::min(detail::group_figure(g.v1, false), detail::group_figure(g.v2, false));
}

// The most this process could ever hold: the physical memory, or the address-space limit
// (RLIMIT_AS) or its memory cgroup's limit when one is set and smaller.
inline std::size_t process_memory_limit() noexcept {
    std::size_t limit = physical_memory_bytes();
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        limit = std::min<std::size_t>(limit, static_cast<std::size_t>(rl.rlim_cur));
    const long double group = memory_group_limit();
    if (group < static_cast<long double>(limit)) limit = static_cast<std::size_t>(group);
    return limit;
}

// "512 bytes", "3.0 GiB", "1.6 TiB": binary units, one decimal from KiB on.
inline std::string byte_size_text(std::size_t bytes) {
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    double v = static_cast<double>(bytes) / 1024.0;
    std::size_t u = 0;
    while (v >= 1024.0 && u + 1 < std::size(kUnits)) {
        v /= 1024.0;
        ++u;
    }
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[u]);
    return buf;
}

// Bytes of address space this process may still map under RLIMIT_AS (its limit less the VmSize of
// /proc/self/status); +inf without a limit, the whole limit when VmSize cannot be read.
inline long double address_space_left() {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<long double>::infinity();
    const long double limit = static_cast<long double>(rl.rlim_cur);
    long double used = 0;
    char buf[8192];
    if (detail::read_small_file("/proc/self/status", buf, sizeof buf) > 0)
        if (const char* line = std::strstr(buf, "\nVmSize:")) used = static_cast<long double>(std::strtoull(line + 8, nullptr, 10)) * 1024.0L;
    return used < limit ? limit - used : 0.0L;
}

// Memory the process can still fill: MemAvailable plus SwapFree of /proc/meminfo, else the free
// RAM, buffers and swap of sysinfo, and no more than the address space left under RLIMIT_AS nor
// the room left under its memory cgroups' limits; +inf when none of them can be read.
inline long double available_memory_bytes() {
    long double avail = std::numeric_limits<long double>::infinity();
    bool read = false;
    char buf[8192];
    if (detail::read_small_file("/proc/meminfo", buf, sizeof buf) > 0) {
        const char* avail_line = std::strstr(buf, "\nMemAvailable:");
        const char* swap_line = std::strstr(buf, "\nSwapFree:");
        if (avail_line || swap_line) {
            long double kb = 0;
            if (avail_line) kb += static_cast<long double>(std::strtoull(avail_line + 14, nullptr, 10));
            if (swap_line) kb += static_cast<long double>(std::strtoull(swap_line + 10, nullptr, 10));
            avail = kb * 1024.0L;
            read = true;
        }
    }
    struct sysinfo si {};
    if (!read && sysinfo(&si) == 0)
        avail = (static_cast<long double>(si.freeram) + static_cast<long double>(si.bufferram) +
                 static_cast<long double>(si.freeswap)) *
                static_cast<long double>(si.mem_unit ? si.mem_unit : 1);
    return std::min({avail, address_space_left(), memory_group_room()});
}

// Blocks of at most this size are allocated unchecked (a short call reads no /proc file).
inline constexpr std::size_t kUncheckedBlockBytes = std::size_t{64} << 20;

// Elements of one rows x cols result of `elem_size`-byte elements, `copies` of which (with the
// working buffers of the same size) are about to be allocated and filled; a MemoryError naming the
// size they need when it cannot be addressed or is more than the memory available now. With
// overcommit such a block would be granted and the process killed while it is filled, so a result
// that grows with the square of an input is refused before anything is allocated or computed.
inline Result<std::size_t> fillable_elements(std::size_t rows, std::size_t cols, std::size_t elem_size,
                                             std::size_t copies = 1) {
    ZB_TRY(const std::size_t count, checked_elements(rows, cols, elem_size));
    const std::size_t bytes = sat_mul(sat_mul(count, elem_size == 0 ? 1 : elem_size), copies);
    if (bytes <= kUncheckedBlockBytes) return count;
    const long double avail = available_memory_bytes();
    if (static_cast<long double>(bytes) <= avail) return count;
    std::string what = std::to_string(rows) + " x " + std::to_string(cols);
    if (copies > 1) what = std::to_string(copies) + " 个 " + what;
    const std::string avail_text =
        avail >= static_cast<long double>(std::numeric_limits<std::size_t>::max())
            ? byte_size_text(std::numeric_limits<std::size_t>::max())
            : byte_size_text(static_cast<std::size_t>(avail));
    return memory_error("所需内存过大，无法分配 " + what + " 的矩阵：需要 " + byte_size_text(bytes) +
                        "，当前可用内存仅 " + avail_text);
}

// The same for an n x n float64 result (`copies` of them).
inline Result<std::size_t> fillable_square_f64(std::size_t n, std::size_t copies = 1) {
    return fillable_elements(n, n, sizeof(double), copies);
}

// Bytes of `count` elements of `elem_size` bytes, `copies` times: SIZE_MAX when they cannot be
// addressed.
inline std::size_t block_bytes(std::size_t count, std::size_t elem_size, std::size_t copies = 1) noexcept {
    return sat_mul(sat_mul(count, elem_size == 0 ? 1 : elem_size), copies);
}

// "16.0 EiB" for SIZE_MAX or more (no limit known), else the byte count as text.
inline std::string available_text(long double avail) {
    return avail >= static_cast<long double>(std::numeric_limits<std::size_t>::max())
               ? byte_size_text(std::numeric_limits<std::size_t>::max())
               : byte_size_text(static_cast<std::size_t>(avail));
}

// A result or working buffer of `count` elements of `elem_size` bytes (`copies` of them) whose
// size an argument of `function` asks for (a length, a count, k, n, levels...), not an input that
// already exists: `count`, or MemoryError "<function>(): <what>：需要 <bytes>，当前可用内存仅 <free>"
// when the bytes cannot be addressed or are more than the memory available now. `what` says what
// was asked for and by which argument; a null `function` leaves the name to the call layer, which
// puts the called entry's name in front (for kernels shared by several entries). Called before
// anything is allocated or computed: with overcommit such a block would be granted and the
// process killed while it is filled.
inline Result<std::size_t> fillable_count(const char* function, const std::string& what, std::size_t count,
                                          std::size_t elem_size, std::size_t copies = 1) {
    const std::size_t bytes = block_bytes(count, elem_size, copies);
    if (bytes <= kUncheckedBlockBytes) return count;
    const long double avail = available_memory_bytes();
    if (bytes < std::numeric_limits<std::size_t>::max() && static_cast<long double>(bytes) <= avail) return count;
    const std::string need = bytes == std::numeric_limits<std::size_t>::max()
                                 ? "超过 " + byte_size_text(bytes)
                                 : byte_size_text(bytes);
    std::string text = what + "：需要 " + need + "，当前可用内存仅 " + available_text(avail);
    if (!function) return memory_error_in_call(std::move(text));
    return memory_error(std::string(function) + "(): " + std::move(text));
}

}  // namespace zb::common
