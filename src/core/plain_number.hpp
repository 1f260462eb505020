// Number and clock texts shared by the functions with time limits: the shortest decimal text
// that reads back to a double, in plain notation, and the elapsed seconds on the monotonic clock.
// Python-free.
#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>

namespace zb::common {

// Shortest decimal text that reads back to `v`, without exponent; a whole number has no decimal
// point ("2", "0.5", "0.0015").
inline std::string shortest_plain(double v) {
    char buf[512];  // the longest plain form of a finite float64 needs about 330 characters
    auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
    if (res.ec != std::errc()) return std::to_string(v);
    return std::string(buf, res.ptr);
}

// Seconds since `start` as float64: whole seconds plus the remaining nanoseconds / 1e9.
inline double elapsed_seconds(std::chrono::steady_clock::time_point start) noexcept {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

}  // namespace zb::common
