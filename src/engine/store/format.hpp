// Backup result file: header, the version-2 record codec, code hash, checksum, the legacy list
// codec, code text decoding and the decimal grammar of the code column. Python-free.
#pragma once

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.hpp"

namespace zb::backup {

inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::size_t kRecordBase = 68;     // record size without factors
inline constexpr std::size_t kCodeBytes = 32;
inline constexpr std::size_t kFixedRecordSize = 2116;
inline constexpr std::size_t kFixedSlots = 256;
inline constexpr char kMagic[8] = {'Z', 'M', 'B', 'A', 'C', 'K', 'U', 'P'};

struct TaskResult {
    int64_t date = 0;
    std::string code;
    int64_t timestamp = 0;
    std::vector<double> facs;
};

struct BackupRecordV2 {
    std::vector<double> factors;
    int64_t date = 0;
    uint64_t code_hash = 0;
    int64_t timestamp = 0;
    uint8_t code_bytes[kCodeBytes] = {};
    uint32_t factor_count = 0;
    uint32_t code_len = 0;
    uint32_t checksum = 0;
};

// ---- little-endian field access (unaligned) -------------------------------------------------
// One unaligned load or store each; swapped on a big-endian host.
inline uint32_t rd_u32(const uint8_t* p) noexcept {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}
inline uint64_t rd_u64(const uint8_t* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}
inline int64_t rd_i64(const uint8_t* p) noexcept { return static_cast<int64_t>(rd_u64(p)); }
inline double rd_f64(const uint8_t* p) noexcept {
    uint64_t b = rd_u64(p);
    double d;
    std::memcpy(&d, &b, 8);
    return d;
}
inline void wr_u32(uint8_t* p, uint32_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}
inline void wr_u64(uint8_t* p, uint64_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}
inline uint64_t f64_bits(double d) noexcept {
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}

// Record size for nf factors; false when it does not fit the header's 32-bit field.
inline bool record_size_for(uint64_t nf, uint64_t& rs) noexcept {
    if (nf > (uint64_t(UINT32_MAX) - kRecordBase) / 8) return false;
    rs = kRecordBase + 8 * nf;
    return true;
}

// 64 + count * rs without wrap-around; false on overflow.
inline bool required_size(uint64_t count, uint64_t rs, uint64_t& out) noexcept {
    uint64_t body;
    if (__builtin_mul_overflow(count, rs, &body)) return false;
    return !__builtin_add_overflow(body, uint64_t(kHeaderSize), &out);
}

struct Header {
    bool magic = false;
    uint32_t version = 0;
    uint64_t count = 0;
    uint32_t record_size = 0;
    uint32_t factor_count = 0;
};
inline Header parse_header(const uint8_t* p) noexcept {
    Header h;
    h.magic = std::memcmp(p, kMagic, 8) == 0;
    h.version = rd_u32(p + 8);
    h.count = rd_u64(p + 12);
    h.record_size = rd_u32(p + 20);
    h.factor_count = rd_u32(p + 24);
    return h;
}
inline void write_header(uint8_t* p, uint64_t count, uint32_t rs, uint32_t nf) noexcept {
    std::memset(p, 0, kHeaderSize);
    std::memcpy(p, kMagic, 8);
    wr_u32(p + 8, 2);
    wr_u64(p + 12, count);
    wr_u32(p + 20, rs);
    wr_u32(p + 24, nf);
}

// ---- code hash and checksum -----------------------------------------------------------------
inline uint64_t code_hash(std::string_view code) noexcept {
    uint64_t h = 0;
    for (unsigned char b : code) h = h * 31u + b;
    return h;
}

// The record checksum: the 32-bit wrapping sum of the low and high halves of date, code hash and
// every factor's bits, plus the low half of the timestamp, the factor count and the code length.
inline uint32_t checksum_of(int64_t date, uint64_t hash, int64_t timestamp, uint32_t factor_count,
                            uint32_t code_len, const double* facs, std::size_t n) noexcept {
    uint32_t s = 0;
    auto add64 = [&s](uint64_t v) { s += uint32_t(v); s += uint32_t(v >> 32); };
    add64(static_cast<uint64_t>(date));
    add64(hash);
    s += uint32_t(static_cast<uint64_t>(timestamp));
    s += factor_count;
    s += code_len;
    for (std::size_t i = 0; i < n; ++i) add64(f64_bits(facs[i]));
    return s;
}

inline uint32_t record_checksum(const BackupRecordV2& r) noexcept {
    return checksum_of(r.date, r.code_hash, r.timestamp, r.factor_count, r.code_len, r.factors.data(),
                       r.factors.size());
}

inline BackupRecordV2 backup_record_from_task_result(const TaskResult& t) {
    BackupRecordV2 r;
    r.date = t.date;
    r.code_hash = code_hash(t.code);
    r.timestamp = t.timestamp;
    r.factors = t.facs;
    std::size_t n = t.code.size() < kCodeBytes ? t.code.size() : kCodeBytes;
    std::memcpy(r.code_bytes, t.code.data(), n);
    r.code_len = static_cast<uint32_t>(n);
    r.factor_count = static_cast<uint32_t>(t.facs.size());
    r.checksum = record_checksum(r);
    return r;
}

inline std::size_t encoded_size(const BackupRecordV2& r) noexcept { return kRecordBase + 8 * r.factors.size(); }

// Writes the stored form into `out` (encoded_size(r) bytes).
inline void encode_record_into(const BackupRecordV2& r, uint8_t* out) noexcept {
    wr_u64(out, static_cast<uint64_t>(r.date));
    wr_u64(out + 8, r.code_hash);
    wr_u64(out + 16, static_cast<uint64_t>(r.timestamp));
    wr_u32(out + 24, r.factor_count);
    wr_u32(out + 28, r.code_len);
    std::memcpy(out + 32, r.code_bytes, kCodeBytes);
    uint8_t* f = out + 64;
    for (double v : r.factors) {
        wr_u64(f, f64_bits(v));
        f += 8;
    }
    wr_u32(f, r.checksum);
}

// The bytes of the stored form of `t` around its factor values: the 64 before them into `head`
// and the 4 of the checksum after them into `tail`. On a little-endian host the values between
// are their bytes in memory, so a large record can be written from them without a copy.
inline void encode_task_result_ends(const TaskResult& t, uint8_t* head, uint8_t* tail) noexcept {
    const std::size_t n = t.code.size() < kCodeBytes ? t.code.size() : kCodeBytes;
    const uint64_t hash = code_hash(t.code);
    const uint32_t nf = static_cast<uint32_t>(t.facs.size()), clen = static_cast<uint32_t>(n);
    wr_u64(head, static_cast<uint64_t>(t.date));
    wr_u64(head + 8, hash);
    wr_u64(head + 16, static_cast<uint64_t>(t.timestamp));
    wr_u32(head + 24, nf);
    wr_u32(head + 28, clen);
    std::memset(head + 32, 0, kCodeBytes);
    std::memcpy(head + 32, t.code.data(), n);
    wr_u32(tail, checksum_of(t.date, hash, t.timestamp, nf, clen, t.facs.data(), t.facs.size()));
}

// The stored form of `t` straight into `out` (kRecordBase + 8 × t.facs.size() bytes): the bytes of
// encode_record_into(backup_record_from_task_result(t)) without building the record.
inline void encode_task_result_into(const TaskResult& t, uint8_t* out) noexcept {
    encode_task_result_ends(t, out, out + 64 + 8 * t.facs.size());
    std::memcpy(out + 64, t.facs.data(), 8 * t.facs.size());
    if constexpr (std::endian::native == std::endian::big)
        for (std::size_t i = 0; i < t.facs.size(); ++i) wr_u64(out + 64 + 8 * i, f64_bits(t.facs[i]));
}

inline std::vector<uint8_t> backup_record_to_bytes(const BackupRecordV2& r) {
    std::vector<uint8_t> out(encoded_size(r));
    encode_record_into(r, out.data());
    return out;
}

// Decodes one stored record with the header's factor count; nullopt is "Insufficient bytes for record".
inline constexpr const char* kInsufficientBytes = "Insufficient bytes for record";
inline std::optional<BackupRecordV2> backup_record_from_bytes(const uint8_t* p, std::size_t len, uint32_t nf) {
    if (len < kRecordBase || (len - kRecordBase) / 8 < nf) return std::nullopt;
    BackupRecordV2 r;
    r.date = rd_i64(p);
    r.code_hash = rd_u64(p + 8);
    r.timestamp = rd_i64(p + 16);
    r.factor_count = rd_u32(p + 24);
    r.code_len = rd_u32(p + 28);
    std::memcpy(r.code_bytes, p + 32, kCodeBytes);
    r.factors.resize(nf);
    for (uint32_t i = 0; i < nf; ++i) r.factors[i] = rd_f64(p + 64 + 8 * std::size_t(i));
    r.checksum = rd_u32(p + 64 + 8 * std::size_t(nf));
    return r;
}

// UTF-8 helpers (src/core/utf8.hpp) under the names the store uses.
using common::append_utf8;
using common::utf8_decode_lossy;
using common::utf8_lead;
using common::utf8_valid;

inline std::size_t count_code_points(const uint8_t* s, std::size_t n) {
    std::size_t k = 0;
    utf8_decode_lossy(s, n, [&k](uint32_t) { ++k; });
    return k;
}

// The stored code text of a record: min(code length, 32) bytes, invalid UTF-8 replaced.
inline std::string stored_code_text(const uint8_t* code_bytes, uint32_t code_len) {
    std::size_t n = code_len < kCodeBytes ? code_len : kCodeBytes;
    if (utf8_valid(code_bytes, n)) return std::string(reinterpret_cast<const char*>(code_bytes), n);
    std::string out;
    out.reserve(n + 8);
    utf8_decode_lossy(code_bytes, n, [&out](uint32_t cp) { append_utf8(out, cp); });
    return out;
}

// ---- the code column: decimal grammar ---------------------------------------------------------
// [+-]? ( digits [. digits*]? | . digits ) ([eE] [+-]? digits)?  or  [+-]? (inf | infinity | nan)
// in any letter case; nothing else (no blanks, no underscores, no hexadecimal).
inline bool parse_code_number(std::string_view s, double& out) {
    std::size_t i = 0, n = s.size();
    if (n == 0) return false;
    bool neg = false;
    if (s[i] == '+' || s[i] == '-') {
        neg = s[i] == '-';
        ++i;
    }
    auto rest_is = [&](const char* word) {
        std::size_t m = std::strlen(word);
        if (n - i != m) return false;
        for (std::size_t k = 0; k < m; ++k) {
            char c = s[i + k];
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            if (c != word[k]) return false;
        }
        return true;
    };
    if (rest_is("inf") || rest_is("infinity")) {
        out = neg ? -INFINITY : INFINITY;
        return true;
    }
    if (rest_is("nan")) {
        out = neg ? -std::nan("") : std::nan("");
        return true;
    }
    auto digit = [&](std::size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
    std::size_t int_digits = 0, frac_digits = 0;
    while (digit(i)) { ++i; ++int_digits; }
    if (i < n && s[i] == '.') {
        ++i;
        while (digit(i)) { ++i; ++frac_digits; }
    }
    if (int_digits + frac_digits == 0) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (digit(i)) { ++i; ++exp_digits; }
        if (exp_digits == 0) return false;
    }
    if (i != n) return false;
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    std::string buf(s);
    out = strtod_l(buf.c_str(), nullptr, c_locale);
    return true;
}

// ---- legacy serialised lists ------------------------------------------------------------------
// Decodes the list at the start of [p, p + n). Returns false on a short or non-UTF-8 list; on
// success `used` is the list's encoded size and `items` holds its items.
inline bool decode_task_result_list(const uint8_t* p, std::size_t n, std::vector<TaskResult>& items,
                                    std::size_t& used) {
    items.clear();
    if (n < 8) return false;
    uint64_t count = rd_u64(p);
    std::size_t pos = 8;
    // Each item takes at least 32 bytes: never reserve beyond what the bytes can hold.
    uint64_t cap = (n - 8) / 32;
    items.reserve(static_cast<std::size_t>(count < cap ? count : cap));
    for (uint64_t k = 0; k < count; ++k) {
        if (n - pos < 16) return false;
        TaskResult t;
        t.date = rd_i64(p + pos);
        uint64_t clen = rd_u64(p + pos + 8);
        pos += 16;
        if (clen > n - pos) return false;
        if (!utf8_valid(p + pos, static_cast<std::size_t>(clen))) return false;
        t.code.assign(reinterpret_cast<const char*>(p + pos), static_cast<std::size_t>(clen));
        pos += static_cast<std::size_t>(clen);
        if (n - pos < 16) return false;
        t.timestamp = rd_i64(p + pos);
        uint64_t m = rd_u64(p + pos + 8);
        pos += 16;
        if (m > (n - pos) / 8) return false;
        t.facs.resize(static_cast<std::size_t>(m));
        for (uint64_t j = 0; j < m; ++j) t.facs[j] = rd_f64(p + pos + 8 * j);
        pos += static_cast<std::size_t>(8 * m);
        items.push_back(std::move(t));
    }
    used = pos;
    return true;
}

}  // namespace zb::backup
