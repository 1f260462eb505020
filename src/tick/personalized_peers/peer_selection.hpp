// Peer universe selection for one date: candidate listing, code groups, the code window, the
// minute-grid selection series and the ten similarity criteria. Python-free.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tick/personalized_peers/tick_files.hpp"

namespace zb::peers {

// Picks the stocks most comparable to one anchor stock on one date. Codes with files in both daily
// directories are narrowed to the anchor's code group, then either cut to a window of neighbouring
// codes or ranked by a similarity criterion. For ranking, each candidate's trade and order-book
// CSVs are folded into per-minute series on a shared 239-bin grid, and the anchor's series are
// scored against every other candidate's. Loading depends on the criterion, so the tables that say
// which files a criterion reads must agree with the series its score uses. Failures and stop
// requests travel back through Result.
constexpr int kSelectionBins = 239;
using GridSeries = std::array<double, kSelectionBins>;

// Bin of a minute of day on the selection grid, or -1 outside it.
inline int selection_bin(int32_t m) {
    if (m >= 570 && m <= 690) return m - 570;
    if (m >= 780 && m <= 897) return m - 659;
    return -1;
}

// Per-minute series of one stock. ret, amplitude and book_tilt come from the order-book file, the
// other four from the trade file. A side that is not loaded stays at zero, which a correlation
// scores as 0 rather than reporting an error.
struct SelectionSeries {
    std::string code;
    GridSeries ret{}, volume{}, volume_ratio{}, turnover_ratio{}, buy_ratio{}, amplitude{}, book_tilt{};
};

// Replaces NaN by the last earlier value, then by the next later one, then by 0. For example NaN,
// 2, NaN, 5 becomes NaN, 2, 2, 5 after the forward pass and 2, 2, 2, 5 after the backward pass,
// which can only change a leading gap. Zeros appear only when the whole series was NaN.
inline void fill_gaps(GridSeries& x) {
    double last = std::numeric_limits<double>::quiet_NaN();
    for (double& v : x) {
        if (std::isnan(v)) v = last;
        else last = v;
    }
    last = std::numeric_limits<double>::quiet_NaN();
    for (int k = kSelectionBins - 1; k >= 0; --k) {
        if (std::isnan(x[k])) x[k] = last;
        else last = x[k];
    }
    for (double& v : x)
        if (std::isnan(v)) v = 0.0;
}

// Sums volume and turnover per bin over the whole file first, then derives the ratios in a second
// loop. Row order does not matter for the bins, because each row is placed by its own time. The
// caller lends `row` as a reusable field buffer.
inline Result<Unit> load_selection_trades(const std::string& path, SelectionSeries& s, std::vector<std::string>& row) {
    OpenedCsv f;
    ZB_CHECK(open_csv(f, path, false, {"time", "volume", "turnover", "flag"}, row));
    GridSeries vol{}, to{}, buy{}, sell{};
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t rows = 1;; ++rows) {
        if (rows % kRowsPerStopCheck == 0 && stop.stop_requested()) return common::stopped();
        std::size_t n = 0;
        RowStatus st = f.reader.next(row, n);
        if (st == RowStatus::Unterminated) return unterminated_quote_error(path, f.reader.row_line());
        if (st == RowStatus::End || st == RowStatus::Error) break;
        if (st == RowStatus::Rejected) continue;
        auto flag = parse_i64_field(row, n, f.cols[3]);
        // Rows with flag 32 or an unreadable flag count nowhere, not even in the volume.
        if (!flag || *flag == 32) continue;
        auto t = parse_i64_field(row, n, f.cols[0]);
        if (!t) continue;
        int b = selection_bin(minute_of_day(*t));
        if (b < 0) continue;
        // Both amounts are parsed before either total changes, so a row with a bad turnover does
        // not leave its volume behind.
        auto v = parse_f64_field(row, n, f.cols[1]);
        if (!v) continue;
        auto w = parse_f64_field(row, n, f.cols[2]);
        if (!w) continue;
        vol[b] += *v;
        to[b] += *w;
        // Rows with any other flag still count in volume and turnover but belong to neither side,
        // so buy_ratio is a share of buy plus sell turnover, not of the bin's total.
        if (*flag == 66) buy[b] += *w;
        else if (*flag == 83) sell[b] += *w;
    }
    double sv = 0.0, st = 0.0;
    for (int k = 0; k < kSelectionBins; ++k) {
        sv += vol[k];
        st += to[k];
        // sv and st are running sums over the current bin and the four before it. From bin 5 on,
        // the bin that drops out is subtracted. The window runs over bins, so it spans the break
        // between bins 120 and 121.
        if (k >= 5) {
            sv -= vol[k - 5];
            st -= to[k - 5];
        }
        // The first bins have a shorter window and divide by the bins seen so far. Volumes 100,
        // 100, 400 give at k = 2 a mean of 600 / 3 = 200 and a ratio of 2.0. The 1e-6 keeps a
        // window without trades from dividing by zero.
        const double div = k < 4 ? double(k + 1) : 5.0;
        s.volume[k] = vol[k];
        s.volume_ratio[k] = vol[k] / (sv / div + 1e-6);
        s.turnover_ratio[k] = to[k] / (st / div + 1e-6);
        s.buy_ratio[k] = buy[k] / (sell[k] + buy[k] + 1e-6);
    }
    return Unit{};
}

