// Per-stock CSV tick files of one trading day: locations, a byte-level reader of the CSV dialect,
// the field rules and the per-minute bar loader. Python-free.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <charconv>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/utf8.hpp"

namespace zb::peers {

// Root of the tick files. The environment variable is read at every call (a test hook); unset or
// empty means the production location.
inline std::string data_root() {
    const char* v = std::getenv("ZEMBRA_MEETING_DATA_ROOT");
    if (v == nullptr || *v == '\0') return "/ssd_data/stock";
    return v;
}

inline std::string join_path(const std::string& a, const std::string& b) {
    if (!a.empty() && a.back() == '/') return a + b;
    return a + "/" + b;
}

inline std::string date_dir(int32_t date) { return join_path(data_root(), std::to_string(date)); }

inline std::string transaction_path(const std::string& code, int32_t date) {
    std::string d = std::to_string(date);
    return join_path(join_path(date_dir(date), "transaction"), code + "_" + d + "_transaction.csv");
}
inline std::string market_data_path(const std::string& code, int32_t date) {
    std::string d = std::to_string(date);
    return join_path(join_path(date_dir(date), "market_data"), code + "_" + d + "_market_data.csv");
}

// ---------------------------------------------------------------------------------------------
// CSV reader: comma separated, double-quote quoting with doubled quotes, CR / LF / CRLF line
// ends, rows of any length. Fields are raw bytes. A row is rejected when text follows a closing
// quote inside a field, or when a quote is never closed (that also ends the file).
// ---------------------------------------------------------------------------------------------
enum class RowStatus { Row, Rejected, End, Error };

class CsvReader {
public:
    CsvReader() = default;
    CsvReader(const CsvReader&) = delete;
    CsvReader& operator=(const CsvReader&) = delete;
    ~CsvReader() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool open(const std::string& path, std::string& err) {
        do {
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) {
            err = std::strerror(errno);
            return false;
        }
        return true;
    }
    const std::string& error_text() const { return err_; }

    // Reads the next row into `fields` (reusing their storage).
    RowStatus next(std::vector<std::string>& fields, std::size_t& count) {
        count = 0;
        if (done_) return failed_ ? RowStatus::Error : RowStatus::End;
        int c = get();
        if (c < 0) {
            done_ = true;
            return c == -2 ? RowStatus::Error : RowStatus::End;
        }
        bool rejected = false;
        for (;;) {
            std::string& f = field(fields, count++);
            bool quoted = false;
            if (c == '"') {
                quoted = true;
                for (;;) {
                    c = get();
                    if (c < 0) {  // unterminated quote: the row is lost and the file ends
                        done_ = true;
                        return c == -2 ? RowStatus::Error : RowStatus::Rejected;
                    }
                    if (c == '"') {
                        c = get();
                        if (c == '"') {
                            f.push_back('"');
                            continue;
                        }
                        break;
                    }
                    f.push_back(static_cast<char>(c));
                }
            }
            // Unquoted text, or what follows a closing quote.
            while (c >= 0 && c != ',' && c != '\n' && c != '\r') {
                if (quoted) rejected = true;
                else f.push_back(static_cast<char>(c));
                c = get();
            }
            if (c == ',') {
                c = get();
                if (c < 0 || c == '\n' || c == '\r') {
                    field(fields, count++);  // a trailing empty field
                    finish_line(c);
                    return rejected ? RowStatus::Rejected : RowStatus::Row;
                }
                continue;
            }
            finish_line(c);
            if (c == -2) return RowStatus::Error;
            return rejected ? RowStatus::Rejected : RowStatus::Row;
        }
    }

private:
    static std::string& field(std::vector<std::string>& fields, std::size_t i) {
        if (i >= fields.size()) fields.emplace_back();
        fields[i].clear();
        return fields[i];
    }
    void finish_line(int c) {
        if (c == '\r') {
            int d = get();
            if (d != '\n' && d >= 0) --pos_;  // a lone CR: keep the next byte
        }
        if (c < 0) done_ = true;
    }
    // Next byte, -1 at the end, -2 on a read error (which ends the file).
    int get() {
        if (pos_ < len_) return static_cast<unsigned char>(buf_[pos_++]);
        if (done_) return failed_ ? -2 : -1;
        ssize_t n;
        do {
            n = ::read(fd_, buf_, sizeof buf_);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            err_ = std::strerror(errno);
            failed_ = true;
            done_ = true;
            return -2;
        }
        if (n == 0) {
            done_ = true;
            return -1;
        }
        len_ = static_cast<std::size_t>(n);
        pos_ = 1;
        return static_cast<unsigned char>(buf_[0]);
    }

