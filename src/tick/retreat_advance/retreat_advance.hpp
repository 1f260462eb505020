// Retreat-advance episodes: a local high (or low) met by an abnormally large resting order,
// followed by a pull-back and a breakthrough (or a turning point). Two generations share the
// extreme rule, the threshold, the price key and the episode measures. Python-free. The walks over
// the extremes look at the call's stop token once per extreme, and an episode's scans and measures every
// 2^16 trades or book rows (one episode may span the whole day).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/checked.hpp"
#include "core/stop_token.hpp"
#include "core/stoppable_sort.hpp"
#include "tick/retreat_advance/episode_parts.hpp"

namespace zb::retreat {

struct TradeColumns {
    std::vector<double> times, prices, volumes, flags;
};
struct BookColumns {
    std::vector<double> times, prices, volumes;
};

// One episode: the extreme's price and time, the end's time, the extreme's and the end's index.
struct RetreatAdvanceProcess {
    double extreme_price;
    double extreme_time;
    double end_time;
    std::size_t start_index;
    std::size_t end_index;
};

inline Result<Unit> check_lengths(const TradeColumns& tr, const BookColumns& ob) {
    const std::size_t n = tr.times.size();
    if (tr.prices.size() != n || tr.volumes.size() != n || tr.flags.size() != n)
        return value_error("逐笔成交数据各列长度不一致");
    const std::size_t m = ob.times.size();
    if (ob.prices.size() != m || ob.volumes.size() != m) return value_error("盘口快照数据各列长度不一致");
    return Unit{};
}

// The order book indexed for the trigger and large-volume questions.
class BookIndex {
public:
    BookIndex(const BookColumns& ob, double threshold) : ob_(ob) {
        std::vector<std::size_t> large;
        for (std::size_t s = 0; s < ob.volumes.size(); ++s)
            if (ob.volumes[s] >= threshold) large.push_back(s);
        large_by_time_ = SortedColumn(ob.times, large);
    }

    // First snapshot in array order with |time - t| <= time_window, |price - x| < tolerance and
    // volume >= the threshold; kNone when there is none.
    std::size_t trigger(double t, double time_window, double x, double tolerance) const {
        auto passes = [&](std::size_t s) {
            return std::fabs(ob_.times[s] - t) <= time_window && std::fabs(ob_.prices[s] - x) < tolerance;
        };
        return first_in(large_by_time_, large_by_time_.near(t, time_window, true), std::isfinite(t), passes);
    }

    // First snapshot in array order with t0 <= time <= t1 and |price - x| < tolerance.
    std::size_t first_between(double t0, double t1, double x, double tolerance) const {
        auto passes = [&](std::size_t s) {
            return t0 <= ob_.times[s] && ob_.times[s] <= t1 && std::fabs(ob_.prices[s] - x) < tolerance;
        };
        const SortedColumn& col = sorted_all(all_by_time_, ob_.times);
        return first_in(col, col.between(t0, t1), true, passes);
    }

    // Among the snapshots with |price - x| < tolerance, the one nearest in time to t (first in
    // array order on a tie; a NaN distance never wins); kNone when there is none.
    std::size_t nearest_at_price(double x, double tolerance, double t) const {
        const SortedColumn& col = sorted_all(all_by_price_, ob_.prices);
        std::size_t lo = 0, hi = ob_.prices.size();
        const std::size_t* rows = nullptr;
        if (std::isfinite(x)) {
            const auto range = col.near(x, tolerance, false);
            rows = col.rows().data();
            lo = range.first;
            hi = range.second;
        }  // else the run property needs a finite reference: look at every row
        std::size_t best = kNone;
        double best_d = 0.0;
        const common::StopToken stop = common::current_stop_token();
        for (std::size_t q0 = lo; q0 < hi; q0 += kPollMask + 1) {  // runs between looks at the token
            if (q0 != lo && stop.stop_requested()) return best;
            const std::size_t q1 = run_end(q0, hi);
            for (std::size_t q = q0; q < q1; ++q) {
                const std::size_t s = rows ? rows[q] : q;
                if (!(std::fabs(ob_.prices[s] - x) < tolerance)) continue;
                const double d = std::fabs(ob_.times[s] - t);
                if (std::isnan(d)) continue;
                if (best == kNone || d < best_d || (d == best_d && s < best)) {
                    best = s;
                    best_d = d;
                }
            }
        }
        return best;
    }

private:
    // Every snapshot sorted by one column, built on first use.
    const SortedColumn& sorted_all(std::optional<SortedColumn>& slot, const std::vector<double>& col) const {
        if (!slot) {
            std::vector<std::size_t> all(col.size());
            for (std::size_t s = 0; s < all.size(); ++s) all[s] = s;
            slot.emplace(col, all);
        }
        return *slot;
    }