// Builds open, high, low and close of the last price and the mean bid and ask volume per bin,
// fills empty bins, then derives the three series. Open and close are the first and last accepted
// rows in file order; times within a bin are not compared.
inline Result<Unit> load_selection_book(const std::string& path, SelectionSeries& s, std::vector<std::string>& row) {
    OpenedCsv f;
    ZB_CHECK(open_csv(f, path, true, {"time", "last_prc", "bid_vol10", "ask_vol10"}, row));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    GridSeries open, high, low, close, bid{}, ask{};
    // NaN marks a bin without snapshots, so that fill_gaps can tell it from a real value.
    open.fill(nan);
    high.fill(nan);
    low.fill(nan);
    close.fill(nan);
    std::array<uint64_t, kSelectionBins> count{};
    uint64_t accepted = 0;
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t rows = 1;; ++rows) {
        if (rows % kRowsPerStopCheck == 0 && stop.stop_requested()) return common::stopped();
        std::size_t n = 0;
        RowStatus st = f.reader.next(row, n);
        if (st == RowStatus::Unterminated) return unterminated_quote_error(path, f.reader.row_line());
        if (st == RowStatus::End || st == RowStatus::Error) break;
        if (st == RowStatus::Rejected) continue;
        auto price = parse_f64_field(row, n, f.cols[1]);
        if (!price || *price <= 0.0) continue;
        auto t = parse_i64_field(row, n, f.cols[0]);
        if (!t) continue;
        int b = selection_bin(minute_of_day(*t));
        if (b < 0) continue;
        auto bv = parse_f64_field(row, n, f.cols[2]);
        if (!bv) continue;
        auto av = parse_f64_field(row, n, f.cols[3]);
        if (!av) continue;
        const double p = *price;
        if (count[b] == 0) {
            open[b] = high[b] = low[b] = p;
        } else {
            high[b] = nan_max(high[b], p);
            low[b] = nan_min(low[b], p);
        }
        close[b] = p;
        bid[b] += *bv;
        ask[b] += *av;
        count[b] += 1;
        ++accepted;
    }
    if (accepted == 0) {
        // No snapshot in the grid: the day has no prices, so its series say nothing rather than
        // a -100 % return in every minute.
        s.ret.fill(nan);
        s.amplitude.fill(nan);
        s.book_tilt.fill(nan);
        return Unit{};
    }
    for (int k = 0; k < kSelectionBins; ++k) {
        if (count[k] > 0) {
            // Sums become per-snapshot means, so a bin with many snapshots does not outweigh a
            // quiet one. Empty bins turn into NaN here, because a zero would be taken as an empty
            // book instead of being filled from a neighbour.
            bid[k] /= double(count[k]);
            ask[k] /= double(count[k]);
        } else {
            bid[k] = ask[k] = nan;
        }
    }
    fill_gaps(close);
    fill_gaps(bid);
    fill_gaps(ask);
    // Must follow fill_gaps(close). An empty bin takes the carried close for open, high and low
    // too, which gives it a return and an amplitude of 0.
    for (int k = 0; k < kSelectionBins; ++k) {
        if (std::isnan(open[k])) open[k] = close[k];
        if (std::isnan(high[k])) high[k] = close[k];
        if (std::isnan(low[k])) low[k] = close[k];
    }
    for (int k = 0; k < kSelectionBins; ++k) {
        // The first bin has no predecessor and uses its own close as the reference.
        const double pc = k == 0 ? close[0] : close[k - 1];
        double d;
        // The return is measured within the minute, from open to close. Only an open of
        // practically zero falls back to the previous close, floored at 1e-6 so the division stays
        // defined.
        if (std::fabs(open[k]) > 1e-12) d = open[k];
        else d = std::isnan(pc) ? 1e-6 : std::max(pc, 1e-6);
        s.ret[k] = close[k] / d - 1.0;
        // The range is relative to the previous close: high 10.2, low 10.1 and previous close 10
        // give about 0.01.
        s.amplitude[k] = (high[k] - low[k]) / (std::fabs(pc) + 1e-6);
        // Bid 300 against ask 100 gives about 0.5; equal sides give 0.
        s.book_tilt[k] = (bid[k] - ask[k]) / (bid[k] + ask[k] + 1e-6);
    }
    return Unit{};
}

