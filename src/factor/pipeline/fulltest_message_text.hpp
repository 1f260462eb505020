// Pieces of the full test's messages: a name between double quotes, an errno as text.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace zb::redo_r4 {

// Python's repr-like quoting for messages: the name between double quotes.
inline std::string in_quotes(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    out += s;
    out += '"';
    return out;
}

inline std::string err_text(int e) { return std::strerror(e); }

}  // namespace zb::redo_r4
