// A small MessagePack writer and reader for the worker pipes. The writer always picks the
// shortest form of every header and integer, so its bytes equal what Python's
// `msgpack.packb(doc, use_bin_type=True)` gives for the same document. The reader is a cursor
// over one payload: it reads markers and values, skips whole values, and reports the error texts
// the pools log ("IO error while reading marker: ...", "invalid type: ...", "depth limit exceeded").
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/utf8.hpp"

namespace zb::pools::mp {

// ------------------------------------------------------------------------------------------
// Writer
// ------------------------------------------------------------------------------------------

class Writer {
public:
    // The mutable buffer lets free functions such as write_f32 append encodings the class lacks.
    // Bytes pushed here land right after the last value written, so they must form whole values.
    std::vector<uint8_t>& bytes() noexcept { return out_; }
    // Moves the buffer out, which leaves the writer empty.
    std::vector<uint8_t> take() noexcept { return std::move(out_); }

    // `n` counts key/value pairs, so 2 * n values must follow. Nothing checks this, and a wrong
    // count shifts the meaning of everything written later. 15 pairs give 8f, 16 give de 00 10.
    void map_header(uint32_t n) {
        if (n < 16) put(static_cast<uint8_t>(0x80 | n));
        else if (n <= 0xffff) { put(0xde); be16(static_cast<uint16_t>(n)); }
        else { put(0xdf); be32(n); }
    }
    // The caller must follow this with exactly `n` values; a nested container counts as one.
    void array_header(uint32_t n) {
        if (n < 16) put(static_cast<uint8_t>(0x90 | n));
        else if (n <= 0xffff) { put(0xdc); be16(static_cast<uint16_t>(n)); }
        else { put(0xdd); be32(n); }
    }
    // The length is in bytes, not characters, and the text is not checked for valid UTF-8. 31
    // bytes give the single header byte bf, 32 give d9 20.
    void str(std::string_view s) {
        const uint64_t k = s.size();
        if (k < 32) put(static_cast<uint8_t>(0xa0 | k));
        else if (k < 256) { put(0xd9); put(static_cast<uint8_t>(k)); }
        else if (k <= 0xffff) { put(0xda); be16(static_cast<uint16_t>(k)); }
        else { put(0xdb); be32(static_cast<uint32_t>(k)); }
        out_.insert(out_.end(), s.begin(), s.end());
    }
    // Bin has no form with the length inside the marker, so even an empty value takes two bytes,
    // c4 00.
    void bin(std::string_view s) {
        const uint64_t k = s.size();
        if (k < 256) { put(0xc4); put(static_cast<uint8_t>(k)); }
        else if (k <= 0xffff) { put(0xc5); be16(static_cast<uint16_t>(k)); }
        else { put(0xc6); be32(static_cast<uint32_t>(k)); }
        out_.insert(out_.end(), s.begin(), s.end());
    }
    // 127 is its own marker byte, 128 becomes cc 80 and 256 becomes cd 01 00.
    void uint(uint64_t v) {
        if (v < 128) put(static_cast<uint8_t>(v));
        else if (v <= 0xff) { put(0xcc); put(static_cast<uint8_t>(v)); }
        else if (v <= 0xffff) { put(0xcd); be16(static_cast<uint16_t>(v)); }
        else if (v <= 0xffffffffULL) { put(0xce); be32(static_cast<uint32_t>(v)); }
        else { put(0xcf); be64(v); }
    }
    // Non-negative values go through uint, so a number has the same bytes whichever method writes
    // it. For the rest the narrowest two's complement form is taken: -32 is e0, -33 is d0 df and
    // -129 is d1 ff 7f.
    void integer(int64_t v) {
        if (v >= 0) { uint(static_cast<uint64_t>(v)); return; }
        if (v >= -32) put(static_cast<uint8_t>(static_cast<int8_t>(v)));
        else if (v >= INT8_MIN) { put(0xd0); put(static_cast<uint8_t>(static_cast<int8_t>(v))); }
        else if (v >= INT16_MIN) { put(0xd1); be16(static_cast<uint16_t>(static_cast<int16_t>(v))); }
        else if (v >= INT32_MIN) { put(0xd2); be32(static_cast<uint32_t>(static_cast<int32_t>(v))); }
        else { put(0xd3); be64(static_cast<uint64_t>(v)); }
    }
    void f64(double v) {
        uint64_t b;
        // Copying the bits keeps NaN payloads and the sign of zero. A double takes nine bytes even
        // when it is whole, so 1.0 does not turn into an integer.
        std::memcpy(&b, &v, 8);
        put(0xcb);
        be64(b);
    }
    void nil() { put(0xc0); }
    void boolean(bool b) { put(b ? 0xc3 : 0xc2); }

private:
    void put(uint8_t b) { out_.push_back(b); }
    void be16(uint16_t v) { put(static_cast<uint8_t>(v >> 8)); put(static_cast<uint8_t>(v)); }
    // The highest byte goes first and the cast keeps the low eight bits of each shift: 0x00010000
    // is written as 00 01 00 00.
    void be32(uint32_t v) { for (int s = 24; s >= 0; s -= 8) put(static_cast<uint8_t>(v >> s)); }
    void be64(uint64_t v) { for (int s = 56; s >= 0; s -= 8) put(static_cast<uint8_t>(v >> s)); }
    std::vector<uint8_t> out_;
};

// ------------------------------------------------------------------------------------------
// Reader
// ------------------------------------------------------------------------------------------

enum class Kind { Nil, Bool, UInt, Int, F32, F64, Str, Bin, Array, Map, Ext, Reserved };

// One decoded header: scalars carry their value, containers their element count, str/bin/ext
// their byte length (the payload follows at the cursor).
struct Marker {
    Kind kind = Kind::Nil;
    uint8_t byte = 0;
    bool b = false;
    uint64_t u = 0;   // UInt value, or length/count
    int64_t i = 0;    // Int value (negative forms)
    double f = 0.0;   // F32 (widened) / F64 value
};

using common::utf8_valid;

// Formats a double the way the error texts show floating-point values ("1.0", "2.5", "NaN").
inline std::string float_text(double v) {
    // NaN and the infinities are handled first because printf spells NaN differently, and NaN
    // would not equal itself in the loop below.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    // Looks for the fewest significant digits that parse back to the same double. 2.5 fails with
    // one digit and stops at two; 17 digits are enough for any finite double, so the last try is
    // exact.
    for (int prec = 1; prec <= 17; ++prec) {
        std::snprintf(buf, sizeof buf, "%.*g", prec, v);
        if (std::strtod(buf, nullptr) == v) break;
    }
    std::string s(buf);
    // A result such as "1" looks like an integer and gets ".0"; one with a point or an exponent
    // stays as it is.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// Borrows the payload, which must outlive the reader and any view it hands out. The cursor moves
// forward over markers and data, and pos_ <= n_ holds throughout, so n_ - pos_ cannot wrap. After
// a failure the cursor may stand inside a value, so reading must stop there.
class Reader {
public:
    // Limits how deep containers may nest, and with it the recursion in skip_after.
    static constexpr int kMaxDepth = 1024;

    Reader(const uint8_t* data, std::size_t size) noexcept : p_(data), n_(size) {}

    std::size_t offset() const noexcept { return pos_; }
    const std::string& error() const noexcept { return err_; }
    // Keeps the first message, so an outer caller that also fails cannot hide the original cause.
    // Returning false lets callers write `return fail(...)`.
    bool fail(std::string msg) {
        if (err_.empty()) err_ = std::move(msg);
        return false;
    }

    // Reads one marker (and the fixed-size data of its header).
    bool marker(Marker& m) {
        if (pos_ >= n_) return fail("IO error while reading marker: failed to fill whole buffer");
        uint8_t b = p_[pos_++];
        // Clears what an earlier read left behind when the caller reuses the Marker.
        m = Marker{};
        m.byte = b;
        // The forms that carry their value or length inside the marker come first. They cover 00
        // to bf and e0 to ff, which leaves c0 to df for the switch.
        if (b <= 0x7f) { m.kind = Kind::UInt; m.u = b; return true; }
        if (b >= 0xe0) { m.kind = Kind::Int; m.i = static_cast<int8_t>(b); return true; }
        if ((b & 0xf0) == 0x80) { m.kind = Kind::Map; m.u = b & 0x0f; return true; }
        if ((b & 0xf0) == 0x90) { m.kind = Kind::Array; m.u = b & 0x0f; return true; }
        if ((b & 0xe0) == 0xa0) { m.kind = Kind::Str; m.u = b & 0x1f; return true; }
        uint64_t v = 0;
        switch (b) {
            case 0xc0: m.kind = Kind::Nil; return true;
            case 0xc1: m.kind = Kind::Reserved; return true;
            case 0xc2: case 0xc3: m.kind = Kind::Bool; m.b = b == 0xc3; return true;
            case 0xc4: case 0xc5: case 0xc6:
                m.kind = Kind::Bin;
                // The distance from the first marker of the group gives the width of the length
                // field: c4 has 1 byte, c5 has 2 and c6 has 4.
                if (!be(1u << (b - 0xc4), m.u)) return false;
                return true;
            case 0xc7: case 0xc8: case 0xc9:
                m.kind = Kind::Ext;
                // The extension's type byte is consumed and dropped. m.u stays the length of the
                // data alone, so payload() then starts at the data.
                if (!be(1u << (b - 0xc7), m.u) || !be(1, v)) return false;
                return true;
            case 0xca: {
                if (!be(4, v)) return false;
                uint32_t w = static_cast<uint32_t>(v);
                float f;
                std::memcpy(&f, &w, 4);
                m.kind = Kind::F32;
                m.f = static_cast<double>(f);
                return true;
            }
            case 0xcb: {
                if (!be(8, v)) return false;
                std::memcpy(&m.f, &v, 8);
                m.kind = Kind::F64;
                return true;
            }
            case 0xcc: case 0xcd: case 0xce: case 0xcf:
                m.kind = Kind::UInt;
                return be(1u << (b - 0xcc), m.u);
            case 0xd0: case 0xd1: case 0xd2: case 0xd3: {
                unsigned w = 1u << (b - 0xd0);
                if (!be(w, v)) return false;
                m.i = sign_extend(v, w);
                // A signed form may hold a non-negative number. It is reported as UInt, so
                // Kind::Int always means a negative value: d0 05 gives UInt 5, d0 fb gives Int -5.
                if (m.i >= 0) { m.kind = Kind::UInt; m.u = static_cast<uint64_t>(m.i); }
                else m.kind = Kind::Int;
                return true;
            }
            case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8:
                m.kind = Kind::Ext;
                // The fixed-size extensions double from marker to marker: d4 holds 1 byte, d5
                // holds 2 and d8 holds 16. The type byte still has to be consumed.
                m.u = 1u << (b - 0xd4);
                return be(1, v);
            case 0xd9: case 0xda: case 0xdb:
                m.kind = Kind::Str;
                return be(1u << (b - 0xd9), m.u);
            case 0xdc: case 0xdd:
                m.kind = Kind::Array;
                return be(b == 0xdc ? 2 : 4, m.u);
            case 0xde: case 0xdf:
                m.kind = Kind::Map;
                return be(b == 0xde ? 2 : 4, m.u);
        }
        // No byte gets here, since the tests above and the cases cover all 256 values.
        return fail("invalid marker");
    }

    // The payload bytes of a str, bin or ext marker.
    bool payload(const Marker& m, std::string_view& out) {
        // Must be called straight after marker(), while the cursor is at the first data byte.
        // Comparing with the bytes left avoids the overflow that pos_ + m.u could have.
        if (m.u > n_ - pos_) return fail("IO error while reading data: unexpected end of file");
        // This is a view into the input, not a copy.
        out = std::string_view(reinterpret_cast<const char*>(p_ + pos_), static_cast<std::size_t>(m.u));
        pos_ += static_cast<std::size_t>(m.u);
        return true;
    }

    // Skips the value whose marker was just read; `depth` is the nesting level of that value.
    bool skip_after(const Marker& m, int depth) {
        std::string_view sv;
        switch (m.kind) {
            case Kind::Str: case Kind::Bin: case Kind::Ext: return payload(m, sv);
            case Kind::Array: case Kind::Map: {
                // Levels count from the caller's `depth`: a container at level 1023 is still read,
                // and one at 1024 is refused even when empty.
                if (depth >= kMaxDepth) return fail("depth limit exceeded");
                // A map holds a key and a value per entry. The count has at most 32 bits, so
                // doubling it fits in 64.
                uint64_t items = m.kind == Kind::Map ? m.u * 2 : m.u;
                // An inflated count cannot make this run long, because each item needs at least
                // its marker byte and the loop ends when the payload does.
                for (uint64_t k = 0; k < items; ++k) {
                    Marker c;
                    if (!marker(c) || !skip_after(c, depth + 1)) return false;
                }
                return true;
            }
            // For scalars, marker() has already consumed the value.
            default: return true;
        }
    }

    // "integer `5`", "string \"abc\"", "map", ... : how error texts describe an unexpected value.
    std::string describe(const Marker& m) {
        switch (m.kind) {
            case Kind::Nil: return "unit value";
            case Kind::Bool: return std::string("boolean `") + (m.b ? "true" : "false") + "`";
            case Kind::UInt: return "integer `" + std::to_string(m.u) + "`";
            case Kind::Int: return "integer `" + std::to_string(m.i) + "`";
            case Kind::F32: case Kind::F64: return "floating point `" + float_text(m.f) + "`";
            case Kind::Str: {
                std::size_t save = pos_;
                std::string_view sv;
                std::string d = "string";
                // Only looks at the text and leaves the cursor before it. Cut-off or non-UTF-8
                // text is described as plain "string", so building a message does not raise a
                // second error.
                if (m.u <= n_ - pos_) {
                    sv = std::string_view(reinterpret_cast<const char*>(p_ + pos_), static_cast<std::size_t>(m.u));
                    if (utf8_valid(sv)) d = "string \"" + std::string(sv) + "\"";
                }
                pos_ = save;
                return d;
            }
            case Kind::Bin: return "byte array";
            case Kind::Array: return "sequence";
            case Kind::Map: return "map";
            case Kind::Ext: return "newtype struct";
            default: return "reserved marker";
        }
    }

    // Scalars with the pools' acceptance rules.
    bool read_i64(int64_t& out) {
        Marker m;
        if (!marker(m)) return false;
        if (m.kind == Kind::Int) { out = m.i; return true; }
        if (m.kind == Kind::UInt) {
            // Compared while still unsigned: 9223372036854775808 would turn negative in the cast
            // below.
            if (m.u > static_cast<uint64_t>(INT64_MAX))
                return fail("invalid value: integer `" + std::to_string(m.u) + "`, expected i64");
            out = static_cast<int64_t>(m.u);
            return true;
        }
        // Floats are refused even when whole, so 5.0 fails here although read_f64 accepts the
        // integer 5.
        return fail("invalid type: " + describe(m) + ", expected i64");
    }
    bool read_text(std::string& out) {
        Marker m;
        if (!marker(m)) return false;
        // Bin is accepted as text too, provided its bytes are valid UTF-8.
        if (m.kind != Kind::Str && m.kind != Kind::Bin)
            return fail("invalid type: " + describe(m) + ", expected a string");
        std::string_view sv;
        if (!payload(m, sv)) return false;
        if (!utf8_valid(sv))
            return fail(m.kind == Kind::Str ? "invalid value: string with invalid UTF-8, expected a string"
                                            : "invalid value: byte array, expected a string");
        // Assigned only after all checks, so `out` keeps its old value on failure.
        out.assign(sv);
        return true;
    }
    bool read_f64(double& out) {
        Marker m;
        if (!marker(m)) return false;
        switch (m.kind) {
            case Kind::F64: case Kind::F32: out = m.f; return true;
            // Integers are converted, and beyond 2^53 they may be rounded to the nearest double.
            case Kind::UInt: out = static_cast<double>(m.u); return true;
            case Kind::Int: out = static_cast<double>(m.i); return true;
            default: return fail("invalid type: " + describe(m) + ", expected f64");
        }
    }
    bool read_f64_array(std::vector<double>& out, int depth) {
        Marker m;
        if (!marker(m)) return false;
        if (m.kind != Kind::Array) return fail("invalid type: " + describe(m) + ", expected a sequence");
        // `depth` is the level of this array itself, as in skip_after.
        if (depth >= kMaxDepth) return fail("depth limit exceeded");
        out.clear();
        // Every element takes at least one byte: a count beyond the bytes left cannot be real.
        if (m.u > n_ - pos_) return fail("IO error while reading marker: failed to fill whole buffer");
        // The check above bounds this allocation by the payload's size. Without it, the five bytes
        // dd ff ff ff ff would ask for room for 4294967295 doubles.
        out.reserve(static_cast<std::size_t>(m.u));
        for (uint64_t k = 0; k < m.u; ++k) {
            double v;
            // On a bad element `out` is left with the values read so far.
            if (!read_f64(v)) return false;
            out.push_back(v);
        }
        return true;
    }

private:
    bool be(unsigned width, uint64_t& v) {
        // A short read leaves the cursor where it was, just after the marker.
        if (width > n_ - pos_) return fail("IO error while reading data: failed to fill whole buffer");
        v = 0;
        // Folds in the bytes highest first: 01 00 gives 0x01, then 0x0100 = 256.
        for (unsigned k = 0; k < width; ++k) v = (v << 8) | p_[pos_ + k];
        pos_ += width;
        return true;
    }
    static int64_t sign_extend(uint64_t v, unsigned width) {
        switch (width) {
            // Narrowing to the field's own width first makes its top bit the sign. fb in one byte
            // becomes -5, where the plain 64-bit value would be 251.
            case 1: return static_cast<int8_t>(static_cast<uint8_t>(v));
            case 2: return static_cast<int16_t>(static_cast<uint16_t>(v));
            case 4: return static_cast<int32_t>(static_cast<uint32_t>(v));
            default: return static_cast<int64_t>(v);
        }
    }

    const uint8_t* p_;
    std::size_t n_;
    std::size_t pos_ = 0;
    std::string err_;
};

// Reads a record given as a map keyed by field name (str, bin, or unsigned integer position) or
// as an array of its fields in order. `field(i)` reads field i's value at the cursor and returns
// false with the reader's error set on failure. `name` is the record's type name in error texts.
// A field whose `optional` entry is true may be left out of a map (the array form always holds
// every field); `optional` may be shorter than `fields` (the rest are required).
template <class F>
bool read_record_with_optional(Reader& r, const char* name, const std::vector<const char*>& fields,
                               const std::vector<bool>& optional, int depth, F&& field) {
    Marker m;
    if (!r.marker(m)) return false;
    const std::size_t nf = fields.size();
    if (m.kind == Kind::Array) {
        if (depth >= Reader::kMaxDepth) return r.fail("depth limit exceeded");
        // A short array fails before any field is read, and `optional` plays no part here.
        if (m.u < nf)
            return r.fail("invalid length " + std::to_string(m.u) + ", expected struct " + name + " with " +
                          std::to_string(nf) + (nf == 1 ? " element" : " elements"));
        for (std::size_t k = 0; k < nf; ++k)
            if (!field(k)) return false;
        // Extra elements are reported only after the known fields were read, so an error inside a
        // field takes precedence.
        if (m.u > nf) return r.fail("array had incorrect length, expected " + std::to_string(nf));
        return true;
    }
    if (m.kind != Kind::Map) return r.fail("invalid type: " + r.describe(m) + ", expected struct " + name);
    if (depth >= Reader::kMaxDepth) return r.fail("depth limit exceeded");
    std::vector<bool> seen(nf, false);
    for (uint64_t e = 0; e < m.u; ++e) {
        Marker k;
        if (!r.marker(k)) return false;
        std::optional<std::size_t> idx;
        if (k.kind == Kind::Str || k.kind == Kind::Bin) {
            std::string_view key;
            if (!r.payload(k, key)) return false;
            for (std::size_t f = 0; f < nf; ++f)
                if (key == fields[f]) idx = f;
        } else if (k.kind == Kind::UInt) {
            // A position past the last field leaves idx empty, and so does a negative key, which
            // matches no branch. Both are treated as unknown fields rather than as errors.
            if (k.u < nf) idx = static_cast<std::size_t>(k.u);
        } else if (k.kind != Kind::Int) {
            return r.fail("invalid type: " + r.describe(k) + ", expected field identifier");
        }
        // An unknown field's value is skipped whole, nested containers included; otherwise the
        // next round would take part of it for a key.
        if (!idx) {
            Marker v;
            if (!r.marker(v) || !r.skip_after(v, depth + 1)) return false;
            continue;
        }
        // Checked by index, so a field given once by name and once by position is also a
        // duplicate. Unknown keys may repeat.
        if (seen[*idx]) return r.fail(std::string("duplicate field `") + fields[*idx] + "`");
        seen[*idx] = true;
        // The callback must consume exactly one value, or the following key is read from the wrong
        // place.
        if (!field(*idx)) return false;
    }
    // Reports the first missing field in declaration order, whatever order the map used. The size
    // test lets `optional` be shorter than `fields`.
    for (std::size_t f = 0; f < nf; ++f)
        if (!seen[f] && !(f < optional.size() && optional[f]))
            return r.fail(std::string("missing field `") + fields[f] + "`");
    return true;
}

// The same with every field required.
template <class F>
bool read_record(Reader& r, const char* name, const std::vector<const char*>& fields, int depth, F&& field) {
    // An empty list makes every field required.
    static const std::vector<bool> none;
    return read_record_with_optional(r, name, fields, none, depth, std::forward<F>(field));
}

}  // namespace zb::pools::mp
