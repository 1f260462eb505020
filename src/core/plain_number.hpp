// The shortest decimal text that reads back to a double, in plain notation (the seconds of the
// time-limit messages, number cells). Python-free.
#pragma once

#include <charconv>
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

}  // namespace zb::common
