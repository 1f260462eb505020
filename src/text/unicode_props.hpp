// Unicode text facilities used by the word measures: full lower-casing of a whole text and the
// character properties White_Space, Alphabetic and the numeric categories. Python-free; backed by
// the system's ICU library (unicode_props.cpp is the only file that includes its headers).
#pragma once

#include <string>
#include <vector>

namespace zb::text {

// Full lower-case mapping of the whole UTF-8 text (root locale, Final_Sigma applied), returned as
// code points. Looks at the call's stop token between pieces of the text; a stopped call gets a
// part of the text (its caller drops it).
std::vector<char32_t> lower_full(const std::string& utf8);

bool is_white_space(char32_t c);
// Alphabetic, or general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);

// Appends the UTF-8 encoding of `c` to `out`.
void append_utf8(std::string& out, char32_t c);

}  // namespace zb::text
