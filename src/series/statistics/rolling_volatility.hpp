// Rolling volatility, coefficient of variation and quartile coefficient of variation of the log
// returns between sub-sampled points of a price series.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"
#include "core/sorting.hpp"

namespace zb::stats {

enum class RollingStat { Volatility, Cv, Qcv };

inline constexpr double kRollEps = 2.220446049250313e-16;

// Population variance of r[0..m) about the mean `mean` (sums in order).
inline double roll_variance(const double* r, std::size_t m, double mean) noexcept {
    double ss = 0.0;
    for (std::size_t l = 0; l < m; ++l) {
        const double d = r[l] - mean;
        ss += d * d;
    }
    return ss / static_cast<double>(m);
}

// Quartile coefficient of variation of m >= 1 returns sorted ascending (NaN last); NaN when
// the median is (near) zero or the interquartile range is negative or NaN.
inline double qcv_of_sorted(const double* r, std::size_t m) noexcept {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double median = (m % 2 == 1) ? r[m / 2] : (r[m / 2 - 1] + r[m / 2]) * 0.5;
    const double g = std::fabs(median);
    if (g < kRollEps) return nan;
    const std::size_t a = m / 4, b = (3 * m) / 4;
    const double iqr = (m % 4 != 0) ? r[b] - r[a] : (r[b - 1] + r[b]) * 0.5 - (r[a - 1] + r[a]) * 0.5;
    return iqr >= 0.0 ? iqr / g : nan;
}

// One value per position of `p`: NaN until the window is full and holds `min_periods` samples.
// Window of position i: samples at i - lookback + 1, then every `interval` positions up to i.
inline Result<std::vector<double>> rolling_variation(const ArrayView1<double>& p, uint64_t lookback, uint64_t interval,
                                                     uint64_t min_periods, RollingStat stat) {
    if (interval == 0) return value_error("interval 必须大于 0（采样间隔为 0 时窗口无法推进）");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::size_t n = p.size();
    std::vector<double> out(n, nan);
    // lookback 0 or min_periods 0 leave every value NaN.
    if (lookback == 0 || min_periods == 0 || lookback > n) return out;

    // Every full window holds the same number of samples.
    const uint64_t samples = (lookback - 1) / interval + 1;
    if (samples < min_periods) return out;
    const std::size_t first = static_cast<std::size_t>(lookback - 1);
    if (samples == 1) {  // no return: min_periods is 1 here
        for (std::size_t i = first; i < n; ++i) out[i] = 0.0;
        return out;
    }
    const std::size_t m = static_cast<std::size_t>(samples - 1);
    const std::size_t step = static_cast<std::size_t>(interval);  // < lookback <= n

    // lr[q] = ln(p[q + step] / p[q]): each return of every window, computed once.
    std::vector<double> lr(n - step);
    for (std::size_t q = 0; q + step < n; ++q) {
        const auto qi = static_cast<std::ptrdiff_t>(q);
        lr[q] = std::log(p[qi + static_cast<std::ptrdiff_t>(step)] / p[qi]);
    }

    if (stat != RollingStat::Qcv) {
        std::vector<double> r(m);
        for (std::size_t i = first; i < n; ++i) {
            const std::size_t s = i - first;
            double sum = 0.0;
            for (std::size_t l = 0; l < m; ++l) {
                r[l] = lr[s + l * step];
                sum += r[l];
            }
            const double mean = sum / static_cast<double>(m);
            if (stat == RollingStat::Cv) {
                if (std::fabs(mean) < kRollEps || std::isnan(mean)) continue;
            }
            const double v = roll_variance(r.data(), m, mean);
            if (std::isnan(v)) continue;  // missing or invalid prices in the window
            const double sd = v > 0.0 ? std::sqrt(v) : 0.0;
            out[i] = stat == RollingStat::Cv ? (v > 0.0 ? sd / std::fabs(mean) : 0.0) : sd;
        }
        return out;
    }

    // Quartiles: windows whose starts differ by `step` share all returns but one, so one sorted
    // window per residue class of the start is kept and updated by one replacement. The order
    // statistics equal those of a fresh sort of each window.
    std::vector<double> sorted(step * m);  // step * m <= lookback - 1
    for (std::size_t i = first; i < n; ++i) {
        const std::size_t s = i - first;
        double* w = sorted.data() + (s % step) * m;
        if (s < step) {
            for (std::size_t l = 0; l < m; ++l) w[l] = lr[s + l * step];
            sort_nan_last(w, w + m);
        } else {
            const double gone = lr[s - step];
            std::size_t pos = static_cast<std::size_t>(std::lower_bound(w, w + m, gone, nan_last_less) - w);
            if (pos >= m) pos = m - 1;  // not reached: `gone` is in the window
            w[pos] = lr[s + (m - 1) * step];
            while (pos > 0 && nan_last_less(w[pos], w[pos - 1])) {
                std::swap(w[pos], w[pos - 1]);
                --pos;
            }
            while (pos + 1 < m && nan_last_less(w[pos + 1], w[pos])) {
                std::swap(w[pos], w[pos + 1]);
                ++pos;
            }
        }
        out[i] = qcv_of_sorted(w, m);
    }
    return out;
}

}  // namespace zb::stats
