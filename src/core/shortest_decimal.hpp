// The shortest decimal digits that read back as the same double, written positionally: no
// exponent, no trailing zeros after the point, no point for an integral value ("15" and 299
// zeros for 1.5e300, "0.0000001" for 1e-7, "-0" for negative zero). Python-free.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

namespace zb::common {

// `v` must be finite.
inline std::string shortest_positional(double v) {
    // The shortest round-trip digits as d.ddde±X.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    if (r.ec != std::errc()) return "NaN";  // unreachable: 64 bytes hold every shortest form
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e_pos = sci.find('e');
    if (e_pos == std::string_view::npos) return std::string(sci);  // not finite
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
