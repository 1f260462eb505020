// UTF-8 validity and decoding with replacement, shared by the backup store, the pipe protocol
// and the pools' logs. Ill-formed input is replaced the way Python's "replace" handler does it:
// one U+FFFD per maximal ill-formed subpart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zb::common {

// The sequence a non-ASCII lead byte starts: its length and the range of its second byte (the
// later ones are 0x80..0xBF). False for a byte that cannot lead a well-formed sequence.
inline bool utf8_lead(uint8_t b, int& len, uint8_t& lo, uint8_t& hi) {
    lo = 0x80;
    hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) { len = 3; lo = 0xA0; }
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) len = 3;
    else if (b == 0xED) { len = 3; hi = 0x9F; }
    else if (b == 0xF0) { len = 4; lo = 0x90; }
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    else if (b == 0xF4) { len = 4; hi = 0x8F; }
    else return false;
    return true;
}

// Calls emit(code point) for every character of `s`; each maximal invalid subpart becomes U+FFFD.
template <class Emit>
inline void utf8_decode_lossy(const uint8_t* s, std::size_t n, Emit&& emit) {
    std::size_t i = 0;
    while (i < n) {
        uint8_t b = s[i];
        if (b < 0x80) {
            emit(uint32_t(b));
            ++i;
            continue;
        }
        int len;
        uint8_t lo, hi;
        if (!utf8_lead(b, len, lo, hi)) {
            emit(0xFFFDu);
            ++i;
            continue;
        }
        uint32_t cp = b & (0xFF >> (len + 1));
        std::size_t j = i + 1;
        bool ok = true;
        for (int k = 1; k < len; ++k, ++j) {
            uint8_t lo_k = k == 1 ? lo : 0x80, hi_k = k == 1 ? hi : 0xBF;
            if (j >= n || s[j] < lo_k || s[j] > hi_k) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (s[j] & 0x3F);
        }
        if (!ok) {
            emit(0xFFFDu);
            i = j;
            continue;
        }
        emit(cp);
        i = j;
    }
}

inline void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) out.push_back(char(cp));
    else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

inline bool utf8_valid(const uint8_t* s, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        uint8_t b = s[i];
        if (b < 0x80) { ++i; continue; }
        int len;
        uint8_t lo, hi;
        if (!utf8_lead(b, len, lo, hi)) return false;
        for (int k = 1; k < len; ++k) {
            std::size_t j = i + std::size_t(k);
            uint8_t lo_k = k == 1 ? lo : 0x80, hi_k = k == 1 ? hi : 0xBF;
            if (j >= n || s[j] < lo_k || s[j] > hi_k) return false;
        }
        i += std::size_t(len);
    }
    return true;
}

inline bool utf8_valid(std::string_view s) {
    return utf8_valid(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// `s` with every ill-formed sequence replaced by U+FFFD; well-formed text comes back unchanged.
inline std::string utf8_lossy(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    if (utf8_valid(p, s.size())) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    utf8_decode_lossy(p, s.size(), [&out](uint32_t cp) { append_utf8(out, cp); });
    return out;
}

}  // namespace zb::common
