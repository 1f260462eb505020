// The shortest decimal text that reads back to a double, in plain notation (the seconds of the
// time-limit messages, number cells). Python-free.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zb::common {

// Shortest decimal text that reads back to `v`, written positionally: no exponent, no trailing
// zeros after the point, no point for a whole number ("2", "0.5", "0.0015", "15" and 299 zeros
// for 1.5e300, "-0" for negative zero). NaN and the infinities as to_chars writes them.
inline std::string shortest_plain(double v) {
    // The shortest round-trip digits as d.ddde±X.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    if (r.ec != std::errc()) return "NaN";  // unreachable: 64 bytes hold every shortest form
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e_pos = sci.find('e');
    if (e_pos == std::string_view::npos) return std::string(sci);  // NaN, inf
    std::string out;
    std::string_view mant = sci.substr(0, e_pos);
    if (!mant.empty() && mant.front() == '-') {
        out.push_back('-');
        mant.remove_prefix(1);
    }
    std::string digits;
    for (char ch : mant)
        if (ch != '.') digits.push_back(ch);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const char* exp_begin = sci.data() + e_pos + 1;
    if (*exp_begin == '+') ++exp_begin;
    int exp10 = 0;
    std::from_chars(exp_begin, sci.data() + sci.size(), exp10);
    // `point` digits stand before the decimal point.
    const long point = 1L + exp10;
    const long nd = static_cast<long>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= nd) {
        out += digits;
        out.append(static_cast<std::size_t>(point - nd), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

}  // namespace zb::common
