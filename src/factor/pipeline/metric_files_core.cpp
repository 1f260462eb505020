// Metric files of the candidate stage.
#include "factor/pipeline/metric_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/checked.hpp"
#include "io/json/json_string.hpp"
#include "io/npy/npy_format.hpp"

namespace zb::redo_r4 {
namespace {

// A file created (or truncated) at its final path and written through an 8192-byte buffer;
// blocks at least as large as the buffer go straight to the file. Every failure keeps the OS
// error text; the file is closed on every path.
class BufferedFile {
public:
    static constexpr std::size_t kCapacity = 8192;

    // Covers the early exits where finish was not reached; bytes still buffered are dropped and a
    // close error goes unreported.
    ~BufferedFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool create(const std::filesystem::path& path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            error_ = std::strerror(errno);
            return false;
        }
        buf_.reserve(kCapacity);
        return true;
    }
    bool write(const void* data, std::size_t n) {
        const auto* p = static_cast<const char*>(data);
        // A piece that exactly fills the buffer still fits, so the string never outgrows its
        // reserved capacity: 8000 bytes plus 192 stays buffered, 8000 plus 200 is flushed first.
        if (buf_.size() + n <= kCapacity) {
            buf_.append(p, n);
            return true;
        }
        if (!flush()) return false;
        if (n >= kCapacity) return raw_write(p, n);
        buf_.append(p, n);
        return true;
    }
    bool write(const std::string& s) { return write(s.data(), s.size()); }
    bool flush() {
        if (buf_.empty()) return true;
        // The buffer is emptied even when the write fails, so callers must stop at the first false
        // rather than retry.
        bool ok = raw_write(buf_.data(), buf_.size());
        buf_.clear();
        return ok;
    }
    // Flushes and closes; a failure of either is reported.
    bool finish() {
        bool ok = flush();
        int fd = fd_;
        // Cleared before the close so the destructor can't close the same descriptor again, even
        // when this close fails.
        fd_ = -1;
        // close can report a delayed write error. An earlier flush error wins, so its text isn't
        // overwritten.
        if (::close(fd) != 0 && ok) {
            error_ = std::strerror(errno);
            ok = false;
        }
        return ok;
    }
    const std::string& error() const { return error_; }

private:
    // write may take fewer bytes than asked, so the loop advances by what was accepted until
    // nothing is left. Each call asks for at most 1 GiB, within what one call can transfer on
    // Linux.
    bool raw_write(const char* p, std::size_t n) {
        while (n > 0) {
            std::size_t chunk = std::min<std::size_t>(n, std::size_t{1} << 30);
            ssize_t w = ::write(fd_, p, chunk);
            if (w < 0) {
                if (errno == EINTR) continue;
                error_ = std::strerror(errno);
                return false;
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }

    int fd_ = -1;
    std::string buf_;
    std::string error_;
};

Result<void> fail(const char* prefix, const std::string& text) { return runtime_error(std::string(prefix) + text); }

Result<void> make_parent(const std::filesystem::path& file, const char* prefix) {
    std::filesystem::path parent = file.parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(prefix, ec.message());
    // Checks the result itself, so an existing non-directory at that path is reported even when ec
    // stayed clear.
    if (!std::filesystem::is_directory(parent, ec))
        return fail(prefix, std::make_error_code(std::errc::not_a_directory).message());
    return {};
}

// The longest int64_t takes 20 characters, so 24 suffice and the to_chars error code needn't be
// checked.
void append_int(std::string& out, int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_json_number(std::string& out, double x) { out += json_number(x); }

// Appends one compact object with its keys in a fixed order. Metrics go through json_number, so a
// NaN or infinite one becomes null, as JSON has no number for it.
void append_summary_row(std::string& out, const SummaryRowRecord& r) {
    out += "{\"factor_name\":";
    json::append_string(out, r.factor_name);
    out += ",\"stage\":";
    json::append_string(out, r.stage);
    out += ",\"gap\":";
    append_int(out, r.gap);
    out += ",\"source_factor\":";
    json::append_string(out, r.source_factor);
    out += ",\"IC_mean\":";
    append_json_number(out, r.IC_mean);
    out += ",\"IR\":";
    append_json_number(out, r.IR);
    out += ",\"annualized_return\":";
    append_json_number(out, r.annualized_return);
    out += ",\"sharpe_ratio\":";
    append_json_number(out, r.sharpe_ratio);
    out += ",\"max_drawdown\":";
    append_json_number(out, r.max_drawdown);
    out += ",\"date_size\":";
    append_int(out, r.date_size);
    out += ",\"ratio_mean\":";
    append_json_number(out, r.ratio_mean);
    out += ",\"hedge_annualized_return\":";
    append_json_number(out, r.hedge_annualized_return);
    out += ",\"hedge_annualized_sharpe_ratio\":";
    append_json_number(out, r.hedge_annualized_sharpe_ratio);
    out += ",\"hedge_max_drawdown\":";
    append_json_number(out, r.hedge_max_drawdown);
    out += "}";
}

// Little-endian bytes of 4-byte values (the .npy descriptors "<f4" and "<i4").
template <class T>
void to_little_endian(std::vector<T>& v) {
    static_assert(sizeof(T) == 4);
    if constexpr (std::endian::native == std::endian::big) {
        for (T& x : v) {
            uint32_t u;
            std::memcpy(&u, &x, 4);
            u = __builtin_bswap32(u);
            std::memcpy(&x, &u, 4);
        }
    }
}

}  // namespace

// Takes the shortest round-trip digits from to_chars in scientific form and lays the same digits
// out again, so the reformatting loses no precision. 1234.5 arrives as 1.2345e+03, becomes digits
// 12345 with exponent 3, and leaves as 1234.5.
std::string json_number(double x) {
    if (!std::isfinite(x)) return "null";
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    // buf holds "[-]d[.ddd]e(+|-)XX": split it into sign, digits and decimal exponent.
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string out;
    std::size_t i = 0;
    if (s[0] == '-') {
        out += '-';
        i = 1;
    }
    std::size_t e_pos = s.find('e');
    std::string digits;
    for (std::size_t k = i; k < e_pos; ++k)
        if (s[k] != '.') digits += s[k];
    int exp10 = 0;
    // from_chars accepts a minus but no plus, so a plus is stepped over and a minus left in place.
    std::from_chars(s.data() + e_pos + (s[e_pos + 1] == '+' ? 2 : 1), s.data() + s.size(), exp10);
    // Trailing zeros carry nothing ("1e+16" is already shortest, but keep the rule explicit).
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const int n = static_cast<int>(digits.size());
    if (exp10 >= -5 && exp10 <= 15) {
        if (exp10 >= 0) {
            // No digit falls after the point: 1500 has digits 15 and exponent 3, so two zeros and
            // ".0" are added.
            if (n <= exp10 + 1) {
                out += digits;
                out.append(static_cast<std::size_t>(exp10 + 1 - n), '0');
                out += ".0";
            } else {
                out.append(digits, 0, static_cast<std::size_t>(exp10 + 1));
                out += '.';
                out.append(digits, static_cast<std::size_t>(exp10 + 1), std::string::npos);
            }
        } else {
            out += "0.";
            // 1.2e-4 has exponent -4, so three zeros precede the digits: 0.00012.
            out.append(static_cast<std::size_t>(-exp10 - 1), '0');
            out += digits;
        }
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        // append_int writes no plus and no padding, so e+16 becomes e16 and e-07 becomes e-7.
        out += 'e';
        append_int(out, exp10);
    }
    return out;
}

// Writes one JSON array; an empty list gives []. ok carries the first failure past the remaining
// steps, so f still holds that error's text at the end, and finish runs only after the writes have
// succeeded.
Result<void> write_summary_json(const std::filesystem::path& path, const std::vector<SummaryRowRecord>& rows) {
    ZB_CHECK(make_parent(path, "创建 metrics 目录失败: "));
    BufferedFile f;
    if (!f.create(path)) return fail("创建 summary json 失败: ", f.error());
    std::string piece;
    bool ok = f.write("[", 1);
    for (std::size_t i = 0; ok && i < rows.size(); ++i) {
        piece.clear();
        if (i) piece += ',';
        append_summary_row(piece, rows[i]);
        ok = f.write(piece);
    }
    ok = ok && f.write("]", 1) && f.finish();
    if (!ok) return fail("写 summary json 失败: ", f.error());
    return {};
}

// Builds one matrix from records that may cover different dates: rows are the sorted union of
// their dates, columns the sorted names, and cells without a value stay NaN. The names and dates
// files list columns and rows in that same order, so the three belong together. Only the matrix
// path's parent directory is created here.
Result<void> write_ic_time_series(const std::filesystem::path& matrix_path, const std::filesystem::path& names_path,
                                  const std::filesystem::path& dates_path,
                                  const std::unordered_map<std::string, IcRecord>& records) {
    ZB_CHECK(make_parent(matrix_path, "创建 ic 目录失败: "));

    std::vector<const std::string*> names;
    names.reserve(records.size());
    for (const auto& kv : records) names.push_back(&kv.first);
    // Map iteration order is unspecified; sorting makes the column order repeatable.
    std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });

