// Stored form of the candidate stage's per-source result: the encoder (maps keyed by field name,
// shortest headers and integers, float 64 metrics, float 32 IC values), the strict decoder, and
// the result file's write through a temporary file and a rename and its read.
#include "factor/pipeline/task_result.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "io/msgpack/msgpack.hpp"
#include "io/msgpack/msgpack_f32.hpp"

namespace zb::redo_r4 {

namespace mp = zb::pools::mp;

// The stored floats are raw IEEE 754 bits, and the decoder copies four such bytes straight into a
// float, so a platform with another layout must not compile this.
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

namespace {

// ------------------------------------------------------------------------------------------
// Encoder
// ------------------------------------------------------------------------------------------

constexpr uint64_t kMaxHeaderCount = 0xffffffffULL;  // str 32 / array 32 hold at most this

// Thrown by the two header helpers below and caught in encode_tail_task_result, which turns `what`
// into its error text, so the nested put functions need no return codes.
struct TooLarge {
    std::string what;
};

// Guards record strings of arbitrary length; the field names are short literals and go to the
// writer directly.
void put_str(mp::Writer& w, const std::string& s) {
    if (s.size() > kMaxHeaderCount) throw TooLarge{"字符串长度超出 MessagePack 上限"};
    w.str(s);
}
// The check has to come before the cast: a count of 4294967296 would narrow to 0, and the elements
// written after the header would then be read as unrelated values.
void put_array_header(mp::Writer& w, std::size_t n) {
    if (n > kMaxHeaderCount) throw TooLarge{"列表长度超出 MessagePack 上限"};
    w.array_header(static_cast<uint32_t>(n));
}

// The header count, the key positions and the case numbers in Decoder::row all follow
// kSummaryRowFields. A new field has to be added in all of them, and `seen` in Decoder::record and
// kMinRowBytes have to grow with it.
void put_row(mp::Writer& w, const SummaryRowRecord& r) {
    const char* const* k = kSummaryRowFields;
    w.map_header(14);
    w.str(k[0]); put_str(w, r.factor_name);
    w.str(k[1]); put_str(w, r.stage);
    w.str(k[2]); w.integer(r.gap);
    w.str(k[3]); put_str(w, r.source_factor);
    w.str(k[4]); w.f64(r.IC_mean);
    w.str(k[5]); w.f64(r.IR);
    w.str(k[6]); w.f64(r.annualized_return);
    w.str(k[7]); w.f64(r.sharpe_ratio);
    w.str(k[8]); w.f64(r.max_drawdown);
    w.str(k[9]); w.integer(r.date_size);
    w.str(k[10]); w.f64(r.ratio_mean);
    w.str(k[11]); w.f64(r.hedge_annualized_return);
    w.str(k[12]); w.f64(r.hedge_annualized_sharpe_ratio);
    w.str(k[13]); w.f64(r.hedge_max_drawdown);
}

// Dates and values carry separate counts, and neither this function nor the decoder compares them;
// equal lengths are up to whoever fills the record.
void put_ic(mp::Writer& w, const IcRecord& r) {
    w.map_header(3);
    w.str(kIcRecordFields[0]);
    put_str(w, r.factor_name);
    w.str(kIcRecordFields[1]);
    put_array_header(w, r.dates.size());
    for (int32_t d : r.dates) w.integer(d);
    w.str(kIcRecordFields[2]);
    put_array_header(w, r.values.size());
    for (float v : r.values) mp::write_f32(w, v);
}

// An empty list still writes its key and a zero-length array, because the decoder rejects a result
// map in which one of the list fields is absent.
void put_rows(mp::Writer& w, const char* key, const std::vector<SummaryRowRecord>& rows) {
    w.str(key);
    put_array_header(w, rows.size());
    for (const auto& r : rows) put_row(w, r);
}
void put_ics(mp::Writer& w, const char* key, const std::vector<IcRecord>& ics) {
    w.str(key);
    put_array_header(w, ics.size());
    for (const auto& r : ics) put_ic(w, r);
}

// ------------------------------------------------------------------------------------------
// Decoder
// ------------------------------------------------------------------------------------------

// Smallest stored size of one element, so that a count read from the input never reserves more
// than the remaining bytes could hold.
constexpr std::size_t kMinRowBytes = 15;  // array form: header and 14 one-byte values
// Array form again: one byte each for the record header, an empty name and two empty arrays. The
// map form is longer, since it also stores the keys.
constexpr std::size_t kMinIcBytes = 4;

// Decodes by descent: result, rows or ics, list, row or ic, then the scalar readers, all advancing
// the one reader. Each step returns false on failure and its callers stop at once. The input is
// referenced, not copied, so it must outlive the decoder; the first error is never cleared, so use
// a new decoder for each input.
class Decoder {
public:
    Decoder(const uint8_t* data, std::size_t size) : p_(data), n_(size), r_(data, size) {}

