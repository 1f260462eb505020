// Correlations, per interval of a trading day, between the volume traded at each price level and
// the mean volume resting at that level on the ask and bid sides. Python-free.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/checked.hpp"
#include "core/thread_pool.hpp"
#include "dependence/correlation/correlation_support.hpp"
#include "core/centered_sums.hpp"

namespace zb::mktcorr {

using Bucket = std::pair<double, double>;  // [start, end] in seconds, both ends included
using Row = std::array<double, 4>;

inline const std::array<const char*, 4> kColumnNames = {"成交量与卖出挂单量相关性", "成交量与买入挂单量相关性",
                                                        "成交量与买卖挂单量差相关性",
                                                        "成交量与买卖挂单量差绝对值相关性"};

// Price level: price x 1000 rounded to the nearest integer (saturating, NaN -> 0).
inline int64_t price_level_key(double price) noexcept {
    return common::saturate_cast<int64_t>(std::round(price * 1000.0));
}

// One record kind: times in seconds, prices, volumes (equal lengths), and whether the times are
// non-decreasing and free of NaN (records of a bucket are then found by binary search).
struct Records {
    std::vector<double> t, p, v;
    bool sorted = false;

    void finish() {
        sorted = true;
        for (std::size_t i = 0; i < t.size(); ++i) {
            if (std::isnan(t[i]) || (i > 0 && t[i] < t[i - 1])) {
                sorted = false;
                break;
            }
        }
    }
    // body(i) for every record with start <= t[i] <= end, in input order. The call's stop token is
    // looked at every 2^16 records (a bucket may be the whole day); stopped, the walk ends early
    // and the bucket's sums are partial (the call's result is dropped then).
    template <class F>
    void for_each_in(const Bucket& b, F&& body) const {
        if (std::isnan(b.first) || std::isnan(b.second)) return;  // no time lies within a NaN bound
        constexpr std::size_t kRun = common::kStopEveryWork;
        const common::StopToken stop = common::current_stop_token();
        if (sorted) {
            const auto lo = static_cast<std::size_t>(std::lower_bound(t.begin(), t.end(), b.first) - t.begin());
            const auto hi = static_cast<std::size_t>(std::upper_bound(t.begin(), t.end(), b.second) - t.begin());
            for (std::size_t a = lo; a < hi; a += kRun) {
                if (stop.stop_requested()) return;
                const std::size_t e = hi - a < kRun ? hi : a + kRun;
                for (std::size_t i = a; i < e; ++i) body(i);
            }
            return;
        }
        for (std::size_t a = 0; a < t.size(); a += kRun) {
            if (stop.stop_requested()) return;
            const std::size_t e = t.size() - a < kRun ? t.size() : a + kRun;
            for (std::size_t i = a; i < e; ++i)
                if (b.first <= t[i] && t[i] <= b.second) body(i);
        }
    }
};

// ------------------------------------------------------------------ extreme indices

// Index of the first later price that differs from p[k] (n when none), for every k.
inline std::vector<std::size_t> next_differing(const std::vector<double>& p) {
    const std::size_t n = p.size();
    std::vector<std::size_t> nd(n, n);
    for (std::size_t k = n; k-- > 1;) nd[k - 1] = (p[k] != p[k - 1]) ? k : nd[k];
    return nd;
}

// New lows (mirror: new highs): p[k] below every earlier price and the next differing price
// above p[k], or no differing price; the last index never.
inline std::vector<std::size_t> new_extremes(const std::vector<double>& p, bool highs) {
    const std::size_t n = p.size();
    std::vector<std::size_t> out;
    if (n < 2) return out;
    const auto nd = next_differing(p);
    auto beyond = [highs](double a, double b) { return highs ? a > b : a < b; };  // a strictly past b
    bool earlier_nan = false;
    double best = 0.0;  // extreme of the earlier prices (valid for k > 0 without earlier NaN)
    for (std::size_t k = 0; k + 1 < n; ++k) {
        const bool record = k == 0 || (!earlier_nan && beyond(p[k], best));
        if (record) {
            const bool turns = nd[k] == n || (highs ? p[nd[k]] < p[k] : p[nd[k]] > p[k]);
            if (turns) out.push_back(k);
        }
        if (std::isnan(p[k])) earlier_nan = true;
        else if (k == 0 || beyond(p[k], best)) best = p[k];
    }
    return out;
}

// Local lows (mirror: local highs), 1 <= k <= n - 2: p[k] below p[k - 1] and the next differing
// price above p[k] (none differing: not a local extreme).
inline std::vector<std::size_t> local_extremes(const std::vector<double>& p, bool highs) {
    const std::size_t n = p.size();
    std::vector<std::size_t> out;
    if (n < 3) return out;
    const auto nd = next_differing(p);
    for (std::size_t k = 1; k + 1 < n; ++k) {
        const bool past_prev = highs ? p[k] > p[k - 1] : p[k] < p[k - 1];
        if (!past_prev || nd[k] == n) continue;
        if (highs ? p[nd[k]] < p[k] : p[nd[k]] > p[k]) out.push_back(k);
    }
    return out;
}

// ------------------------------------------------------------------ buckets

// About eight years of minutes; a longer span between the first and last trade is refused.
inline constexpr std::size_t kMaxMinuteBuckets = std::size_t{1} << 22;

inline Result<std::vector<Bucket>> build_buckets(const std::string& mode, const Records& tr, uint64_t percentile_count) {
    const auto& t = tr.t;
    const auto& p = tr.p;
    const std::size_t n = t.size();
    std::vector<Bucket> out;
    auto consecutive = [&](const std::vector<std::size_t>& idx) {
        for (std::size_t q = 0; q + 1 < idx.size(); ++q) out.push_back({t[idx[q]], t[idx[q + 1]]});
    };
    auto first_after = [](const std::vector<std::size_t>& idx, std::size_t k) {
        return std::upper_bound(idx.begin(), idx.end(), k);
    };
    if (mode == "full_day") {
        if (n > 0) out.push_back({t[0], t[n - 1]});
    } else if (mode == "per_minute") {
        if (n == 0 || !std::isfinite(t[0]) || !std::isfinite(t[n - 1])) return out;
        const double a = std::floor(t[0]), b = std::ceil(t[n - 1]);
        if (a >= b) return out;
        if ((b - a) / 60.0 > static_cast<double>(kMaxMinuteBuckets))
            return memory_error("per_minute 区间数量过多（首尾时间相差过大）");
        for (std::size_t k = 0;; ++k) {
            const double s = a + 60.0 * static_cast<double>(k), e = a + 60.0 * static_cast<double>(k + 1);
            out.push_back({s, e});
            if (!(e < b)) break;
        }
    } else if (mode == "high_low_range") {
        if (p.empty()) return out;
        std::size_t imax = 0, imin = 0;
        for (std::size_t i = 1; i < p.size(); ++i) {
            if (p[i] > p[imax]) imax = i;
            if (p[i] < p[imin]) imin = i;
        }
        out.push_back({t[std::min(imax, imin)], t[std::max(imax, imin)]});
    } else if (mode == "new_highs") {
        consecutive(new_extremes(p, true));
    } else if (mode == "new_lows") {
        consecutive(new_extremes(p, false));
    } else if (mode == "local_highs") {
        consecutive(local_extremes(p, true));
    } else if (mode == "local_lows") {
        consecutive(local_extremes(p, false));
    } else if (mode == "high_to_low" || mode == "low_to_high") {
        const bool from_high = mode == "high_to_low";
        const auto highs = local_extremes(p, true), lows = local_extremes(p, false);
        const auto& from = from_high ? highs : lows;
        const auto& to = from_high ? lows : highs;
        for (std::size_t k : from) {
            auto it = first_after(to, k);
            if (it != to.end()) out.push_back({t[k], t[*it]});
        }
    } else if (mode == "volume_percentile") {
        const auto& v = tr.v;
        if (v.empty()) return out;
        double total = 0.0;
        for (double x : v) total += x;
        const double threshold = total / static_cast<double>(percentile_count);
        double running = 0.0;
        std::size_t s = 0;
        for (std::size_t k = 0; k < v.size(); ++k) {
            running += v[k];
            if (running >= threshold) {
                out.push_back({t[s], t[k]});
                s = k + 1;
                running = 0.0;
            }
        }
        if (s < n) out.push_back({t[s], t[n - 1]});
    } else {
        return value_error("Invalid mode");
    }
    return out;
}

// ------------------------------------------------------------------ per-bucket features

inline std::unordered_map<int64_t, double> mean_volume_by_price_level(const Records& r, const Bucket& b) {
    std::unordered_map<int64_t, std::pair<double, std::size_t>> acc;
    r.for_each_in(b, [&](std::size_t i) {
        auto& e = acc[price_level_key(r.p[i])];
        e.first += r.v[i];
        ++e.second;
    });
    std::unordered_map<int64_t, double> out;
    out.reserve(acc.size());
    for (const auto& [k, e] : acc) out.emplace(k, e.first / static_cast<double>(e.second));
    return out;
}

inline double level_corr(const std::vector<double>& u, const std::vector<double>& v) noexcept {
    const auto s = common::centered_sums(u.data(), v.data(), u.size());
    const double prod = s.sxx * s.syy;
    if (prod == 0.0) return 0.0;
    return s.sxy / std::sqrt(prod);
}

inline Row bucket_correlation_features(const Bucket& b, const Records& tr, const Records& ask, const Records& bid) {
    std::unordered_map<int64_t, double> traded;
    tr.for_each_in(b, [&](std::size_t i) { traded[price_level_key(tr.p[i])] += tr.v[i]; });
    const auto a = mean_volume_by_price_level(ask, b);
    const auto d = mean_volume_by_price_level(bid, b);
    std::vector<int64_t> levels;
    for (const auto& kv : traded)
        if (a.count(kv.first) && d.count(kv.first)) levels.push_back(kv.first);
    if (levels.size() < 2) return {0.0, 0.0, 0.0, 0.0};
    std::sort(levels.begin(), levels.end());
    const std::size_t m = levels.size();
    std::vector<double> x(m), av(m), bv(m), diff(m), absdiff(m);
    for (std::size_t i = 0; i < m; ++i) {
        x[i] = traded.at(levels[i]);
        av[i] = a.at(levels[i]);
        bv[i] = d.at(levels[i]);
        diff[i] = av[i] - bv[i];
        absdiff[i] = std::fabs(diff[i]);
    }
    return {level_corr(x, av), level_corr(x, bv), level_corr(x, diff), level_corr(x, absdiff)};
}

// The whole call after conversion; the three records are already in seconds. Once the call's stop
// token is set the buckets not yet started are skipped and it returns stopped().
inline Result<std::vector<Row>> price_volume_orderbook_correlation(const Records& tr, const Records& ask,
                                                                   const Records& bid, const std::string& mode,
                                                                   uint64_t percentile_count) {
    ZB_TRY(std::vector<Bucket> buckets, build_buckets(mode, tr, percentile_count));
    std::vector<Row> rows;
    common::default_pool().run([&] {
        rows = stats::parallel_map_ordered<Row>(buckets.size(), [&](std::size_t q) {
            if (common::current_stop_token().stop_requested()) return Row{0.0, 0.0, 0.0, 0.0};
            return bucket_correlation_features(buckets[q], tr, ask, bid);
        });
    });
    if (common::current_stop_token().stop_requested()) return common::stopped();
    return rows;
}

}  // namespace zb::mktcorr