// Returns one entry per code, in the order of `codes`, so indices match the input. The first file
// that fails ends the whole load with its error; no partial list is returned.
inline Result<std::vector<SelectionSeries>> load_selection_series(const std::vector<std::string>& codes, int32_t date,
                                                                  bool load_trades, bool load_book) {
    std::vector<SelectionSeries> out;
    out.reserve(codes.size());
    std::vector<std::string> row;
    for (const std::string& code : codes) {
        if (common::current_stop_token().stop_requested()) return common::stopped();
        SelectionSeries s;
        s.code = code;
        if (load_trades) ZB_CHECK(load_selection_trades(transaction_path(code, date), s, row));
        if (load_book) ZB_CHECK(load_selection_book(market_data_path(code, date), s, row));
        out.push_back(std::move(s));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Series statistics
// ---------------------------------------------------------------------------------------------
inline double finite_mean(const GridSeries& x) {
    double s = 0.0;
    std::size_t n = 0;
    for (double v : x)
        if (std::isfinite(v)) s += v, ++n;
    return n == 0 ? 0.0 : s / double(n);
}
// Sample deviation (divisor n - 1) of the finite values, 0 when fewer than two remain.
inline double finite_std(const GridSeries& x) {
    double s = 0.0;
    std::size_t n = 0;
    for (double v : x)
        if (std::isfinite(v)) s += v, ++n;
    if (n < 2) return 0.0;
    const double m = s / double(n);
    double q = 0.0;
    for (double v : x)
        if (std::isfinite(v)) q += (v - m) * (v - m);
    return std::sqrt(q / double(n - 1));
}
inline double finite_mean(const std::vector<double>& x) {
    double s = 0.0;
    std::size_t n = 0;
    for (double v : x)
        if (std::isfinite(v)) s += v, ++n;
    return n == 0 ? 0.0 : s / double(n);
}
inline double finite_std(const std::vector<double>& x) {
    double s = 0.0;
    std::size_t n = 0;
    for (double v : x)
        if (std::isfinite(v)) s += v, ++n;
    if (n < 2) return 0.0;
    const double m = s / double(n);
    double q = 0.0;
    for (double v : x)
        if (std::isfinite(v)) q += (v - m) * (v - m);
    return std::sqrt(q / double(n - 1));
}

// Pearson correlation over the positions where both inputs are finite, within the shorter length.
// The means come from those same pairs, so a gap on one side drops the other side's value as well.
// Fewer than two pairs or a practically constant series give 0, which ranks as no similarity.
inline double finite_pair_corr(const double* x, std::size_t nx, const double* y, std::size_t ny) {
    const std::size_t n = std::min(nx, ny);
    double sx = 0.0, sy = 0.0;
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(x[i]) && std::isfinite(y[i])) sx += x[i], sy += y[i], ++k;
    if (k < 2) return 0.0;
    const double mx = sx / double(k), my = sy / double(k);
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!(std::isfinite(x[i]) && std::isfinite(y[i]))) continue;
        const double dx = x[i] - mx, dy = y[i] - my;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    const double d = std::sqrt(sxx * syy);
    if (d <= 1e-12) return 0.0;
    return sxy / d;
}
inline double finite_pair_corr(const GridSeries& x, const GridSeries& y) {
    return finite_pair_corr(x.data(), x.size(), y.data(), y.size());
}

