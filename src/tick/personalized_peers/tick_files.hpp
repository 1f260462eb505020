// Per-stock CSV tick files of one trading day: locations, the columns each file must have and the
// texts of its errors, and the per-minute bar loader. The CSV dialect, the header index and the
// field rules are io/csv's. Python-free. The loaders look at the call's stop token per stock and
// per block of rows.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/stop_token.hpp"
#include "io/csv/csv_fields.hpp"
#include "io/csv/csv_header.hpp"
#include "io/csv/csv_reader.hpp"

namespace zb::peers {

// Locates the tick files of a stock and day, opens them with a check of header and columns, and
// folds their rows into one bar per minute. load_stock_minute_data drives it: for each code it
// reads the trade file, then the book file, and the first error ends the whole load. open_csv
// consumes the header, so the row loops start at the first data row, and it records column
// positions in the order the names were asked for, which the loaders index by number. One row
// buffer is handed through all files and overwritten by each read.
inline constexpr std::size_t kRowsPerStopCheck = 65536;

// Root of the tick files. The environment variable is read at every call (a test hook); unset or
// empty means the production location.
inline std::string data_root() {
    // The pointer belongs to the environment; returning it as std::string copies the text at once.
    const char* v = std::getenv("ZEMBRA_MEETING_DATA_ROOT");
    if (v == nullptr || *v == '\0') return "/ssd_data/stock";
    return v;
}

// Adds a slash only where a does not end in one: "x" and "x/" joined with "y" both give "x/y". An
// empty a gives "/y".
inline std::string join_path(const std::string& a, const std::string& b) {
    if (!a.empty() && a.back() == '/') return a + b;
    return a + "/" + b;
}

inline std::string date_dir(int32_t date) { return join_path(data_root(), std::to_string(date)); }

// The date is used twice, as directory and inside the file name, both times as plain decimal
// digits without padding.
inline std::string transaction_path(const std::string& code, int32_t date) {
    std::string d = std::to_string(date);
    return join_path(join_path(date_dir(date), "transaction"), code + "_" + d + "_transaction.csv");
}
inline std::string market_data_path(const std::string& code, int32_t date) {
    std::string d = std::to_string(date);
    return join_path(join_path(date_dir(date), "market_data"), code + "_" + d + "_market_data.csv");
}

using csv::CsvReader;
using csv::find_column;
using csv::parse_f64_field;
using csv::parse_i64_field;
using csv::read_header_index;
using csv::RowStatus;

// Reads t as HHMMSSmmm and drops seconds and milliseconds: 93100000 gives hour 9 and 931 % 100 =
// 31, so 9 × 60 + 31 = 571. Dividing first keeps the 64-bit arithmetic from overflowing; the casts
// then keep the low 32 bits. No range check is made.
inline int32_t minute_of_day(int64_t t) {
    int64_t m = (t / 10000000) * 60 + (t / 100000) % 100;
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(m)));
}

// NaN-ignoring max and min: a NaN operand yields the other one.
inline double nan_max(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : (b > a ? b : a); }
// Two NaN operands give NaN, because a NaN in a returns b as it is.
inline double nan_min(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : (b < a ? b : a); }

// ---------------------------------------------------------------------------------------------
// Opening a file: open, header, columns. `book` selects the market_data texts.
// ---------------------------------------------------------------------------------------------
struct OpenedCsv {
    CsvReader reader;
    // Field index of each requested column, in request order and not in file order.
    std::vector<std::size_t> cols;
};

inline PendingPyError book_header_error(const std::string& path, const std::string& err) {
    return runtime_error("读取盘口CSV表头失败: file=" + path + ", err=" + err);
}

// A row whose quoted field is never closed: the rest of the file cannot be read as rows.
inline PendingPyError unterminated_quote_error(const std::string& path, std::size_t line) {
    return value_error("CSV引号未闭合: file=" + path + ", line=" + std::to_string(line));
}

// Needs a fresh f, since cols is appended to. On success row still holds the header fields until
// the next read replaces them.
inline Result<Unit> open_csv(OpenedCsv& f, const std::string& path, bool book,
                             std::initializer_list<const char*> columns, std::vector<std::string>& row) {
    std::string err;
    if (!f.reader.open(path, err))
        return runtime_error(std::string(book ? "打开盘口CSV失败: file=" : "打开交易CSV失败: file=") + path +
                             ", err=" + err);
    // count, not row.size(), says how many entries belong to the current row. The buffer may still
    // hold fields of an earlier file, which is why an empty file is expressed by count = 0.
    std::size_t count = 0;
    RowStatus st = f.reader.next(row, count);
    if (st == RowStatus::Error) {
        if (book) return book_header_error(path, f.reader.error_text());
        return runtime_error("读取交易CSV表头失败: file=" + path + ", err=" + f.reader.error_text());
    }
    // These two states get a fixed reason text, while the Error state above takes its text from
    // the reader.
    if (st == RowStatus::Rejected || st == RowStatus::Unterminated) {
        const char* why = st == RowStatus::Rejected ? "malformed header row" : "unterminated quoted field at line 1";
        if (book) return book_header_error(path, why);
        return runtime_error("读取交易CSV表头失败: file=" + path + ", err=" + why);
    }
    if (st == RowStatus::End) count = 0;  // an empty file has an empty header
    auto idx = read_header_index(row, count, path);
    if (!idx) return idx.error();
    // The first name that cannot be found ends the call, so on success cols has exactly one entry
    // per requested name.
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
    // The zeros are only a starting state: a minute's first trade overwrites open, high and low.
    // The counts are kept as double like the sums.
    double open = 0, high = 0, low = 0, close = 0, turnover = 0, volume = 0, trade_count = 0, buy_turnover = 0,
           sell_turnover = 0, up_ticks = 0, down_ticks = 0;
};
struct BookMinuteBar {
    double open = 0, high = 0, low = 0, last = 0, bid_vol1_sum = 0, ask_vol1_sum = 0, bid_vol10_sum = 0,
           ask_vol10_sum = 0;
    // Number of rows added into the four volume sums, so bid_vol1_sum / snapshot_count is the mean
    // over the minute.
    uint64_t snapshot_count = 0;
};
struct StockMinuteData {
    std::string code;
    // Keyed by minute_of_day. A minute without an accepted row has no entry, and iteration order
    // is unspecified, so readers must look minutes up.
    std::unordered_map<int32_t, TradeMinuteBar> trades;
    std::unordered_map<int32_t, BookMinuteBar> book;
};

