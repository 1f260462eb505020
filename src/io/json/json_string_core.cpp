// JSON string escapes.
#include "io/json/json_string.hpp"

#include <cstdint>

#include "core/utf8.hpp"

namespace zb::json {
namespace {

void hex4(std::string& out, uint32_t v) {
    static const char* hex = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(v >> shift) & 0xF];
}

// Quote, backslash and control characters; false for any other code point.
bool append_escape(std::string& out, uint32_t c) {
    switch (c) {
        case '"': out += "\\\""; return true;
        case '\\': out += "\\\\"; return true;
        case '\b': out += "\\b"; return true;
        case '\f': out += "\\f"; return true;
        case '\n': out += "\\n"; return true;
        case '\r': out += "\\r"; return true;
        case '\t': out += "\\t"; return true;
        default:
            if (c >= 0x20) return false;
            hex4(out, c);
            return true;
    }
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
    out += '"';
    // Every byte of a multi-byte UTF-8 sequence is 0x80 or more, so none of them matches an
    // escape.
    for (unsigned char c : s)
        if (!append_escape(out, c)) out += static_cast<char>(c);
    out += '"';
}

void append_string_ascii(std::string& out, std::string_view s) {
    out += '"';
    common::utf8_decode_lossy(reinterpret_cast<const uint8_t*>(s.data()), s.size(), [&](uint32_t cp) {
        if (append_escape(out, cp)) return;
        if (cp < 0x7F) {
            out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
            hex4(out, cp);
        } else {
            // U+1F600 gives v = 0xF600, hence the high half 0xD83D and the low half 0xDE00.
            const uint32_t v = cp - 0x10000;
            hex4(out, 0xD800 + (v >> 10));
            hex4(out, 0xDC00 + (v & 0x3FF));
        }
    });
    out += '"';
}

}  // namespace zb::json