// Eight-value profile of a stock for the multidimensional criterion.
inline std::array<double, 8> multidim_profile(const SelectionSeries& s) {
    std::array<double, 8> p{};
    p[0] = finite_std(s.ret);
    // The logarithm compresses volume, whose scale differs widely between stocks.
    p[1] = std::log(1.0 + finite_mean(s.volume));
    p[2] = finite_mean(s.turnover_ratio);
    p[3] = finite_mean(s.amplitude);
    p[4] = finite_mean(s.buy_ratio);
    p[5] = finite_mean(s.book_tilt);
    // Shape of the return distribution over the finite returns.
    double sum = 0.0;
    std::size_t n = 0;
    for (double v : s.ret)
        if (std::isfinite(v)) sum += v, ++n;
    if (n >= 3) {
        const double mu = sum / double(n);
        double q = 0.0;
        for (double v : s.ret)
            if (std::isfinite(v)) q += (v - mu) * (v - mu);
        const double sd = std::sqrt(q / double(n - 1));
        // A flat return series leaves both shape values at 0 instead of dividing by a vanishing
        // deviation.
        if (sd > 1e-12) {
            double m3 = 0.0, m4 = 0.0;
            for (double v : s.ret) {
                if (!std::isfinite(v)) continue;
                const double z = (v - mu) / sd;
                m3 += z * z * z;
                m4 += z * z * z * z;
            }
            // Third and fourth moments of the standardised returns. Subtracting 3 puts a normal
            // distribution near 0.
            p[6] = m3 / double(n);
            if (n >= 4) p[7] = m4 / double(n) - 3.0;
        }
    }
    return p;
}

// Puts the eight profile values on a common scale, so that none dominates the distance taken
// later. Values 1 and 3 in a column have mean 2 and deviation 1.414, and become -0.707 and 0.707.
inline void zscore_columns(std::vector<std::array<double, 8>>& rows) {
    std::vector<double> col(rows.size());
    for (int j = 0; j < 8; ++j) {
        for (std::size_t i = 0; i < rows.size(); ++i) col[i] = rows[i][j];
        const double m = finite_mean(col);
        double s = finite_std(col);
        // The negated comparison also catches NaN. In a constant column every row becomes about 0,
        // so it adds nothing to the distance.
        if (!(s >= 1e-6)) s = 1e-6;
        for (auto& r : rows) r[j] = (r[j] - m) / s;
    }
}

// ---------------------------------------------------------------------------------------------
// Codes, groups and windows
// ---------------------------------------------------------------------------------------------
inline std::string code_group_key(const std::string& code) {
    if (code.size() >= 2 && code[0] == '6' && code[1] == '8') return "68";
    if (code.empty()) return "";
    // The first character (a whole UTF-8 sequence when it is not ASCII).
    std::size_t len = 1;
    const unsigned char b = static_cast<unsigned char>(code[0]);
    if (b >= 0xF0) len = 4;
    else if (b >= 0xE0) len = 3;
    else if (b >= 0xC0) len = 2;
    return code.substr(0, std::min(len, code.size()));
}