    // The reference points into this decoder, so the caller has to copy the text before the
    // decoder goes away.
    const std::string& error() const { return err_.empty() ? r_.error() : err_; }

    // `f` is a position in kTailTaskResultFields, whichever form or key order the input uses; the
    // default case is position 9.
    bool result(TailTaskResult& out) {
        return record(kTailTaskResultFields, 10, false, [&](std::size_t f) {
            switch (f) {
                case 0: return string(out.source_factor);
                case 1: return rows(out.raw_summary_gap1);
                case 2: return rows(out.raw_summary_gap5);
                case 3: return rows(out.neu_summary_gap1);
                case 4: return rows(out.neu_summary_gap5);
                case 5: return ics(out.raw_ic_gap1);
                case 6: return ics(out.raw_ic_gap5);
                case 7: return ics(out.neu_ic_gap1);
                case 8: return ics(out.neu_ic_gap5);
                default: return u64(out.derived_factor_count);
            }
        });
    }

private:
    // Keeps the earliest cause: a message already set here or in the reader is not replaced. It
    // returns false so that callers can write `return fail(...)`.
    bool fail(std::string msg) {
        if (err_.empty() && r_.error().empty()) err_ = std::move(msg);
        return false;
    }
    std::size_t remaining() const { return n_ - r_.offset(); }

    bool marker(mp::Marker& m) { return r_.marker(m); }

    // A record as a map keyed by field name (any order, unknown keys skipped, no repeats, all
    // fields present except `dates` of an IC record) or as an array of exactly `nf` fields.
    template <class F>
    bool record(const char* const* fields, std::size_t nf, bool dates_optional, F&& field) {
        mp::Marker m;
        if (!marker(m)) return false;
        if (m.kind == mp::Kind::Array) {
            // Without keys, position alone identifies a field, so the count must match exactly;
            // the exemption for `dates` does not apply to this form.
            if (m.u != nf)
                return fail("array of " + std::to_string(m.u) + " elements, expected " + std::to_string(nf));
            for (std::size_t k = 0; k < nf; ++k)
                if (!field(k)) return false;
            return true;
        }
        if (m.kind != mp::Kind::Map) return fail("expected a record (map or array)");
        // Sized for the largest field table, the 14 summary columns; a record type with more
        // fields needs a larger array here.
        bool seen[14] = {};
        for (uint64_t e = 0; e < m.u; ++e) {
            mp::Marker k;
            if (!marker(k)) return false;
            if (k.kind != mp::Kind::Str) return fail("record key is not a string");
            std::string_view key;
            if (!r_.payload(k, key)) return false;
            if (!mp::utf8_valid(key)) return fail("record key is not valid UTF-8");
            // `nf` is one past the last valid position and marks a key that matched nothing.
            std::size_t idx = nf;
            for (std::size_t f = 0; f < nf; ++f)
                if (key == fields[f]) idx = f;
            if (idx == nf) {
                // The value of an unknown key has to be consumed as well, or the loop would take
                // it for the next key.
                if (!skip()) return false;
                continue;
            }
            // Checked before decoding, since a second value would otherwise silently overwrite the
            // first.
            if (seen[idx]) return fail(std::string("duplicate field `") + fields[idx] + "`");
            seen[idx] = true;
            if (!field(idx)) return false;
        }
        for (std::size_t f = 0; f < nf; ++f) {
            if (seen[f]) continue;
            // Position 1 is `dates` in kIcRecordFields; of the callers, ic() alone passes
            // dates_optional as true.
            if (dates_optional && f == 1) continue;
            return fail(std::string("missing field `") + fields[f] + "`");
        }
        return true;
    }

