// ICU-backed implementation of the Unicode text facilities.
#include "text/unicode_props.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "core/stop_token.hpp"

#include <algorithm>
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
//
// A long text goes through ICU in pieces of some 2^16 units, with a look at the call's stop token
// between them (a stopped call gets the text lower-cased so far; its caller drops it). The UTF-8 is
// cut before a byte that starts a character, so every ill-formed sequence ends where it ends in the
// whole text. The UTF-16 is cut between two characters where no capital sigma's context crosses the
// cut: the root locale's only mapping that looks at its neighbours is Final_Sigma, whose context
// is the nearest character on each side that is not case-ignorable. A text without a capital sigma
// may be cut between any two characters.
namespace {

constexpr std::size_t kCaseBlock = std::size_t{1} << 16;
constexpr std::size_t kSigmaReach = std::size_t{1} << 12;  // case-ignorables a cut looks across
constexpr char16_t kCapitalSigma = u'\u03A3';

bool is_case_ignorable(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE) != 0; }

// Whether the nearest not case-ignorable character before `at` (looking back at most
// kSigmaReach characters) is a capital sigma, or none was found within the reach.
bool sigma_reaches_back(const std::u16string& s, std::size_t at, std::size_t from) {
    std::size_t i = at;
    for (std::size_t k = 0; k < kSigmaReach && i > from; ++k) {
        UChar32 c;
        U16_PREV(s.data(), from, i, c);
        if (!is_case_ignorable(c)) return c == kCapitalSigma;
    }
    return i > from;  // not found within the reach: unsafe, unless the text's start was reached
}

bool sigma_reaches_forward(const std::u16string& s, std::size_t at) {
    std::size_t i = at;
    for (std::size_t k = 0; k < kSigmaReach && i < s.size(); ++k) {
        UChar32 c;
        U16_NEXT(s.data(), i, s.size(), c);
        if (!is_case_ignorable(c)) return c == kCapitalSigma;
    }
    return i < s.size();
}

// The end of the piece of `s` that starts at `from`: some kCaseBlock units on, where no sigma's
// context crosses, or the end of the text.
std::size_t case_cut(const std::u16string& s, std::size_t from, bool has_sigma) {
    std::size_t at = from + kCaseBlock;
    while (at < s.size()) {
        if (U16_IS_TRAIL(s[at]) && U16_IS_LEAD(s[at - 1])) ++at;  // not inside a surrogate pair
        if (at >= s.size()) break;
        if (!has_sigma || (!sigma_reaches_back(s, at, from) && !sigma_reaches_forward(s, at))) return at;
        at += kSigmaReach;
    }
    return s.size();
}

}  // namespace

std::vector<char32_t> lower_full(const std::string& utf8) {
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text of more than 2^31 - 1 bytes");
    const common::StopToken stop = common::current_stop_token();
    // UTF-16 needs at most one unit per UTF-8 byte: a piece of bytes decodes into a buffer of its
    // size, then joins the text (reserved, never filled ahead).
    std::u16string src;
    src.reserve(utf8.size());
    std::u16string piece_units;
    for (std::size_t b = 0; b < utf8.size();) {
        if (stop.stop_requested()) return {};
        std::size_t e = std::min(utf8.size(), b + kCaseBlock);
        while (e < utf8.size() && (static_cast<unsigned char>(utf8[e]) & 0xC0) == 0x80) ++e;
        piece_units.resize(e - b);
        int32_t got = 0;
        UErrorCode status = U_ZERO_ERROR;
        u_strFromUTF8WithSub(piece_units.data(), static_cast<int32_t>(piece_units.size()), &got, utf8.data() + b,
                             static_cast<int32_t>(e - b), 0xFFFD, nullptr, &status);
        if (status == U_STRING_NOT_TERMINATED_WARNING) status = U_ZERO_ERROR;
        throw_on_failure(status, "UTF-8 decoding");
        src.append(piece_units.data(), static_cast<std::size_t>(got));
        b = e;
    }
    bool has_sigma = false;
    for (std::size_t b = 0; b < src.size() && !has_sigma; b += kCaseBlock) {
        if (stop.stop_requested()) return {};
        const auto e = src.begin() + static_cast<std::ptrdiff_t>(std::min(src.size(), b + kCaseBlock));
        has_sigma = std::find(src.begin() + static_cast<std::ptrdiff_t>(b), e, kCapitalSigma) != e;
    }
    std::vector<char32_t> out;
    out.reserve(src.size());
    // Lower-casing may lengthen a piece: a first try with room for a fifth more, then the exact
    // length ICU reports.
    std::u16string low;
    for (std::size_t b = 0; b < src.size();) {
        if (stop.stop_requested()) return out;
        const std::size_t e = case_cut(src, b, has_sigma);
        const auto piece = static_cast<int32_t>(e - b);
        low.assign(static_cast<std::size_t>(piece) + static_cast<std::size_t>(piece) / 5 + 16, u'\0');
        for (int attempt = 0;; ++attempt) {
            UErrorCode status = U_ZERO_ERROR;
            const int32_t len =
                u_strToLower(low.data(), static_cast<int32_t>(low.size()), src.data() + b, piece, "", &status);
            if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
                low.assign(static_cast<std::size_t>(len), u'\0');
                continue;
            }
            if (status == U_STRING_NOT_TERMINATED_WARNING) status = U_ZERO_ERROR;
            throw_on_failure(status, "lower-casing");
            low.resize(static_cast<std::size_t>(len));
            break;
        }
        for (std::size_t i = 0; i < low.size();) {
            UChar32 c;
            U16_NEXT(low.data(), i, low.size(), c);
            out.push_back(static_cast<char32_t>(c));
        }
        b = e;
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