inline std::string_view code_of_entry(std::string_view name) {
    const std::size_t u = name.find('_');
    return u == std::string_view::npos ? name : name.substr(0, u);
}

// Returns up to `size` consecutive codes around the anchor, which must be present. The caller
// passes a sorted list, since neighbours are taken by position.
inline Result<std::vector<std::string>> code_window(const std::vector<std::string>& codes, const std::string& anchor,
                                                    uint64_t size) {
    const std::size_t n = codes.size();
    if (n == 0) return value_error("同组股票列表为空");
    std::size_t i = n;
    for (std::size_t k = 0; k < n; ++k)
        if (codes[k] == anchor) {
            i = k;
            break;
        }
    if (i == n) return value_error("未在候选股票中找到锚点股票: " + anchor);
    // Clamped to 1..n, so the window holds at least the anchor and never exceeds the list.
    const std::size_t sz = static_cast<std::size_t>(std::min<uint64_t>(std::max<uint64_t>(size, 1), n));
    // With an even size the extra place goes after the anchor: size 4 at index 5 of 10 covers
    // indices 4 to 7.
    const std::size_t back = (sz - 1) / 2;
    std::size_t start = i >= back ? i - back : 0;
    std::size_t end = std::min(start + sz, n);
    // Near the end of the list the window slides back to keep its size: size 4 at index 9 of 10
    // starts as 8 to 9 and becomes 6 to 9.
    if (end - start < sz) start = end >= sz ? end - sz : 0;
    return std::vector<std::string>(codes.begin() + static_cast<std::ptrdiff_t>(start),
                                    codes.begin() + static_cast<std::ptrdiff_t>(end));
}

// Lists the codes of a directory's entries (in listing order); false with `err` set when the
// directory cannot be listed. Entries that cannot be read or whose names are not UTF-8 are skipped.
template <class Emit>
inline bool list_codes(const std::string& dir, std::string& err, Emit&& emit) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        err = std::strerror(errno);
        return false;
    }
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (e == nullptr) break;  // the end, or an entry that cannot be read: the listing stops
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        if (!common::utf8_valid(name)) continue;
        // The view points into the directory entry, which the next readdir may overwrite, so
        // `emit` must copy what it keeps. A code comes up once per matching entry, so it can
        // repeat.
        emit(code_of_entry(name));
    }
    ::closedir(d);
    return true;
}

// A new criterion needs a name in criterion_of, its inputs in criterion_reads_trades or
// criterion_reads_book, and a case in criterion_score.
enum class Criterion { CoMove, Granger, RetCorr, VolCorr, CoBurst, Multidim, TurnoverCorr, AmplitudeCorr, BookTiltCorr,
                       BuyRatioCorr, None };

inline Criterion criterion_of(std::string_view s) {
    static constexpr std::pair<const char*, Criterion> table[] = {
        {"co_move", Criterion::CoMove},          {"granger", Criterion::Granger},
        {"ret_corr", Criterion::RetCorr},        {"vol_corr", Criterion::VolCorr},
        {"co_burst", Criterion::CoBurst},        {"multidim", Criterion::Multidim},
        {"turnover_corr", Criterion::TurnoverCorr}, {"amplitude_corr", Criterion::AmplitudeCorr},
        {"book_tilt_corr", Criterion::BookTiltCorr}, {"buy_ratio_corr", Criterion::BuyRatioCorr}};
    for (const auto& [name, c] : table)
        if (s == name) return c;
    return Criterion::None;
}
inline bool criterion_reads_trades(Criterion c) {
    return c == Criterion::VolCorr || c == Criterion::CoBurst || c == Criterion::Multidim ||
           c == Criterion::TurnoverCorr || c == Criterion::BuyRatioCorr;
}
inline bool criterion_reads_book(Criterion c) {
    return c == Criterion::CoMove || c == Criterion::Granger || c == Criterion::RetCorr || c == Criterion::Multidim ||
           c == Criterion::AmplitudeCorr || c == Criterion::BookTiltCorr;
}

