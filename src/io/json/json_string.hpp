// JSON strings as Python's json module writes them, for the JSON files the pipeline leaves (the
// candidate stage's metric files, the full test's done markers and worker configuration).
// Python-free.
#pragma once

#include <string>
#include <string_view>

namespace zb::json {

// Appends `s` as a JSON string, as with ensure_ascii=False: quote, backslash, \b \f \n \r \t and
// \u00xx for the other control characters escaped, every other byte copied (UTF-8 stays raw).
void append_string(std::string& out, std::string_view s);

// Appends `s` as a JSON string, as with ensure_ascii=True: the same escapes, and every character
// outside printable ASCII as \uXXXX (astral characters as a surrogate pair). `s` is decoded as
// UTF-8 leniently: an invalid sequence reads as U+FFFD.
void append_string_ascii(std::string& out, std::string_view s);

}  // namespace zb::json
