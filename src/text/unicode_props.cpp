// ICU-backed implementation of the Unicode text facilities.
#include "text/unicode_props.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <climits>
#include <new>
#include <stdexcept>

namespace zb::text {

namespace {

// An ICU call's failure as the C++ exception the call layer turns into a Python error: a failed
// allocation is std::bad_alloc (MemoryError naming the function), anything else a runtime_error.
void throw_on_failure(UErrorCode status, const char* what) {
    if (U_SUCCESS(status)) return;
    if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
    throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

}  // namespace

// Through ICU's C functions, whose every failure is reported in a status: the C++ string class
// turns a failed allocation into an empty ("bogus") string, and the root locale object it needs
// is a null reference once ICU could not allocate its locale cache, for the rest of the process.
// The root locale's id "" gives the same mapping (full case mapping, Final_Sigma applied).
std::vector<char32_t> lower_full(const std::string& utf8) {
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text of more than 2^31 - 1 bytes");
    const auto n = static_cast<int32_t>(utf8.size());
    // UTF-16 needs at most one unit per UTF-8 byte.
    std::u16string src(utf8.size(), u'\0');
    int32_t src_len = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(src.data(), n, &src_len, utf8.data(), n, 0xFFFD, nullptr, &status);
    throw_on_failure(status, "UTF-8 decoding");
    // Lower-casing may lengthen the text: a first try with room for a fifth more, then the exact
    // length ICU reports.
    std::u16string low(static_cast<std::size_t>(src_len) + static_cast<std::size_t>(src_len) / 5 + 16, u'\0');
    for (int attempt = 0;; ++attempt) {
        status = U_ZERO_ERROR;
        const int32_t len =
            u_strToLower(low.data(), static_cast<int32_t>(low.size()), src.data(), src_len, "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            low.assign(static_cast<std::size_t>(len), u'\0');
            continue;
        }
        if (status == U_STRING_NOT_TERMINATED_WARNING) status = U_ZERO_ERROR;
        throw_on_failure(status, "lower-casing");
        low.resize(static_cast<std::size_t>(len));
        break;
    }
    std::u16string().swap(src);
    std::vector<char32_t> out;
    out.reserve(low.size());
    for (std::size_t i = 0; i < low.size();) {
        UChar32 c;
        U16_NEXT(low.data(), i, low.size(), c);
        out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0; }

bool is_alphanumeric(char32_t c) {
    UChar32 u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
    int8_t t = u_charType(u);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace zb::text