// Larger means more similar. Correlations keep their sign, so a strongly opposite stock ranks
// last. Multidim is not handled here and would give 0: it needs all candidates at once for
// scaling, so select_peer_universe computes it.
inline double criterion_score(Criterion c, const SelectionSeries& a, const SelectionSeries& s) {
    switch (c) {
        case Criterion::CoMove: {
            std::size_t both = 0, agree = 0;
            for (int k = 0; k < kSelectionBins; ++k) {
                const double x = a.ret[k], y = s.ret[k];
                if (!std::isfinite(x) || !std::isfinite(y)) continue;
                ++both;
                // A return of exactly 0 agrees with either direction, so minutes without movement
                // raise the score.
                if ((x >= 0 && y >= 0) || (x <= 0 && y <= 0)) ++agree;
            }
            return both == 0 ? 0.0 : double(agree) / double(both);
        }
        case Criterion::Granger: {
            double best = 0.0;
            const std::size_t n = kSelectionBins;
            for (std::size_t lag = 1; lag <= 3; ++lag) {
                if (n < lag + 1) continue;
                // r1 pairs the anchor's return at k + lag with the candidate's at k, and r2 swaps
                // the roles. The score is the largest absolute correlation over lags 1 to 3, so
                // who leads and the sign are both ignored.
                const double r1 = finite_pair_corr(a.ret.data() + lag, n - lag, s.ret.data(), n);
                const double r2 = finite_pair_corr(s.ret.data() + lag, n - lag, a.ret.data(), n);
                best = std::max(best, std::fabs(r1));
                best = std::max(best, std::fabs(r2));
            }
            return best;
        }
        case Criterion::RetCorr: return finite_pair_corr(a.ret, s.ret);
        case Criterion::VolCorr: return finite_pair_corr(a.volume, s.volume);
        case Criterion::CoBurst: {
            std::size_t hits = 0;
            for (int k = 0; k < kSelectionBins; ++k) {
                const double x = a.volume_ratio[k], y = s.volume_ratio[k];
                if (std::isfinite(x) && std::isfinite(y) && x >= 1.5 && y >= 1.5) ++hits;
            }
            // Divides by the full grid, not by the finite pairs: 12 shared bursts give 12 / 239,
            // about 0.05.
            return double(hits) / double(kSelectionBins);
        }
        case Criterion::TurnoverCorr: return finite_pair_corr(a.turnover_ratio, s.turnover_ratio);
        case Criterion::AmplitudeCorr: return finite_pair_corr(a.amplitude, s.amplitude);
        case Criterion::BookTiltCorr: return finite_pair_corr(a.book_tilt, s.book_tilt);
        case Criterion::BuyRatioCorr: return finite_pair_corr(a.buy_ratio, s.buy_ratio);
        default: return 0.0;
    }
}

// IEEE 754 total-order key: larger key, larger value (a positive NaN above +inf).
inline int64_t total_order_key(double v) {
    int64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b < 0 ? b ^ INT64_MAX : b;
}