    // Skips one complete value of any type and nesting, without recursion.
    bool skip() {
        // Counts the values still to be read. For [1, [2, 3]] it goes from 1 to 2 at the outer
        // array, 1 after the number 1, 2 at the inner array, then 1 and 0.
        uint64_t pending = 1;
        while (pending > 0) {
            mp::Marker m;
            if (!marker(m)) return false;
            --pending;
            std::string_view sv;
            switch (m.kind) {
                case mp::Kind::Str: case mp::Kind::Bin: case mp::Kind::Ext:
                    // The marker covers just the header of these kinds; reading the payload moves
                    // past their bytes, and `sv` itself is not used.
                    if (!r_.payload(m, sv)) return false;
                    break;
                case mp::Kind::Array: pending += m.u; break;
                // Each entry is a key and a value, both of which can be nested.
                case mp::Kind::Map: pending += 2 * m.u; break;
                case mp::Kind::Reserved: return fail("reserved marker c1");
                default: break;
            }
            // Every pending value takes at least one more byte.
            if (pending > remaining()) return fail("data ends inside a value");
        }
        return true;
    }

    bool string(std::string& out) {
        mp::Marker m;
        if (!marker(m)) return false;
        if (m.kind != mp::Kind::Str) return fail("expected a string");
        std::string_view sv;
        if (!r_.payload(m, sv)) return false;
        if (!mp::utf8_valid(sv)) return fail("string is not valid UTF-8");
        // Copies the text, so the decoded record does not depend on the input buffer.
        out.assign(sv);
        return true;
    }

    // Floating-point input is refused even when it holds a whole number, so 5.0 is not accepted
    // for `gap`.
    bool i32(int32_t& out) {
        mp::Marker m;
        if (!marker(m)) return false;
        if (m.kind == mp::Kind::UInt) {
            // Tested before narrowing: 2147483647 is accepted, while 2147483648 would not fit.
            if (m.u > static_cast<uint64_t>(INT32_MAX)) return fail("integer out of range for i32");
            out = static_cast<int32_t>(m.u);
            return true;
        }
        if (m.kind == mp::Kind::Int) {
            if (m.i < INT32_MIN) return fail("integer out of range for i32");
            out = static_cast<int32_t>(m.i);
            return true;
        }
        return fail("expected an integer");
    }

    bool u64(uint64_t& out) {
        mp::Marker m;
        if (!marker(m)) return false;
        if (m.kind == mp::Kind::UInt) {
            out = m.u;
            return true;
        }
        if (m.kind == mp::Kind::Int) return fail("integer out of range for u64");
        return fail("expected an integer");
    }

    // Integers are accepted as well, so a metric stored as 0 decodes to 0.0. Whole numbers beyond
    // 2^53 may round, and a nil fails the whole decode.
    bool f64(double& out) {
        mp::Marker m;
        if (!marker(m)) return false;
        switch (m.kind) {
            case mp::Kind::F64: case mp::Kind::F32: out = m.f; return true;
            case mp::Kind::UInt: out = static_cast<double>(m.u); return true;
            case mp::Kind::Int: out = static_cast<double>(m.i); return true;
            default: return fail("expected a number");
        }
    }

    bool f32(float& out) {
        mp::Marker m;
        if (!marker(m)) return false;
        switch (m.kind) {
            case mp::Kind::F32: {
                // The four bytes just read, taken as they are (a NaN keeps its exact bits).
                const uint8_t* b = p_ + r_.offset() - 4;
                // The reader already stands behind the payload, hence the step back of 4.
                // MessagePack stores the high byte first, and the shifts give the same result on
                // any host: 3f 80 00 00 becomes 0x3f800000, which is 1.0.
                const uint32_t bits = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
                std::memcpy(&out, &bits, 4);
                return true;
            }
            // Narrowing rounds to a nearby float, so only values stored as float 32 are certain to
            // return bit for bit.
            case mp::Kind::F64: out = static_cast<float>(m.f); return true;
            case mp::Kind::UInt: out = static_cast<float>(m.u); return true;
            case mp::Kind::Int: out = static_cast<float>(m.i); return true;
            default: return fail("expected a number");
        }
    }

