// What this process can hold at most, and byte counts as short texts for the messages that refuse
// a size. Python-free.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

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

// The most this process could ever hold: the physical memory, or the address-space limit
// (RLIMIT_AS) when one is set and smaller.
inline std::size_t process_memory_limit() noexcept {
    std::size_t limit = physical_memory_bytes();
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        limit = std::min<std::size_t>(limit, static_cast<std::size_t>(rl.rlim_cur));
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

}  // namespace zb::common
