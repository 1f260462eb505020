// Field rules of CSV text: a field is read only when it is UTF-8, with Unicode white space
// trimmed at both ends; decimal float and integer texts (an integer may be written as a float
// within 1e-9 of a whole number). Python-free.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.hpp"

namespace zb::csv {

// Unicode white space (the White_Space property) at `s[i..]`: its byte length or 0.
inline std::size_t space_len_at(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
    if (i + 2 < s.size()) {
        unsigned char c1 = b(i + 1), c2 = b(i + 2);
        if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                   // U+1680
        if (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
            return 3;                                                           // U+2000..200A, 2028, 2029, 202F
        if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                   // U+205F
        if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                   // U+3000
    }
    return 0;
}
// The byte length of a white-space character ending at s[e - 1], or 0.
inline std::size_t space_len_before(std::string_view s, std::size_t e) {
    for (std::size_t len = 1; len <= 3 && len <= e; ++len)
        if (space_len_at(s, e - len) == len) return len;
    return 0;
}
inline std::string_view trim_unicode(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e) {
        std::size_t k = space_len_at(s, b);
        if (k == 0) break;
        b += k;
    }
    while (e > b) {
        std::size_t k = space_len_before(s, e);
        if (k == 0 || e - k < b) break;
        e -= k;
    }
    return s.substr(b, e - b);
}

inline bool iequals(std::string_view a, const char* b) {
    std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// Decimal float text: [sign] (digits [. digits*] | . digits) [(e|E) [sign] digits], or
// inf / infinity / nan in any case with an optional sign.
inline std::optional<double> parse_f64_text(std::string_view t) {
    if (t.empty()) return std::nullopt;
    bool neg = false;
    std::string_view u = t;
    if (u[0] == '+' || u[0] == '-') {
        neg = u[0] == '-';
        u.remove_prefix(1);
    }
    if (iequals(u, "inf") || iequals(u, "infinity")) return neg ? -HUGE_VAL : HUGE_VAL;
    if (iequals(u, "nan")) return neg ? -std::nan("") : std::nan("");
    std::size_t i = 0, digits = 0;
    while (i < u.size() && u[i] >= '0' && u[i] <= '9') ++i, ++digits;
    if (i < u.size() && u[i] == '.') {
        ++i;
        while (i < u.size() && u[i] >= '0' && u[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < u.size() && (u[i] == 'e' || u[i] == 'E')) {
        ++i;
        if (i < u.size() && (u[i] == '+' || u[i] == '-')) ++i;
        std::size_t ed = 0;
        while (i < u.size() && u[i] >= '0' && u[i] <= '9') ++i, ++ed;
        if (ed == 0) return std::nullopt;
    }
    if (i != u.size()) return std::nullopt;
    double v = 0.0;
    auto r = std::from_chars(u.data(), u.data() + u.size(), v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        std::string copy(u);
        v = std::strtod(copy.c_str(), nullptr);  // saturates to infinity or flushes to zero
    } else if (r.ec != std::errc() || r.ptr != u.data() + u.size()) {
        return std::nullopt;
    }
    return neg ? -v : v;
}

inline std::optional<int64_t> parse_i64_text(std::string_view t) {
    if (t.empty()) return std::nullopt;
    {
        std::string_view u = t;
        if (u[0] == '+') u.remove_prefix(1);
        if (!u.empty() && u[0] != '+') {
            int64_t v = 0;
            auto r = std::from_chars(u.data(), u.data() + u.size(), v, 10);
            if (r.ec == std::errc() && r.ptr == u.data() + u.size()) return v;
        }
    }
    auto f = parse_f64_text(t);
    if (!f || !std::isfinite(*f)) return std::nullopt;
    double r = std::round(*f);  // halves away from zero
    if (std::fabs(*f - r) > 1e-9) return std::nullopt;
    constexpr double two63 = 9223372036854775808.0;
    if (std::fabs(r) > two63) return std::nullopt;
    if (r >= two63) return INT64_MAX;
    if (r <= -two63) return INT64_MIN;
    return static_cast<int64_t>(r);
}

inline std::optional<std::string_view> field_text(const std::vector<std::string>& row, std::size_t count,
                                                  std::size_t pos) {
    if (pos >= count) return std::nullopt;
    const std::string& f = row[pos];
    if (!common::utf8_valid(f)) return std::nullopt;
    return trim_unicode(f);
}
inline std::optional<double> parse_f64_field(const std::vector<std::string>& row, std::size_t count,
                                             std::size_t pos) {
    auto t = field_text(row, count, pos);
    if (!t) return std::nullopt;
    return parse_f64_text(*t);
}
inline std::optional<int64_t> parse_i64_field(const std::vector<std::string>& row, std::size_t count,
                                              std::size_t pos) {
    auto t = field_text(row, count, pos);
    if (!t) return std::nullopt;
    return parse_i64_text(*t);
}

}  // namespace zb::csv