    // An array header whose count the remaining bytes can hold at `min_bytes` per element.
    bool list_header(uint64_t& count, std::size_t& reserve, std::size_t min_bytes) {
        mp::Marker m;
        if (!marker(m)) return false;
        if (m.kind != mp::Kind::Array) return fail("expected a list");
        // Every element takes at least one byte, so a larger count cannot be completed and is
        // refused before any memory is reserved.
        if (m.u > remaining()) return fail("data ends inside a list");
        count = m.u;
        // With 1000 bytes left and 15 per element, a claimed count of 900 passes the check above
        // but reserves just 66 slots. The loop in list() still expects all 900 and fails when the
        // bytes run out.
        const uint64_t cap = remaining() / min_bytes;
        reserve = static_cast<std::size_t>(count < cap ? count : cap);
        return true;
    }

    template <class T, class F>
    bool list(std::vector<T>& out, std::size_t min_bytes, F&& elem) {
        uint64_t count = 0;
        std::size_t reserve = 0;
        if (!list_header(count, reserve, min_bytes)) return false;
        out.clear();
        out.reserve(reserve);
        for (uint64_t k = 0; k < count; ++k) {
            // Elements are decoded in place, so a failure leaves a partly filled vector;
            // decode_tail_task_result keeps that from its caller by decoding into a local.
            out.emplace_back();
            if (!elem(out.back())) return false;
        }
        return true;
    }

    bool row(SummaryRowRecord& r) {
        return record(kSummaryRowFields, 14, false, [&](std::size_t f) {
            switch (f) {
                case 0: return string(r.factor_name);
                case 1: return string(r.stage);
                case 2: return i32(r.gap);
                case 3: return string(r.source_factor);
                case 4: return f64(r.IC_mean);
                case 5: return f64(r.IR);
                case 6: return f64(r.annualized_return);
                case 7: return f64(r.sharpe_ratio);
                case 8: return f64(r.max_drawdown);
                case 9: return i32(r.date_size);
                case 10: return f64(r.ratio_mean);
                case 11: return f64(r.hedge_annualized_return);
                case 12: return f64(r.hedge_annualized_sharpe_ratio);
                default: return f64(r.hedge_max_drawdown);
            }
        });
    }

    bool ic(IcRecord& r) {
        // A map without `dates` never reaches the list call below, so the clearing has to happen
        // here for absent dates to mean an empty vector.
        r.dates.clear();
        return record(kIcRecordFields, 3, true, [&](std::size_t f) {
            switch (f) {
                case 0: return string(r.factor_name);
                // An integer can take a single byte, so 1 is the lower bound, and the reservation
                // then equals the count.
                case 1: return list(r.dates, 1, [&](int32_t& d) { return i32(d); });
                default: return list(r.values, 1, [&](float& v) { return f32(v); });
            }
        });
    }

    bool rows(std::vector<SummaryRowRecord>& out) {
        return list(out, kMinRowBytes, [&](SummaryRowRecord& r) { return row(r); });
    }
    bool ics(std::vector<IcRecord>& out) {
        return list(out, kMinIcBytes, [&](IcRecord& r) { return ic(r); });
    }

    const uint8_t* p_;
    std::size_t n_;
    mp::Reader r_;
    std::string err_;
};

// The buffer behind strerror may be reused by a later call, so the text is copied into a string
// immediately.
std::string os_text(int err) { return std::strerror(err); }

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes, int& err) {
    int fd;
    // O_TRUNC drops whatever an earlier interrupted save left in the file, and the umask narrows
    // mode 0666. An open interrupted by a signal is tried again.
    do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        err = errno;
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may accept fewer bytes than asked, so each pass continues from `done`.
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            // Saved before the close, which can overwrite errno.
            err = errno;
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    // Some file systems report a write error only at close, so its result counts. EINTR is taken
    // as success because Linux has already released the descriptor, and a second close could hit
    // one reopened by another thread.
    if (::close(fd) != 0 && errno != EINTR) {
        err = errno;
        return false;
    }
    return true;
}

// Appends to `out`, so pass an empty vector; after a failure it may hold part of the file.
bool read_file(const std::string& path, std::vector<uint8_t>& out) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st{};
    // The size is just a hint for the reservation. The loop below reads to end of file, so a file
    // that changed size in between is still read to its actual end.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    uint8_t buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        if (r == 0) break;
        out.insert(out.end(), buf, buf + r);
    }
    ::close(fd);
    return true;
}

}  // namespace