    template <class Passes>
    std::size_t first_in(const SortedColumn& col, std::pair<std::size_t, std::size_t> range, bool finite_ref,
                         Passes&& passes) const {
        const auto& rows = col.rows();
        std::size_t lo = range.first, hi = range.second;
        if (!finite_ref) {
            lo = 0;
            hi = rows.size();
        }
        std::size_t best = kNone;
        const common::StopToken stop = common::current_stop_token();
        for (std::size_t q0 = lo; q0 < hi; q0 += kPollMask + 1) {
            if (q0 != lo && stop.stop_requested()) return best;
            const std::size_t q1 = run_end(q0, hi);
            for (std::size_t q = q0; q < q1; ++q) {
                const std::size_t s = rows[q];
                if (s < best && passes(s)) best = s;
            }
        }
        return best;
    }

    const BookColumns& ob_;
    SortedColumn large_by_time_;
    mutable std::optional<SortedColumn> all_by_time_, all_by_price_;
};

// The measures below return early, with a part of their value, once the call's stop token is set
// (looked at every 2^16 trades); the caller then stops.

// Sum of volumes[j] for j = h, h+1, ... while times[j] - t <= window (NaN ends it).
inline double window_volume(const TradeColumns& tr, std::size_t h, double t, double window) {
    const common::StopToken stop = common::current_stop_token();
    double sum = 0.0;
    const std::size_t n = tr.times.size();
    for (std::size_t j0 = h; j0 < n; j0 += kPollMask + 1) {
        if (j0 != h && stop.stop_requested()) return sum;
        const std::size_t j1 = run_end(j0, n);
        std::size_t j = j0;
        for (; j < j1 && tr.times[j] - t <= window; ++j) sum += tr.volumes[j];
        if (j < j1) break;
    }
    return sum;
}

inline double process_volume(const TradeColumns& tr, std::size_t h, std::size_t e) {
    const common::StopToken stop = common::current_stop_token();
    double sum = 0.0;
    for (std::size_t j0 = h; j0 <= e; j0 += kPollMask + 1) {
        if (j0 != h && stop.stop_requested()) return sum;
        const std::size_t j1 = run_end(j0, e + 1);
        for (std::size_t j = j0; j < j1; ++j) sum += tr.volumes[j];
    }
    return sum;
}

// Buy volume over total volume of trades h..e; 0 when the total is not positive.
template <class IsBuy>
inline double buy_ratio(const TradeColumns& tr, std::size_t h, std::size_t e, IsBuy&& is_buy) {
    const common::StopToken stop = common::current_stop_token();
    double total = 0.0, buy = 0.0;
    for (std::size_t j0 = h; j0 <= e; j0 += kPollMask + 1) {
        if (j0 != h && stop.stop_requested()) return 0.0;
        const std::size_t j1 = run_end(j0, e + 1);
        for (std::size_t j = j0; j < j1; ++j) {
            total += tr.volumes[j];
            if (is_buy(tr.flags[j])) buy += tr.volumes[j];
        }
    }
    return total > 0.0 ? buy / total : 0.0;
}

// Largest of 0 and the terms (x - p) / x (falls) or (p - x) / x (rises); NaN terms ignored.
inline double max_change(const TradeColumns& tr, std::size_t h, std::size_t e, double x, bool rises) {
    const common::StopToken stop = common::current_stop_token();
    double best = 0.0;
    for (std::size_t j0 = h; j0 <= e; j0 += kPollMask + 1) {
        if (j0 != h && stop.stop_requested()) return best;
        const std::size_t j1 = run_end(j0, e + 1);
        for (std::size_t j = j0; j < j1; ++j) {
            const double term = rises ? (tr.prices[j] - x) / x : (x - tr.prices[j]) / x;
            if (term > best) best = term;
        }
    }
    return best;
}

// ---------------------------------------------------------------------------------------------
// First generation: times in the trades' own unit, fixed windows 1/60 and 1/15.
// ---------------------------------------------------------------------------------------------

struct ResultV1 {
    std::vector<double> process_volumes, large_volumes, time_window_volumes, buy_ratios, price_counts,
        max_declines;
};

inline Result<ResultV1> analyze_v1(const TradeColumns& tr, const BookColumns& ob, double volume_percentile) {
    ZB_CHECK(check_lengths(tr, ob));
    ResultV1 out;
    const common::StopToken stop = common::current_stop_token();
    const std::vector<std::size_t> highs = local_extremes(tr.prices, false);
    if (stop.stop_requested()) return common::stopped();
    if (ob.volumes.empty()) return out;  // no threshold, nothing can trigger
    const double threshold = large_order_threshold(ob.volumes, volume_percentile);
    if (stop.stop_requested()) return common::stopped();
    const BookIndex book(ob, threshold);
    constexpr double kTrigger = 1.0 / 60.0, kSearch = 1.0 / 15.0;
    const std::size_t n = tr.times.size();
    for (std::size_t h : highs) {
        if (stop.stop_requested()) return common::stopped();
        const double p = tr.prices[h], t = tr.times[h];
        if (book.trigger(t, kTrigger, p, 0.001 * p) == kNone) continue;
        std::size_t e = kNone;
        for (std::size_t l = h + 1; l < n; ++l) {
            if (((l - h) & kPollMask) == 0 && stop.stop_requested()) return common::stopped();
            if (tr.prices[l] > p * 1.001) {
                e = l;
                break;
            }
            if (tr.times[l] - t > kSearch) break;
        }
        if (e == kNone) continue;
        const RetreatAdvanceProcess ep{p, t, tr.times[e], h, e};
        out.process_volumes.push_back(process_volume(tr, h, e));
        const std::size_t s = book.first_between(ep.extreme_time, ep.end_time, p, 0.001 * p);
        out.large_volumes.push_back(s == kNone ? 0.0 : ob.volumes[s]);
        out.time_window_volumes.push_back(window_volume(tr, h, t, kTrigger));
        out.buy_ratios.push_back(buy_ratio(tr, h, e, [](double f) { return f > 0.0; }));
        out.price_counts.push_back(price_count(tr.prices, h, e));
        out.max_declines.push_back(max_change(tr, h, e, p, false));
        if (stop.stop_requested()) return common::stopped();
    }
    if (stop.stop_requested()) return common::stopped();
    return out;
}

// ---------------------------------------------------------------------------------------------
// Second generation: nanoseconds, de-duplicated extremes, local lows, three interval modes.
// ---------------------------------------------------------------------------------------------

enum class IntervalMode { Full, Retreat, Advance };

struct OptionsV2 {
    double volume_percentile = 99.0;
    double time_window_minutes = 1.0;
    double breakthrough_threshold = 0.0;
    double dedup_time_seconds = 30.0;
    bool find_local_lows = false;
    std::string interval_mode = "full";
};

struct ResultV2 {
    std::vector<double> process_volumes, large_volumes, time_window_volumes, buy_ratios, price_counts, max_changes,
        process_durations, process_start_times, extreme_prices;
};

// Extremes at one price key closer than `gap` in time (chained) keep only their earliest member.
inline std::vector<std::size_t> dedup_extremes(const std::vector<std::size_t>& extremes, const std::vector<double>& t,
                                               const std::vector<double>& p, double gap) {
    const common::StopToken stop = common::current_stop_token();
    std::unordered_map<int64_t, std::vector<std::size_t>> groups;
    std::vector<int64_t> order;  // keys in first-seen order, for a deterministic walk
    std::size_t walked = 0;
    for (std::size_t k : extremes) {
        if ((++walked & kPollMask) == 0 && stop.stop_requested()) return {};
        auto [it, fresh] = groups.try_emplace(price_key(p[k]));
        if (fresh) order.push_back(it->first);
        it->second.push_back(k);
    }
    std::vector<std::size_t> kept;
    for (int64_t key : order) {
        if (stop.stop_requested()) return {};
        std::vector<std::size_t>& g = groups[key];
        if (g.size() == 1) {
            kept.push_back(g[0]);
            continue;
        }
        sort_finite_first(g, t);
        kept.push_back(g[0]);
        if (stop.stop_requested()) return {};
        for (std::size_t q = 1; q < g.size(); ++q)
            if (!(t[g[q]] - t[g[q - 1]] <= gap)) kept.push_back(g[q]);  // a NaN gap starts a cluster
    }
    common::sort_or_stop(kept.begin(), kept.end());
    return kept;
}

inline Result<ResultV2> analyze_v2(const TradeColumns& tr, const BookColumns& ob, const OptionsV2& o) {
    IntervalMode mode;
    if (o.interval_mode == "full") mode = IntervalMode::Full;
    else if (o.interval_mode == "retreat") mode = IntervalMode::Retreat;
    else if (o.interval_mode == "advance") mode = IntervalMode::Advance;
    else return value_error("interval_mode 必须是 'full', 'retreat', 或 'advance'");
    ZB_CHECK(check_lengths(tr, ob));

    const bool lows = o.find_local_lows;
    const double w = 60.0 * o.time_window_minutes * 1e9;
    const double factor = lows ? 1.0 - o.breakthrough_threshold / 100.0 : 1.0 + o.breakthrough_threshold / 100.0;
    const double gap = o.dedup_time_seconds * 1e9;
    const double tolerance = lows ? 0.0015 : 0.001;
    constexpr double kHorizon = 1.44e13;

    ResultV2 out;
    const common::StopToken token = common::current_stop_token();
    const std::vector<std::size_t> kept = dedup_extremes(local_extremes(tr.prices, lows), tr.times, tr.prices, gap);
    if (token.stop_requested()) return common::stopped();
    if (ob.volumes.empty()) return out;  // no threshold, nothing can trigger
    const double threshold = large_order_threshold(ob.volumes, o.volume_percentile);
    if (token.stop_requested()) return common::stopped();
    if ((mode == IntervalMode::Retreat && lows) || (mode == IntervalMode::Advance && !lows)) return out;
    const BookIndex book(ob, threshold);
    const std::size_t n = tr.times.size();
    const bool rises = mode == IntervalMode::Advance || (mode == IntervalMode::Full && lows);

    for (std::size_t h : kept) {
        if (token.stop_requested()) return common::stopped();
        const double x = tr.prices[h], t = tr.times[h];
        if (book.trigger(t, w, x, tolerance) == kNone) continue;
        std::size_t e = kNone;
        if (mode == IntervalMode::Full) {
            const double bound = factor * x;
            for (std::size_t l = h + 1; l < n; ++l) {
                if (((l - h) & kPollMask) == 0 && token.stop_requested()) return common::stopped();
                if (lows ? tr.prices[l] < bound : tr.prices[l] > bound) {
                    e = l;
                    break;
                }
                if (tr.times[l] - t > kHorizon) break;
            }
        } else {
            // Running extreme of the pull-back, up to the trade that returns to the extreme's side.
            const bool retreat = mode == IntervalMode::Retreat;
            double m = x;
            std::size_t stop = h + 1;
            for (; stop < n; ++stop) {
                if (((stop - h) & kPollMask) == 0 && token.stop_requested()) return common::stopped();
                if (tr.times[stop] - t > kHorizon) break;
                const double pl = tr.prices[stop];
                if (retreat ? pl < m : pl > m) m = pl;
                if (retreat ? pl >= x : pl <= x) break;
            }
            if (retreat ? m < x : m > x) {
                for (std::size_t l = h + 1; l < stop; ++l) {
                    if (((l - h) & kPollMask) == 0 && token.stop_requested()) return common::stopped();
                    if (within_eps(tr.prices[l], m)) {
                        e = l;
                        break;
                    }
                }
            }
        }
        if (e == kNone) continue;
        const RetreatAdvanceProcess ep{x, t, tr.times[e], h, e};
        out.process_volumes.push_back(process_volume(tr, h, e));
        const std::size_t s = book.nearest_at_price(x, 0.001 * x, t);
        out.large_volumes.push_back(s == kNone ? 0.0 : ob.volumes[s]);
        out.time_window_volumes.push_back(window_volume(tr, h, t, w));
        out.buy_ratios.push_back(
            buy_ratio(tr, h, e, [](double f) { return common::saturate_cast<int32_t>(f) == 66; }));
        out.price_counts.push_back(price_count(tr.prices, h, e));
        out.max_changes.push_back(max_change(tr, h, e, x, rises));
        out.process_durations.push_back((ep.end_time - ep.extreme_time) / 1e9);
        out.process_start_times.push_back(ep.extreme_time);
        out.extreme_prices.push_back(ep.extreme_price);
        if (token.stop_requested()) return common::stopped();
    }
    if (token.stop_requested()) return common::stopped();
    return out;
}

}  // namespace zb::retreat