    int fd_ = -1;
    char buf_[8192];
    std::size_t pos_ = 0, len_ = 0;
    bool done_ = false, failed_ = false;
    std::string err_;
};

// ---------------------------------------------------------------------------------------------
// Header and fields
// ---------------------------------------------------------------------------------------------
using HeaderIndex = std::unordered_map<std::string, std::size_t>;

inline const char* utf8_error_text(const std::string& s) {
    (void)s;
    return "invalid utf-8 sequence";
}

inline Result<HeaderIndex> read_header_index(const std::vector<std::string>& header, std::size_t count,
                                             const std::string& path) {
    HeaderIndex idx;
    for (std::size_t i = 0; i < count; ++i) {
        if (!common::utf8_valid(header[i]))
            return value_error("CSV列名UTF-8解析失败: file=" + path + ", index=" + std::to_string(i) +
                               ", err=" + utf8_error_text(header[i]));
        idx[header[i]] = i;  // the last duplicate wins
    }
    return idx;
}

inline Result<std::size_t> find_column(const HeaderIndex& idx, const char* name, const std::string& path) {
    auto it = idx.find(name);
    if (it == idx.end()) return value_error(std::string("CSV缺少字段: file=") + path + ", field=" + name);
    return it->second;
}

// Unicode white space (the White_Space property) at `s[i..]`: its byte length or 0.
inline std::size_t space_len_at(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
    if (i + 2 < s.size()) {
        unsigned char c1 = b(i + 1), c2 = b(i + 2);
        if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                   // U+1680
        if (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
            return 3;                                                           // U+2000..200A, 2028, 2029, 202F
        if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                   // U+205F
        if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                   // U+3000
    }
    return 0;
}
// The byte length of a white-space character ending at s[e - 1], or 0.
inline std::size_t space_len_before(std::string_view s, std::size_t e) {
    for (std::size_t len = 1; len <= 3 && len <= e; ++len)
        if (space_len_at(s, e - len) == len) return len;
    return 0;
}
inline std::string_view trim_unicode(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e) {
        std::size_t k = space_len_at(s, b);
        if (k == 0) break;
        b += k;
    }
    while (e > b) {
        std::size_t k = space_len_before(s, e);
        if (k == 0 || e - k < b) break;
        e -= k;
    }
    return s.substr(b, e - b);
}

inline bool iequals(std::string_view a, const char* b) {
    std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// Decimal float text: [sign] (digits [. digits*] | . digits) [(e|E) [sign] digits], or
// inf / infinity / nan in any case with an optional sign.
inline std::optional<double> parse_f64_text(std::string_view t) {
    if (t.empty()) return std::nullopt;
    bool neg = false;
    std::string_view u = t;
    if (u[0] == '+' || u[0] == '-') {
        neg = u[0] == '-';
        u.remove_prefix(1);
    }
    if (iequals(u, "inf") || iequals(u, "infinity")) return neg ? -HUGE_VAL : HUGE_VAL;
    if (iequals(u, "nan")) return neg ? -std::nan("") : std::nan("");
    std::size_t i = 0, digits = 0;
    while (i < u.size() && u[i] >= '0' && u[i] <= '9') ++i, ++digits;
    if (i < u.size() && u[i] == '.') {
        ++i;
        while (i < u.size() && u[i] >= '0' && u[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < u.size() && (u[i] == 'e' || u[i] == 'E')) {
        ++i;
        if (i < u.size() && (u[i] == '+' || u[i] == '-')) ++i;
        std::size_t ed = 0;
        while (i < u.size() && u[i] >= '0' && u[i] <= '9') ++i, ++ed;
        if (ed == 0) return std::nullopt;
    }
    if (i != u.size()) return std::nullopt;
    double v = 0.0;
    auto r = std::from_chars(u.data(), u.data() + u.size(), v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        std::string copy(u);
        v = std::strtod(copy.c_str(), nullptr);  // saturates to infinity or flushes to zero
    } else if (r.ec != std::errc() || r.ptr != u.data() + u.size()) {
        return std::nullopt;
    }
    return neg ? -v : v;
}

inline std::optional<int64_t> parse_i64_text(std::string_view t) {
    if (t.empty()) return std::nullopt;
    {
        std::string_view u = t;
        if (u[0] == '+') u.remove_prefix(1);
        if (!u.empty() && u[0] != '+') {
            int64_t v = 0;
            auto r = std::from_chars(u.data(), u.data() + u.size(), v, 10);
            if (r.ec == std::errc() && r.ptr == u.data() + u.size()) return v;
        }
    }
    auto f = parse_f64_text(t);
    if (!f || !std::isfinite(*f)) return std::nullopt;
    double r = std::round(*f);  // halves away from zero
    if (std::fabs(*f - r) > 1e-9) return std::nullopt;
    constexpr double two63 = 9223372036854775808.0;
    if (std::fabs(r) > two63) return std::nullopt;
    if (r >= two63) return INT64_MAX;
    if (r <= -two63) return INT64_MIN;
    return static_cast<int64_t>(r);
}

inline std::optional<std::string_view> field_text(const std::vector<std::string>& row, std::size_t count,
                                                  std::size_t pos) {
    if (pos >= count) return std::nullopt;
    const std::string& f = row[pos];
    if (!common::utf8_valid(f)) return std::nullopt;
    return trim_unicode(f);
}
inline std::optional<double> parse_f64_field(const std::vector<std::string>& row, std::size_t count,
                                             std::size_t pos) {
    auto t = field_text(row, count, pos);
    if (!t) return std::nullopt;
    return parse_f64_text(*t);
}
inline std::optional<int64_t> parse_i64_field(const std::vector<std::string>& row, std::size_t count,
                                              std::size_t pos) {
    auto t = field_text(row, count, pos);
    if (!t) return std::nullopt;
    return parse_i64_text(*t);
}

inline int32_t minute_of_day(int64_t t) {
    int64_t m = (t / 10000000) * 60 + (t / 100000) % 100;
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(m)));
}

// NaN-ignoring max and min: a NaN operand yields the other one.
inline double nan_max(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : (b > a ? b : a); }
inline double nan_min(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : (b < a ? b : a); }

// ---------------------------------------------------------------------------------------------
// Opening a file: open, header, columns. `book` selects the market_data texts.
// ---------------------------------------------------------------------------------------------
struct OpenedCsv {
    CsvReader reader;
    std::vector<std::size_t> cols;
};

inline PendingPyError book_header_error(const std::string& path, const std::string& err) {
    return runtime_error("读取盘口CSV表头失败: file=" + path + ", err=" + err);
}

inline Result<Unit> open_csv(OpenedCsv& f, const std::string& path, bool book,
                             std::initializer_list<const char*> columns, std::vector<std::string>& row) {
    std::string err;
    if (!f.reader.open(path, err))
        return runtime_error(std::string(book ? "打开盘口CSV失败: file=" : "打开交易CSV失败: file=") + path +
                             ", err=" + err);
    std::size_t count = 0;
    RowStatus st = f.reader.next(row, count);
    if (st == RowStatus::Error) {
        if (book) return book_header_error(path, f.reader.error_text());
        return runtime_error("读取交易CSV表头失败: file=" + path + ", err=" + f.reader.error_text());
    }
    if (st == RowStatus::Rejected) {
        const char* why = "malformed header row";
        if (book) return book_header_error(path, why);
        return runtime_error("读取交易CSV表头失败: file=" + path + ", err=" + why);
    }
    if (st == RowStatus::End) count = 0;  // an empty file has an empty header
    auto idx = read_header_index(row, count, path);
    if (!idx) return idx.error();
    for (const char* name : columns) {
        auto c = find_column(*idx, name, path);
        if (!c) return c.error();
        f.cols.push_back(*c);
    }
    return Unit{};
}

// ---------------------------------------------------------------------------------------------
// Minute bars
// ---------------------------------------------------------------------------------------------
struct TradeMinuteBar {
    double open = 0, high = 0, low = 0, close = 0, turnover = 0, volume = 0, trade_count = 0, buy_turnover = 0,
           sell_turnover = 0, up_ticks = 0, down_ticks = 0;
};
struct BookMinuteBar {
    double open = 0, high = 0, low = 0, last = 0, bid_vol1_sum = 0, ask_vol1_sum = 0, bid_vol10_sum = 0,
           ask_vol10_sum = 0;
    uint64_t snapshot_count = 0;
};
struct StockMinuteData {
    std::string code;
    std::unordered_map<int32_t, TradeMinuteBar> trades;
    std::unordered_map<int32_t, BookMinuteBar> book;
};

inline Result<Unit> load_trade_bars(const std::string& path, StockMinuteData& out, std::vector<std::string>& row) {
    OpenedCsv f;
    ZB_CHECK(open_csv(f, path, false, {"time", "price", "volume", "turnover", "flag"}, row));
    const std::size_t c_time = f.cols[0], c_price = f.cols[1], c_vol = f.cols[2], c_to = f.cols[3],
                      c_flag = f.cols[4];
    bool have_prev = false;
    double prev = 0.0;
    for (;;) {
        std::size_t n = 0;
        RowStatus st = f.reader.next(row, n);
        if (st == RowStatus::End || st == RowStatus::Error) break;
        if (st == RowStatus::Rejected) continue;
        auto flag = parse_i64_field(row, n, c_flag);
        if (!flag || *flag == 32) continue;
        auto t = parse_i64_field(row, n, c_time);
        if (!t) continue;
        auto price = parse_f64_field(row, n, c_price);
        if (!price) continue;
        auto vol = parse_f64_field(row, n, c_vol);
        if (!vol) continue;
        auto to = parse_f64_field(row, n, c_to);
        if (!to) continue;
        const double p = *price;
        auto [it, fresh] = out.trades.try_emplace(minute_of_day(*t));
        TradeMinuteBar& b = it->second;
        if (fresh) b.open = b.high = b.low = p;
        b.high = nan_max(b.high, p);
        b.low = nan_min(b.low, p);
        b.close = p;
        b.turnover += *to;
        b.volume += *vol;
        b.trade_count += 1.0;
        if (*flag == 83) b.sell_turnover += *to;
        else if (*flag == 66) b.buy_turnover += *to;
        if (have_prev) {
            if (p > prev) b.up_ticks += 1.0;
            else if (p < prev) b.down_ticks += 1.0;
        }
        have_prev = true;
        prev = p;
    }
    return Unit{};
}

inline Result<Unit> load_book_bars(const std::string& path, StockMinuteData& out, std::vector<std::string>& row) {
    OpenedCsv f;
    ZB_CHECK(open_csv(f, path, true, {"time", "last_prc", "bid_vol1", "ask_vol1", "bid_vol10", "ask_vol10"},
                            row));
    for (;;) {
        std::size_t n = 0;
        RowStatus st = f.reader.next(row, n);
        if (st == RowStatus::End || st == RowStatus::Error) break;
        if (st == RowStatus::Rejected) continue;
        auto price = parse_f64_field(row, n, f.cols[1]);
        if (!price || *price <= 0.0) continue;
        auto t = parse_i64_field(row, n, f.cols[0]);
        if (!t) continue;
        double v[4];
        bool ok = true;
        for (int k = 0; k < 4 && ok; ++k) {
            auto x = parse_f64_field(row, n, f.cols[2 + k]);
            if (!x) ok = false;
            else v[k] = *x;
        }
        if (!ok) continue;
        const double p = *price;
        auto [it, fresh] = out.book.try_emplace(minute_of_day(*t));
        BookMinuteBar& b = it->second;
        if (fresh) b.open = b.high = b.low = p;
        b.high = nan_max(b.high, p);
        b.low = nan_min(b.low, p);
        b.last = p;
        b.bid_vol1_sum += v[0];
        b.ask_vol1_sum += v[1];
        b.bid_vol10_sum += v[2];
        b.ask_vol10_sum += v[3];
        b.snapshot_count += 1;
    }
    return Unit{};
}

inline Result<std::vector<StockMinuteData>> load_stock_minute_data(const std::vector<std::string>& codes,
                                                                   int32_t date) {
    std::vector<StockMinuteData> out;
    out.reserve(codes.size());
    std::vector<std::string> row;
    for (const std::string& code : codes) {
        StockMinuteData s;
        s.code = code;
        ZB_CHECK(load_trade_bars(transaction_path(code, date), s, row));
        ZB_CHECK(load_book_bars(market_data_path(code, date), s, row));
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace zb::peers