bool encode_tail_task_result(const TailTaskResult& result, std::vector<uint8_t>& out, std::string& error) {
    try {
        mp::Writer w;
        const char* const* k = kTailTaskResultFields;
        w.map_header(10);
        w.str(k[0]);
        put_str(w, result.source_factor);
        put_rows(w, k[1], result.raw_summary_gap1);
        put_rows(w, k[2], result.raw_summary_gap5);
        put_rows(w, k[3], result.neu_summary_gap1);
        put_rows(w, k[4], result.neu_summary_gap5);
        put_ics(w, k[5], result.raw_ic_gap1);
        put_ics(w, k[6], result.raw_ic_gap5);
        put_ics(w, k[7], result.neu_ic_gap1);
        put_ics(w, k[8], result.neu_ic_gap5);
        w.str(k[9]);
        w.uint(result.derived_factor_count);
        // Assigned after everything is encoded, so a failed call leaves the caller's buffer as it
        // was.
        out = w.take();
        return true;
    } catch (const TooLarge& e) {
        error = e.what;
    } catch (const std::bad_alloc&) {
        error = "内存不足";
    }
    return false;
}

bool decode_tail_task_result(const uint8_t* data, std::size_t size, TailTaskResult& out, std::string* error) {
    try {
        Decoder d(data, size);
        TailTaskResult r;
        if (!d.result(r)) {
            if (error) *error = d.error();
            return false;
        }
        // The caller's object changes only here, after a complete decode; on failure it keeps its
        // old content.
        out = std::move(r);
        return true;
    } catch (const std::bad_alloc&) {
        if (error) *error = "out of memory";
    }
    return false;
}

std::filesystem::path task_result_temp_path(const std::filesystem::path& target) {
    const std::string name = target.filename().string();
    const std::size_t dot = name.rfind('.');
    // "a.b.msgpack" gives the stem "a.b", and ".hidden" stays whole. "x.bin" and "x.msgpack" in
    // one directory share "x.msgpack.tmp", so their saves must not overlap.
    const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    // Staying in the target's directory normally keeps both names on one file system, which rename
    // requires.
    return target.parent_path() / (stem + ".msgpack.tmp");
}

bool save_tail_task_result(const std::filesystem::path& target, const TailTaskResult& result, std::string& error) {
    try {
        const std::string tmp = task_result_temp_path(target).string();
        std::vector<uint8_t> bytes;
        std::string enc_err;
        // Encoding comes first, so a failure here has not touched the disk.
        if (!encode_tail_task_result(result, bytes, enc_err)) {
            error = "序列化任务结果失败: " + enc_err;
            return false;
        }
        int err = 0;
        if (!write_file(tmp, bytes, err)) {
            error = "写入任务结果失败: " + os_text(err);
            return false;
        }
        // POSIX rename replaces an existing target in one step, so a concurrent reader opens
        // either the old file or the new one. On failure the temporary file stays behind, and the
        // next save truncates it.
        if (::rename(tmp.c_str(), target.c_str()) != 0) {
            error = "原子替换任务结果失败: " + os_text(errno);
            return false;
        }
        return true;
    } catch (const std::bad_alloc&) {
        error = "写入任务结果失败: 内存不足";
    }
    return false;
}

std::optional<TailTaskResult> load_tail_task_result(const std::filesystem::path& path) {
    try {
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) return std::nullopt;
        std::vector<uint8_t> bytes;
        if (!read_file(path.string(), bytes)) return std::nullopt;
        TailTaskResult r;
        // No error string is passed, so the reason is dropped and a damaged file looks the same to
        // the caller as a missing one.
        if (!decode_tail_task_result(bytes.data(), bytes.size(), r)) return std::nullopt;
        return r;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace zb::redo_r4
