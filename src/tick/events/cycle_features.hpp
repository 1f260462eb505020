// Price-cycle features: crossings of each grid price by a threshold, B segments between two
// crossings of one direction, 23 features per segment and six statistics per feature. Python-free.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/views.hpp"
#include "core/stop_token.hpp"
#include "tick/events/cycle_book_grid.hpp"

namespace zb::cycle {

constexpr std::size_t kFeatures = 23;
constexpr std::size_t kStats = 6;
// 23 features times 6 statistics give 138 values, stored feature by feature: statistic s of
// feature f is at f * kStats + s.
constexpr std::size_t kSummary = kFeatures * kStats;

struct CrossingEvent {
    uint64_t trade_index;
    int64_t timestamp;
    bool upward;
};

// A stretch between two consecutive events of one direction. Both ends are inclusive, so the trade
// that ends a segment also starts the next one.
struct BSegment {
    int64_t start_time, end_time;
    uint64_t start_index, end_index;
};

// Parallel columns with one entry per trade, held as views: the arrays behind them must outlive
// the analysis and have equal lengths.
struct Trades {
    ArrayView1<int64_t> time;
    ArrayView1<double> price, volume;
    ArrayView1<int32_t> flag;
};

inline double nan() { return std::numeric_limits<double>::quiet_NaN(); }

// A tenth of the tick, with the tick taken as at least 1e-6. A tick of 0.01 gives 0.001, and a
// tick of 0 gives 1e-7. fmax ignores a NaN argument, so a NaN tick also gives 1e-7.
inline double level_tolerance(double tick) { return std::fmax(tick, 1e-6) / 10; }

// The base order must match the f[...] indices in segment_features and the suffix order the s[...]
// indices in aggregate_segment_features. For example, vwap is feature 3 and _max is statistic 2,
// so "vwap_max" is at 3 * 6 + 2 = 20. The buy argument changes only the three depth names.
inline std::vector<std::string> cycle_feature_names(bool buy) {
    const char* depth = buy ? "bid" : "ask";
    const std::vector<std::string> base = {
        "duration_ms", "total_volume", "trade_count", "vwap", "min_price", "max_price", "buy_ratio", "sell_ratio",
        "start_spread", "spread_change", "mid_return_bp", "start_distance_to_level", "end_distance_to_level",
        std::string("avg_") + depth + "_depth", std::string("max_") + depth + "_depth",
        std::string("min_") + depth + "_depth", "vol_at_level", "count_at_level", "time_between_ms", "trades_between",
        "start_price", "end_price", "total_return_bp"};
    static const char* suffix[kStats] = {"_mean", "_cv", "_max", "_corr_seq", "_abs_corr_seq", "_autocorr"};
    std::vector<std::string> names;
    for (const auto& b : base)
        for (const char* s : suffix) names.push_back(b + s);
    return names;
}

// Falling (first) and rising (second) crossing events of grid price p. The scan of every trade
// looks at `stop` every kStopEveryWork trades; once it is set the events are left unfinished.
inline std::pair<std::vector<CrossingEvent>, std::vector<CrossingEvent>> crossing_scan(const Trades& tr, double p,
                                                                                         double eps, double drop,
                                                                                         double rise,
                                                                                         common::StopEvery& stop) {
    std::vector<CrossingEvent> down, up;
    // 1 means the last trade was above the band p ± eps, -1 below it, and 0 inside it or no trade
    // yet. Starting at 0 means that a first trade far enough from p already counts as an event.
    int state = 0;
    constexpr std::ptrdiff_t kPiece = static_cast<std::ptrdiff_t>(common::kStopEveryWork);
    for (std::ptrdiff_t i0 = 0; i0 < tr.price.len; i0 += kPiece) {
        const std::ptrdiff_t i1 = tr.price.len - i0 > kPiece ? i0 + kPiece : tr.price.len;
        for (std::ptrdiff_t i = i0; i < i1; ++i) {
            const double x = tr.price[i];
            if (x > p + eps) {
                // An event needs the trade that leaves the band to reach the threshold at once.
                // With p = 10, eps = 0.001 and rise = 0.05, 10.00 then 10.06 is an event, but
                // 10.00, 10.02, 10.06 is not: 10.02 already sets the state to 1. A jump from below
                // the band straight to 10.06 counts too.
                if (state != 1 && x >= (rise + p) - eps) up.push_back({static_cast<uint64_t>(i), tr.time[i], true});
                state = 1;
            } else if (x < p - eps) {
                if (state != -1 && x <= (p - drop) + eps) down.push_back({static_cast<uint64_t>(i), tr.time[i], false});
                state = -1;
            } else {
                // A trade within eps of p arms both directions again. A NaN price fails both
                // comparisons and ends up here as well.
                state = 0;
            }
        }
        if (stop.after(static_cast<std::size_t>(i1 - i0))) break;
    }
    return {std::move(down), std::move(up)};
}

// Joins neighbours, so n events give n - 1 segments and fewer than two give none. Events at trades
// 5, 9 and 14 give 5 to 9 and 9 to 14. Writing the bound as k + 1 < size avoids unsigned wrap on
// an empty list.
inline std::vector<BSegment> pair_crossing_events(const std::vector<CrossingEvent>& ev) {
    std::vector<BSegment> out;
    for (std::size_t k = 0; k + 1 < ev.size(); ++k)
        out.push_back({ev[k].timestamp, ev[k + 1].timestamp, ev[k].trade_index, ev[k + 1].trade_index});
    return out;
}

// Number of snapshots with timestamp <= t (binary search, no order assumption needed for safety).
inline std::size_t snapshots_upto(const std::vector<BookSnapshot>& book, int64_t t) {
    // The answer is meaningful when the timestamps ascend; in other cases the loop still ends and
    // stays in range. With stamps 10, 20, 30, snapshots_upto(20) is 2 and snapshots_before(20) is
    // 1.
    std::size_t lo = 0, hi = book.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (book[mid].timestamp <= t) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}
// Number of snapshots with timestamp < t.
inline std::size_t snapshots_before(const std::vector<BookSnapshot>& book, int64_t t) {
    std::size_t lo = 0, hi = book.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (book[mid].timestamp < t) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// ok stays false when there is no snapshot yet or a side lacks level 1; spread and mid must not be
// used then.
struct Quote {
    bool ok = false;
    double spread = 0.0, mid = 0.0;
};

// Takes the latest snapshot at or before t. If that one lacks a side, the search does not go back
// to an older snapshot.
inline Quote quote_at(const std::vector<BookSnapshot>& book, int64_t t) {
    Quote q;
    const std::size_t n = snapshots_upto(book, t);
    if (n == 0) return q;
    const BookSnapshot& s = book[n - 1];
    const BookLevel *bid1 = nullptr, *ask1 = nullptr;
    for (const auto& l : s.bids)
        if (l.number == 1) {
            bid1 = &l;
            break;
        }
    for (const auto& l : s.asks)
        if (l.number == 1) {
            ask1 = &l;
            break;
        }
    if (!bid1 || !ask1) return q;
    q.ok = true;
    q.spread = ask1->price - bid1->price;
    q.mid = (bid1->price + ask1->price) * 0.5;
    return q;
}

// The passes over the segment's trades and snapshots look at `stop` every kStopEveryWork of them;
// once it is set the features are left unfinished.
inline std::vector<double> segment_features(const Trades& tr, const std::vector<BookSnapshot>& book,
                                            const BSegment& seg, double p, double eps, bool buy,
                                            common::StopEvery& stop) {
    // Features start as NaN, so those that cannot be computed stay NaN and are later left out of
    // the statistics.
    std::vector<double> f(kFeatures, nan());
    const uint64_t n = static_cast<uint64_t>(tr.price.len);
    // Last trade index, inclusive. Segments come from scanned trades, so n is at least 1 and n - 1
    // does not wrap.
    const uint64_t last = std::min<uint64_t>(seg.end_index, n - 1);
    double total = 0.0, pv = 0.0, buyv = 0.0, sellv = 0.0, vol_at = 0.0;
    double mn = std::numeric_limits<double>::infinity(), mx = -std::numeric_limits<double>::infinity();
    uint64_t count = 0, count_at = 0;
    constexpr uint64_t kPiece = common::kStopEveryWork;
    for (uint64_t i0 = seg.start_index; i0 <= last; i0 += kPiece) {
        // Splits the inclusive range into pieces. With a piece of 4, start 2 and last 9, the
        // pieces are 2 to 5 and 6 to 9.
        const uint64_t i1 = last - i0 >= kPiece ? i0 + kPiece : last + 1;
        for (uint64_t i = i0; i < i1; ++i) {
            const auto ii = static_cast<std::ptrdiff_t>(i);
            const int64_t t = tr.time[ii];
            // The index range sets the scan and the time window filters inside it. Trades that
            // share the start or end stamp but lie outside the index range are not counted.
            if (t < seg.start_time || t > seg.end_time) continue;
            const double x = tr.price[ii], v = tr.volume[ii];
            total += v;
            pv += x * v;
            ++count;
            // A NaN price is kept out of the minimum and maximum, but it has already made pv, and
            // so the vwap, NaN.
            if (!std::isnan(x)) {
                if (x < mn) mn = x;
                if (x > mx) mx = x;
            }
            // Volume with any other flag counts in the total only, so the two ratios can add up to
            // less than 1.
            if (tr.flag[ii] == 66) buyv += v;
            else if (tr.flag[ii] == 83) sellv += v;
        }
        if (stop.after(i1 - i0)) return f;
    }
    for (uint64_t i0 = seg.start_index; i0 <= last; i0 += kPiece) {
        const uint64_t i1 = last - i0 >= kPiece ? i0 + kPiece : last + 1;
        for (uint64_t i = i0; i < i1; ++i) {
            const auto ii = static_cast<std::ptrdiff_t>(i);
            const int64_t t = tr.time[ii];
            if (t < seg.start_time || t > seg.end_time) continue;
            if (std::fabs(tr.price[ii] - p) <= eps) {
                vol_at += tr.volume[ii];
                ++count_at;
            }
        }
        if (stop.after(i1 - i0)) return f;
    }
    // A timestamp difference of 1,500,000 gives a duration of 1.5.
    const double duration = static_cast<double>(seg.end_time - seg.start_time) / 1e6;
    f[0] = duration;
    f[1] = total;
    f[2] = static_cast<double>(count);
    // Without positive volume the vwap and both ratios stay NaN instead of dividing by zero.
    if (total > 0) {
        f[3] = pv / total;
        f[6] = buyv / total;
        f[7] = sellv / total;
    }
    f[4] = mn;
    f[5] = mx;
    const Quote qs = quote_at(book, seg.start_time), qe = quote_at(book, seg.end_time);
    if (qs.ok) {
        f[8] = qs.spread;
        f[11] = std::fabs(qs.mid - p);
    }
    if (qs.ok && qe.ok) {
        f[9] = qe.spread - qs.spread;
        // The change in mid is scaled by the grid price p, not by the starting mid: 10.00 to 10.02
        // at p = 10 gives 20.
        f[10] = (qe.mid - qs.mid) / p * 10000;
    }
    if (qe.ok) f[12] = std::fabs(qe.mid - p);
    // The half-open range from..to covers the snapshots stamped within the segment's times, both
    // ends included.
    const std::size_t from = snapshots_before(book, seg.start_time), to = snapshots_upto(book, seg.end_time);
    double dsum = 0.0, dmax = 0.0, dmin = 0.0;
    std::size_t dn = 0;
    for (std::size_t s = from; s < to; ++s) {
        // Reports full pieces here and the remainder after the loop, so 10 snapshots with a piece
        // of 4 are counted as 4 + 4 + 2.
        if ((s - from) % kPiece == kPiece - 1 && stop.after(kPiece)) return f;
        const auto& levels = buy ? book[s].bids : book[s].asks;
        for (const auto& l : levels) {
            // At most one level per snapshot is used. Snapshots that do not show p are skipped and
            // not averaged in as zero: volumes of 300, absent and 500 give a mean of 400.
            if (std::fabs(l.price - p) <= eps) {
                dsum += l.volume;
                if (l.volume > dmax) dmax = l.volume;
                // The first match must set dmin whatever its volume, because its starting value of
                // 0 would otherwise win.
                if (dn == 0 || l.volume < dmin) dmin = l.volume;
                ++dn;
                break;
            }
        }
    }
    if (to > from && stop.after((to - from) % kPiece)) return f;
    // If p never appears in the book, the depths are 0, not NaN, so such a segment still counts in
    // the statistics.
    f[13] = dn ? dsum / static_cast<double>(dn) : 0.0;
    f[14] = dn ? dmax : 0.0;
    f[15] = dn ? dmin : 0.0;
    f[16] = vol_at;
    f[17] = static_cast<double>(count_at);
    f[18] = duration;
    f[19] = static_cast<double>(seg.end_index - seg.start_index);
    // The count above is a difference of indices: trades 5 to 9 give 4, while trade_count can
    // reach 5 because it includes both ends.
    const double sp = tr.price[static_cast<std::ptrdiff_t>(std::min<uint64_t>(seg.start_index, n - 1))];
    const double ep = tr.price[static_cast<std::ptrdiff_t>(last)];
    f[20] = sp;
    f[21] = ep;
    f[22] = (ep - sp) / sp * 10000;
    return f;
}

// Pearson correlation by the sum formula; NaN when the product under the root is <= 0 (or NaN).
inline double sum_corr(const double* x, const double* y, std::size_t k) {
    double sx = 0.0, sy = 0.0, sxy = 0.0, sxx = 0.0, syy = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        sx += x[i];
        sy += y[i];
        sxy += x[i] * y[i];
        sxx += x[i] * x[i];
        syy += y[i] * y[i];
    }
    const double kd = static_cast<double>(k);
    // For x = 1, 2, 3 and y = 2, 4, 6 the product is 6 * 24 = 144 and the numerator 84 - 72 = 12,
    // so the result is 12 / 12 = 1. A constant series makes one factor zero.
    const double prod = (kd * sxx - sx * sx) * (kd * syy - sy * sy);
    if (!(prod > 0)) return nan();
    return (kd * sxy - sx * sy) / std::sqrt(prod);
}

// Handles one feature column at a time. With no rows the result stays NaN throughout.
inline std::vector<double> aggregate_segment_features(const std::vector<std::vector<double>>& rows) {
    std::vector<double> out(kSummary, nan());
    const std::size_t nf = rows.empty() ? 0 : rows[0].size();
    for (std::size_t f = 0; f < nf && f < kFeatures; ++f) {
        std::vector<double> v;
        // Dropping NaN closes the gaps, so the sequence and lag statistics below use positions
        // among the kept values, not segment numbers.
        for (const auto& r : rows)
            if (!std::isnan(r[f])) v.push_back(r[f]);
        double* s = out.data() + f * kStats;
        const std::size_t k = v.size();
        if (k == 0) continue;
        // One value gives a mean and a maximum; the other four statistics need at least two values
        // and stay NaN.
        if (k == 1) {
            s[0] = v[0];
            s[2] = v[0];
            continue;
        }
        double sum = 0.0;
        for (double x : v) sum += x;
        const double mean = sum / static_cast<double>(k);
        double d2 = 0.0, mx = v[0];
        for (double x : v) {
            d2 += (x - mean) * (x - mean);
            if (x > mx) mx = x;
        }
        s[0] = mean;
        // Sample standard deviation over the mean: 2 and 4 give 1.414 / 3 = 0.471. The sign
        // follows the mean, and a mean within 1e-10 of zero leaves NaN.
        if (std::fabs(mean) > 1e-10) s[1] = std::sqrt(d2 / static_cast<double>(k - 1)) / mean;
        s[2] = mx;
        std::vector<double> pos(k);
        for (std::size_t i = 0; i < k; ++i) pos[i] = static_cast<double>(i + 1);
        s[3] = sum_corr(pos.data(), v.data(), k);
        s[4] = std::fabs(s[3]);
        // Correlates each kept value with the next one. Two values would form a single pair, which
        // has no correlation, so three are required.
        if (k >= 3) s[5] = sum_corr(v.data(), v.data() + 1, k - 1);
    }
    return out;
}

// An empty optional means that the side was not requested or had no segment. The segment counts
// are filled in either case.
struct LevelCycleRecord {
    std::optional<std::vector<double>> buy, sell;
    double price;
    uint64_t buy_segments, sell_segments;
};

// Treats the grid prices independently. Falling events form the buy segments, measured on bid
// depth, and rising events the sell segments, measured on ask depth.
inline std::vector<LevelCycleRecord> price_cycles(const Trades& tr, const std::vector<BookSnapshot>& book,
                                                  const std::vector<double>& grid, double tick, double drop,
                                                  double rise, bool want_buy, bool want_sell) {
    std::vector<LevelCycleRecord> out;
    out.reserve(grid.size());
    // The call's stop token, looked at per grid price and every kStopEveryWork units inside one:
    // trades scanned, and per segment the trades and snapshots it spans. A stopped call's records
    // are dropped.
    common::StopEvery stop(common::current_stop_token());
    for (double p : grid) {
        if (stop.now()) return out;
        const double eps = level_tolerance(tick);
        auto [down, up] = crossing_scan(tr, p, eps, drop, rise, stop);
        // A stopped scan leaves its events unfinished, so this check must come before they are
        // paired.
        if (stop.token().stop_requested()) return out;
        const auto buy_seg = pair_crossing_events(down), sell_seg = pair_crossing_events(up);
        LevelCycleRecord rec{std::nullopt, std::nullopt, p, buy_seg.size(), sell_seg.size()};
        auto summary = [&](const std::vector<BSegment>& segs, bool buy) {
            std::vector<std::vector<double>> rows;
            rows.reserve(segs.size());
            for (const auto& s : segs) {
                rows.push_back(segment_features(tr, book, s, p, eps, buy, stop));
                if (stop.after(1)) break;
            }
            return aggregate_segment_features(rows);
        };
        if (want_buy && !buy_seg.empty()) rec.buy = summary(buy_seg, true);
        if (want_sell && !sell_seg.empty()) rec.sell = summary(sell_seg, false);
        // A stop during the summaries leaves part-built statistics, so the record is dropped here
        // before it can be stored.
        if (stop.token().stop_requested()) return out;
        out.push_back(std::move(rec));
    }
    return out;
}

}  // namespace zb::cycle