    std::vector<int32_t> dates;
    for (const auto& kv : records) dates.insert(dates.end(), kv.second.dates.begin(), kv.second.dates.end());
    std::sort(dates.begin(), dates.end());
    dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
    std::unordered_map<int32_t, std::size_t> row_of;
    row_of.reserve(dates.size());
    for (std::size_t r = 0; r < dates.size(); ++r) row_of.emplace(dates[r], r);

    const std::size_t nd = dates.size(), nn = names.size();
    ZB_TRY(std::size_t cells, common::checked_elements(nd, nn, sizeof(float)));
    std::vector<float> matrix(cells, std::numeric_limits<float>::quiet_NaN());
    for (std::size_t c = 0; c < nn; ++c) {
        const IcRecord& rec = records.at(*names[c]);
        const std::size_t m = std::min(rec.dates.size(), rec.values.size());
        // at finds each date because the rows were built from these same lists. With nn = 3, row 2
        // and column 1 give index 7; if a record repeats a date, its later value wins.
        for (std::size_t j = 0; j < m; ++j) matrix[row_of.at(rec.dates[j]) * nn + c] = rec.values[j];
    }
    // Has to follow the last use of the values as floats, since on a big-endian machine it changes
    // their bytes in place.
    to_little_endian(matrix);

    {
        BufferedFile f;
        if (!f.create(matrix_path)) return fail("写 ic npy 失败: ", f.error());
        const std::string header = npy_v1_header("<f4", {nd, nn});
        bool ok = f.write(header) && f.write(matrix.data(), matrix.size() * sizeof(float)) && f.finish();
        if (!ok) return fail("写 ic npy 失败: ", f.error());
    }
    {
        BufferedFile f;
        if (!f.create(names_path)) return fail("创建 ic names json 失败: ", f.error());
        std::string piece;
        bool ok = f.write("[", 1);
        for (std::size_t c = 0; ok && c < nn; ++c) {
            piece.clear();
            if (c) piece += ',';
            json::append_string(piece, *names[c]);
            ok = f.write(piece);
        }
        ok = ok && f.write("]", 1) && f.finish();
        if (!ok) return fail("写 ic names json 失败: ", f.error());
    }
    {
        BufferedFile f;
        if (!f.create(dates_path)) return fail("写 ic dates npy 失败: ", f.error());
        // Swapped this late because row_of and the matrix needed the native values first.
        to_little_endian(dates);
        const std::string header = npy_v1_header("<i4", {nd});
        bool ok = f.write(header) && f.write(dates.data(), dates.size() * sizeof(int32_t)) && f.finish();
        if (!ok) return fail("写 ic dates npy 失败: ", f.error());
    }
    return {};
}

// Files already written stay in place when a later one fails. The writers create the directories
// they need, so cache_root need not hold metrics or ic_ts beforehand.
Result<void> write_candidate_metrics(const std::filesystem::path& cache_root, const TailMetrics& metrics) {
    const std::filesystem::path dir = cache_root / "metrics";
    const std::filesystem::path ic = dir / "ic_ts";
    ZB_CHECK(write_summary_json(dir / "summary_rolled_gap1_candidates.json", metrics.summary_rolled_gap1));
    ZB_CHECK(write_summary_json(dir / "summary_rolled_gap5_candidates.json", metrics.summary_rolled_gap5));
    ZB_CHECK(write_summary_json(dir / "summary_neu_gap1_candidates.json", metrics.summary_neu_gap1));
    ZB_CHECK(write_summary_json(dir / "summary_neu_gap5_candidates.json", metrics.summary_neu_gap5));
    struct Kind {
        const char* stem;
        const std::unordered_map<std::string, IcRecord>* map;
    };
    // The array order is the write order. Each stem yields three sibling paths in ic_ts, which is
    // why creating the matrix's parent is enough.
    const Kind kinds[4] = {{"ic_rolled_gap1", &metrics.ic_rolled_gap1},
                           {"ic_rolled_gap5", &metrics.ic_rolled_gap5},
                           {"ic_neu_gap1", &metrics.ic_neu_gap1},
                           {"ic_neu_gap5", &metrics.ic_neu_gap5}};
    for (const Kind& k : kinds) {
        const std::string stem = k.stem;
        ZB_CHECK(write_ic_time_series(ic / (stem + ".npy"), ic / (stem + "_names.json"), ic / (stem + "_dates.npy"),
                                      *k.map));
    }
    return {};
}

}  // namespace zb::redo_r4
