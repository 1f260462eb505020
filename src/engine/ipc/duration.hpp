// The duration text of the pool consoles: "1.5s", "250ms", "12.5µs", "0ns".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zb::pools {

// Whole seconds when at least one second has passed, else milliseconds, else microseconds,
// else nanoseconds. The fraction shows every significant digit of the nanosecond count (at
// most nine), with no trailing zeros and no rounding.
inline std::string format_duration(uint64_t secs, uint32_t nanos) {
    uint64_t integer;
    uint64_t frac;
    uint64_t divisor;
    const char* suffix;
    if (secs > 0) {
        integer = secs;
        frac = nanos;
        divisor = 100000000;
        suffix = "s";
    } else if (nanos >= 1000000) {
        integer = nanos / 1000000;
        frac = nanos % 1000000;
        divisor = 100000;
        suffix = "ms";
    } else if (nanos >= 1000) {
        integer = nanos / 1000;
        frac = nanos % 1000;
        divisor = 100;
        suffix = "\xC2\xB5s";
    } else {
        integer = nanos;
        frac = 0;
        divisor = 1;
        suffix = "ns";
    }
    std::string s = std::to_string(integer);
    if (frac > 0) {
        s += '.';
        while (frac > 0 && divisor > 0) {
            s += static_cast<char>('0' + frac / divisor);
            frac %= divisor;
            divisor /= 10;
        }
    }
    s += suffix;
    return s;
}

inline std::string format_duration(std::chrono::nanoseconds d) {
    int64_t ns = d.count();
    if (ns < 0) ns = 0;
    return format_duration(static_cast<uint64_t>(ns) / 1000000000u, static_cast<uint32_t>(ns % 1000000000));
}

}  // namespace zb::pools
