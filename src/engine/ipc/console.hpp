// Console lines of the pools: written straight to standard output (fd 1) in one write each,
// so lines from several threads never mix and nothing waits in a buffer.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

#include "engine/ipc/frame_io.hpp"
#include "engine/ipc/pool_log.hpp"

namespace zb::pools {

inline void console_out(std::string_view text) noexcept { write_all(1, text.data(), text.size()); }
inline void console_err(std::string_view text) noexcept { write_all(2, text.data(), text.size()); }

// "[%Y-%m-%d %H:%M:%S] "
inline std::string stamp() { return "[" + local_time_text(false) + "] "; }

// Width in characters (code points) of UTF-8 text, for the padded table columns.
inline std::size_t text_width(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xc0) != 0x80) ++n;
    return n;
}
inline std::string pad_left(std::string s, std::size_t w) {
    std::size_t n = text_width(s);
    return n >= w ? s : std::string(w - n, ' ') + s;
}
inline std::string pad_right(std::string s, std::size_t w) {
    std::size_t n = text_width(s);
    return n >= w ? s : s + std::string(w - n, ' ');
}

}  // namespace zb::pools
