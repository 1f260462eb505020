// Number and time texts of the price tree views: fixed point with N decimals, the shortest
// round-trip form with an exponent for very small and very large magnitudes, and UTC calendar
// text over the full proleptic Gregorian range. Python-free.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/plain_number.hpp"

namespace zb::tree {

// Fixed point with exactly `decimals` digits after the point, correctly rounded, never in
// exponent form ("179769...368.00" for the largest double). NaN is "NaN", infinities "inf"/"-inf".
inline std::string fixed_decimals(double v, int decimals) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[400];  // 309 integer digits, sign, point and up to 60 decimals
    if (decimals < 0) decimals = 0;
    if (decimals > 60) decimals = 60;
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    if (r.ec != std::errc()) return "NaN";  // cannot happen with the bounds above
    return std::string(buf, r.ptr);
}

// Shortest decimal text that reads back as the same double. Plain form with at least one digit
// after the point ("10.0", "0.25"); exponent form ("1e-5", "2.5e16") when the value is not zero
// and its magnitude is below 1e-4 or at least 1e16. "NaN", "inf", "-inf", "-0.0".
inline std::string shortest_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
    const double a = std::fabs(v);
    if (a < 1e-4 || a >= 1e16) {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
        std::string s(buf, r.ptr);  // "2.5e+16", "1e-05"
        const auto e = s.find('e');
        std::string mant = s.substr(0, e);
        std::string exp = s.substr(e + 1);
        bool neg = false;
        std::size_t i = 0;
        if (i < exp.size() && (exp[i] == '+' || exp[i] == '-')) neg = exp[i++] == '-';
        while (i + 1 < exp.size() && exp[i] == '0') ++i;
        return mant + "e" + (neg ? "-" : "") + exp.substr(i);
    }
    std::string s = common::shortest_plain(v);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

// Decimal integer text.
inline std::string int_text(std::int64_t v) { return std::to_string(v); }

// Calendar date of a day count since 1970-01-01 (proleptic Gregorian, exact over all int64/86400).
struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};
inline CivilDate civil_from_days(std::int64_t z) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;                                  // [0, 146096]
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);           // [0, 365]
    const std::int64_t mp = (5 * doy + 2) / 153;                                // [0, 11]
    const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    std::int64_t y = yoe + era * 400;
    if (m <= 2) ++y;
    return {y, m, d};
}

inline constexpr std::int64_t kMinTextYear = -262143;
inline constexpr std::int64_t kMaxTextYear = 262142;

// Whole seconds since 1970-01-01 00:00:00 UTC as "%Y-%m-%d %H:%M:%S". The year has at least four
// digits and a leading "-" when negative. Outside the years -262143 to 262142: "Invalid timestamp".
inline std::string format_utc_seconds(std::int64_t t) {
    std::int64_t days = t / 86400;
    std::int64_t secs = t % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    const CivilDate c = civil_from_days(days);
    if (c.year < kMinTextYear || c.year > kMaxTextYear) return "Invalid timestamp";
    char buf[64];
    const long long ay = c.year < 0 ? -c.year : c.year;
    std::snprintf(buf, sizeof buf, "%s%04lld-%02u-%02u %02d:%02d:%02d", c.year < 0 ? "-" : "", ay, c.month, c.day,
                  static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
    return buf;
}

}  // namespace zb::tree