// Returns a sorted list of codes that includes the anchor. `method` is "code" for the plain
// window, a criterion name to rank the whole group, or "code_" plus a criterion name to rank only
// a window around the anchor.
inline Result<std::vector<std::string>> select_peer_universe(int32_t date, const std::string& symbol,
                                                              uint64_t universe_size, const std::string& method) {
    // Also protects universe_size - 1 further down from wrapping around.
    if (universe_size == 0) return value_error("universe_size 必须大于0");
    const std::string group = code_group_key(symbol);
    const std::string day = date_dir(date);
    const std::string tdir = join_path(day, "transaction"), mdir = join_path(day, "market_data");
    std::unordered_set<std::string> trade_codes;
    std::string err;
    if (!list_codes(tdir, err, [&](std::string_view c) { trade_codes.emplace(c); }))
        return runtime_error("读取交易目录失败: dir=" + tdir + ", err=" + err);
    std::vector<std::string> codes;
    if (!list_codes(mdir, err, [&](std::string_view c) {
            std::string s(c);
            // Only codes found in both directories become candidates, whichever files the
            // criterion reads.
            if (trade_codes.count(s)) codes.push_back(std::move(s));
        }))
        return runtime_error("读取盘口目录失败: dir=" + mdir + ", err=" + err);
    // Directory order is unspecified; code_window relies on sorted neighbours.
    std::sort(codes.begin(), codes.end());
    std::vector<std::string> grp;
    for (auto& c : codes)
        if (code_group_key(c) == group) grp.push_back(std::move(c));
    if (grp.empty()) return value_error("未找到与锚点同分组的股票: " + symbol);

    std::string_view m(method);
    std::vector<std::string> pool;
    std::string_view crit_name;
    if (m == "code") return code_window(grp, symbol, universe_size);
    if (m.substr(0, 5) == "code_") {
        crit_name = m.substr(5);
        uint64_t p = grp.size();
        // The pool is three times the requested size, at least 300 and at most the group: 50 gives
        // 300, 200 gives 600. The check keeps the multiplication from overflowing; beyond it the
        // whole group is used.
        if (universe_size <= std::numeric_limits<uint64_t>::max() / 3)
            p = std::min<uint64_t>(std::max<uint64_t>(300, 3 * universe_size), grp.size());
        ZB_TRY(auto w, code_window(grp, symbol, p));
        pool = std::move(w);
    } else {
        crit_name = m;
        pool = std::move(grp);
    }
    const Criterion crit = criterion_of(crit_name);
    if (crit == Criterion::None) return value_error("不支持的selection_method: " + std::string(crit_name));
    ZB_TRY(auto series, load_selection_series(pool, date, criterion_reads_trades(crit), criterion_reads_book(crit)));
    // Ranking the whole group has not yet checked that the anchor is in it, unlike the window
    // path, where code_window already fails.
    std::size_t anchor = series.size();
    for (std::size_t i = 0; i < series.size(); ++i)
        if (series[i].code == symbol) {
            anchor = i;
            break;
        }
    if (anchor == series.size()) return value_error("未找到锚点股票: " + symbol);
    // Nothing to rank out, so the pool is returned unscored. The series were loaded all the same,
    // so a file error still surfaces for a small pool.
    if (pool.size() <= universe_size) {
        std::sort(pool.begin(), pool.end());
        return pool;
    }
    std::map<std::string, double> scores;
    if (crit == Criterion::Multidim) {
        std::vector<std::array<double, 8>> prof(series.size());
        for (std::size_t i = 0; i < series.size(); ++i) prof[i] = multidim_profile(series[i]);
        // The anchor's row takes part in the scaling, so this must run before distances are taken.
        zscore_columns(prof);
        for (std::size_t i = 0; i < series.size(); ++i) {
            if (i == anchor) continue;
            double q = 0.0;
            for (int j = 0; j < 8; ++j) q += (prof[i][j] - prof[anchor][j]) * (prof[i][j] - prof[anchor][j]);
            // The distance is negated so that, as with the other criteria, the largest score is
            // the closest stock.
            scores[series[i].code] = -std::sqrt(q);
        }
    } else {
        for (std::size_t i = 0; i < series.size(); ++i) {
            if (i == anchor) continue;
            scores[series[i].code] = criterion_score(crit, series[anchor], series[i]);
        }
    }
    std::vector<std::pair<std::string, double>> ranked(scores.begin(), scores.end());
    // Highest score first; equal scores fall back to code order, which keeps the result
    // reproducible.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) {
        const int64_t kx = total_order_key(x.second), ky = total_order_key(y.second);
        if (kx != ky) return kx > ky;
        return x.first < y.first;
    });
    std::vector<std::string> out;
    // One place is reserved for the anchor: a size of 20 keeps the 19 best peers.
    const std::size_t keep = static_cast<std::size_t>(std::min<uint64_t>(universe_size - 1, ranked.size()));
    for (std::size_t i = 0; i < keep; ++i) out.push_back(ranked[i].first);
    out.push_back(symbol);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace zb::peers
