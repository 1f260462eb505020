// What this process can hold at most, and byte counts as short texts for the messages that refuse
// a size. Python-free.
#pragma once

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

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

// Bytes of address space this process may still map under RLIMIT_AS (its limit less the VmSize of
// /proc/self/status); +inf without a limit, the whole limit when VmSize cannot be read.
inline long double address_space_left() {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<long double>::infinity();
    const long double limit = static_cast<long double>(rl.rlim_cur);
    long double used = 0;
    if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof(line), f)) {
            unsigned long long v = 0;
            if (std::sscanf(line, "VmSize: %llu kB", &v) == 1) {
                used = static_cast<long double>(v) * 1024.0L;
                break;
            }
        }
        std::fclose(f);
    }
    return used < limit ? limit - used : 0.0L;
}

// Memory the process can still fill: MemAvailable plus SwapFree of /proc/meminfo, else the free
// RAM, buffers and swap of sysinfo, and no more than the address space left under RLIMIT_AS;
// +inf when none of them can be read.
inline long double available_memory_bytes() {
    long double avail = std::numeric_limits<long double>::infinity();
    bool read = false;
    if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        long double kb = 0;
        int found = 0;
        while (std::fgets(line, sizeof(line), f)) {
            unsigned long long v = 0;
            if (std::sscanf(line, "MemAvailable: %llu kB", &v) == 1 || std::sscanf(line, "SwapFree: %llu kB", &v) == 1) {
                kb += static_cast<long double>(v);
                ++found;
            }
        }
        std::fclose(f);
        if (found > 0) {
            avail = kb * 1024.0L;
            read = true;
        }
    }
    struct sysinfo si {};
    if (!read && sysinfo(&si) == 0)
        avail = (static_cast<long double>(si.freeram) + static_cast<long double>(si.bufferram) +
                 static_cast<long double>(si.freeswap)) *
                static_cast<long double>(si.mem_unit ? si.mem_unit : 1);
    return std::min(avail, address_space_left());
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
