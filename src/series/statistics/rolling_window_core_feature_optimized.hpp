// Rolling window core feature with a statistics pre-filter on both windows and a store of the
// baseline correlation of every window pair, reused for the pair's second window.
#pragma once

#include "series/statistics/rolling_window_core_feature.hpp"

namespace zb::stats::rwcf {

// Above this many pairs the store is not kept and the second use recomputes the correlation
// (the same bits: the correlation is symmetric in its two windows).
inline constexpr std::size_t kMaxStoredPairs = std::size_t{1} << 23;  // 64 MiB of float64

inline Result<CoreMinor> core_feature_optimized(const ArrayView1<double>& values,
                                                std::optional<uint64_t> window_size) {
    std::size_t w = 0;
    ZB_TRY(const std::vector<double> x, prepare(values, window_size, w));
    const std::size_t n = x.size(), W = n - w + 1;
    CoreMinor out = nan_result(n);

    // Window statistics from sums: variance = sumsq / k - mean^2, deviation 0 unless the
    // variance exceeds eps; fewer than two values leave the window out.
    std::vector<char> admitted(W, 0);
    for (std::size_t k = 0; k < W; ++k) {
        double sum = 0.0, sumsq = 0.0;
        std::size_t cnt = 0;
        for (std::size_t i = 0; i < w; ++i) {
            const double v = x[k + i];
            if (std::isnan(v)) continue;
            sum += v;
            sumsq += v * v;
            ++cnt;
        }
        if (cnt <= 1) continue;
        const double kd = static_cast<double>(cnt);
        const double mean = sum / kd;
        const double var = sumsq / kd - mean * mean;
        const double sd = var > kEps ? std::sqrt(var) : 0.0;
        admitted[k] = sd > kEps;
    }

    // Baseline store, upper triangle row by row: pair (a, b), a < b, at
    // a * (2W - a - 1) / 2 + (b - a - 1).
    std::size_t pairs = 0;
    const bool fits = !__builtin_mul_overflow(W % 2 == 0 ? W / 2 : W, W % 2 == 0 ? W - 1 : (W - 1) / 2, &pairs) &&
                      pairs <= kMaxStoredPairs;
    std::vector<double> store;
    if (fits) store.assign(pairs, kNaN);
    auto slot = [W](std::size_t a, std::size_t b) { return a * (2 * W - a - 1) / 2 + (b - a - 1); };

    ZB_TRY(std::optional<Profiles> prof, make_profiles(w, W));
    Profiles& pr = *prof;
    std::vector<double> change(w);
    std::vector<char> masked_ok(w);
    const common::StopToken stop = common::current_stop_token();
    // A pair's profile is some w² / 2 terms, so a long window looks between pairs as well.
    common::StopEvery every(stop);
    const std::size_t pair_terms = w * (w + 1) / 2;
    for (std::size_t j = 0; j < W; ++j) {
        if (stop.stop_requested()) return common::stopped();
        if (!admitted[j]) continue;  // empty baseline: slots stay NaN
        pr.clear();
        // The examined window without position p must keep two values and a deviation.
        for (std::size_t p = 0; p < w; ++p) {
            double sum = 0.0, sumsq = 0.0;
            std::size_t cnt = 0;
            for (std::size_t i = 0; i < w; ++i) {
                const double v = x[j + i];
                if (i == p || std::isnan(v)) continue;
                sum += v;
                sumsq += v * v;
                ++cnt;
            }
            bool ok = cnt > 1;
            if (ok) {
                const double kd = static_cast<double>(cnt);
                const double var = sumsq / kd - (sum / kd) * (sum / kd);
                ok = var > kEps && std::sqrt(var) > kEps;
            }
            masked_ok[p] = ok;
        }
        for (std::size_t k = 0; k < W; ++k) {
            if (k == j || !admitted[k]) continue;
            if (every.after(pair_terms)) return common::stopped();
            double b = pair_profile(&x[j], &x[k], w, corr_plain, pr.prefix.data(), pr.masked.data());
            if (!store.empty()) {
                if (k < j) b = store[slot(k, j)];  // stored when window k was examined
                else store[slot(j, k)] = b;
            }
            if (!std::isnan(b)) pr.base.push_back(b);
            for (std::size_t p = 0; p < w; ++p)
                if (masked_ok[p] && !std::isnan(pr.masked[p])) pr.push_masked(p, pr.masked[p]);
        }
        if (pr.base.empty()) continue;
        for (std::size_t p = 0; p < w; ++p) change[p] = change_rms(pr, p, true);
        select(change, x, j, w, out);
    }
    return out;
}

}  // namespace zb::stats::rwcf