// A single forward pass in file order: open is the first accepted price of a minute, close the
// last, and nothing is sorted. On an error out may be partly filled, and the caller drops it.
inline Result<Unit> load_trade_bars(const std::string& path, StockMinuteData& out, std::vector<std::string>& row) {
    OpenedCsv f;
    ZB_CHECK(open_csv(f, path, false, {"time", "price", "volume", "turnover", "flag"}, row));
    const std::size_t c_time = f.cols[0], c_price = f.cols[1], c_vol = f.cols[2], c_to = f.cols[3],
                      c_flag = f.cols[4];
    // prev is not reset when the minute changes. With 10.0 as the last trade of minute 571 and
    // 10.1 as the first of 572, minute 572 gets the up tick.
    bool have_prev = false;
    double prev = 0.0;
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t rows = 1;; ++rows) {
        // rows starts at 1 and also counts skipped rows, so the token is first looked at on row
        // 65536 and then once per block.
        if (rows % kRowsPerStopCheck == 0 && stop.stop_requested()) return common::stopped();
        std::size_t n = 0;
        RowStatus st = f.reader.next(row, n);
        if (st == RowStatus::Unterminated) return unterminated_quote_error(path, f.reader.row_line());
        if (st == RowStatus::End || st == RowStatus::Error) break;
        if (st == RowStatus::Rejected) continue;
        auto flag = parse_i64_field(row, n, c_flag);
        // Rows without a readable flag or with flag 32 leave before anything is stored, so they
        // enter neither a bar nor the tick comparison.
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
        // Reached only when all five fields were parsed, so a skipped row cannot leave an empty
        // bar behind. For a known minute try_emplace returns the existing bar and fresh is false.
        auto [it, fresh] = out.trades.try_emplace(minute_of_day(*t));
        TradeMinuteBar& b = it->second;
        if (fresh) b.open = b.high = b.low = p;
        b.high = nan_max(b.high, p);
        b.low = nan_min(b.low, p);
        b.close = p;
        b.turnover += *to;
        b.volume += *vol;
        b.trade_count += 1.0;
        // Trades with other flags count in turnover but on neither side, so the two sides need not
        // add up to turnover.
        if (*flag == 83) b.sell_turnover += *to;
        else if (*flag == 66) b.buy_turnover += *to;
        if (have_prev) {
            // An equal price counts on neither side: 10.0, 10.2, 10.2, 10.1 gives one up tick and
            // one down tick.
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
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t rows = 1;; ++rows) {
        if (rows % kRowsPerStopCheck == 0 && stop.stop_requested()) return common::stopped();
        std::size_t n = 0;
        RowStatus st = f.reader.next(row, n);
        if (st == RowStatus::Unterminated) return unterminated_quote_error(path, f.reader.row_line());
        if (st == RowStatus::End || st == RowStatus::Error) break;
        if (st == RowStatus::Rejected) continue;
        auto price = parse_f64_field(row, n, f.cols[1]);
        // A row with a zero or negative price is dropped whole, so its volumes and its count are
        // left out too.
        if (!price || *price <= 0.0) continue;
        auto t = parse_i64_field(row, n, f.cols[0]);
        if (!t) continue;
        double v[4];
        bool ok = true;
        // Reads requested columns 2 to 5 and stops at the first unreadable one. v is then only
        // partly filled, which is harmless because the row is dropped before v is used.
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

// The result keeps the order of codes, with one entry per code, even for a code that has no
// accepted rows.
inline Result<std::vector<StockMinuteData>> load_stock_minute_data(const std::vector<std::string>& codes,
                                                                   int32_t date) {
    std::vector<StockMinuteData> out;
    out.reserve(codes.size());
    std::vector<std::string> row;
    for (const std::string& code : codes) {
        // A short file never reaches the check inside the row loops, so this one covers a long
        // list of small files.
        if (common::current_stop_token().stop_requested()) return common::stopped();
        StockMinuteData s;
        s.code = code;
        ZB_CHECK(load_trade_bars(transaction_path(code, date), s, row));
        ZB_CHECK(load_book_bars(market_data_path(code, date), s, row));
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace zb::peers
