// Five measures of the market around a time: over the last at most 100 trades before it, or over
// the trades of the 10 time units after it.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "core/stop_token.hpp"
#include "tick/order_ids/pair_tables.hpp"

namespace zb::pairs {

struct MarketMeasures {
    double market_lz_complexity = 0.0;
    double market_fractal_dim = 0.0;
    double market_hurst_exp = 0.5;
    double market_predation_pressure = 0.5;
    double market_interval_cv = 0.0;
};

inline Span backward_window(const std::vector<double>& times, double t) {
    const std::size_t b = count_less(times, t);
    return {b > 100 ? b - 100 : 0, b};
}

inline Span forward_window(const std::vector<double>& times, double t) {
    const std::size_t a = count_less_equal(times, t);
    const std::size_t b = count_less_equal(times, t + 10.0);
    return {a, std::max(a, b)};
}

inline double market_lz_complexity(const PairTradeTable& d, double t) {
    const Span w = backward_window(d.times, t);
    if (w.size() < 3) return 0.0;
    const std::size_t k = w.size() - 1;
    // The phrase set as a trie: every phrase is a known phrase (or the empty one) followed by one
    // symbol, so "current + symbol is known" is "the current node has that child".
    std::array<std::array<uint8_t, 4>, 101> child{};  // node 0 is the empty phrase; 0 = no child
    uint8_t nodes = 1, cur = 0;
    double c = 0.0;
    for (std::size_t i = w.begin; i + 1 < w.end; ++i) {
        const int sym = 2 * (d.prices[i + 1] >= d.prices[i] ? 1 : 0) + (d.volumes[i + 1] >= d.volumes[i] ? 1 : 0);
        if (child[cur][sym] != 0) {
            cur = child[cur][sym];
        } else {
            child[cur][sym] = nodes++;
            c += 1.0;
            cur = 0;
        }
    }
    if (cur != 0) c += 1.0;
    const double kd = static_cast<double>(k);
    return c / (kd / std::max(std::log2(kd), 1.0));
}

// Least-squares slope of ln N against ln(1 / eps) over the grid levels that hold a point.
struct BoxFit {
    double su = 0, sv = 0, suv = 0, suu = 0, q = 0;
    void add(double eps, double n) {
        const double u = std::log(1.0 / eps), v = std::log(n);
        su += u;
        sv += v;
        suv += u * v;
        suu += u * u;
        q += 1.0;
    }
    double slope() const {
        if (q < 2) return 0.0;
        const double den = q * suu - su * su;
        if (std::fabs(den) < 1e-12) return 0.0;
        return (q * suv - su * sv) / den;
    }
};

// floor(v) as a saturated 32-bit index; truncation is floor for the usual 0 <= v < 2^31.
inline int32_t box_index(double v) noexcept {
    if (v >= 0.0 && v < 2147483648.0) return static_cast<int32_t>(v);
    return to_integer<int32_t>(std::floor(v));
}

inline double market_fractal_dim(const PairTradeTable& d, double t) {
    const Span w = backward_window(d.times, t);
    if (w.size() < 5) return 0.0;
    const double inf = std::numeric_limits<double>::infinity();
    double tmin = inf, tmax = -inf, pmin = inf, pmax = -inf;
    for (std::size_t i = w.begin; i < w.end; ++i) {
        const double x = d.times[i], p = d.prices[i];
        if (!std::isnan(x)) {
            tmin = std::min(tmin, x);
            tmax = std::max(tmax, x);
        }
        if (!std::isnan(p)) {
            pmin = std::min(pmin, p);
            pmax = std::max(pmax, p);
        }
    }
    auto range_of = [](double hi, double lo) {
        const double r = hi - lo;
        return std::isnan(r) ? 1e-9 : std::max(r, 1e-9);
    };
    const double rt = range_of(tmax, tmin), rp = range_of(pmax, pmin);
    const std::size_t m = w.size();  // at most 100
    std::array<double, 100> xs, ys;
    for (std::size_t i = 0; i < m; ++i) {
        xs[i] = (d.times[w.begin + i] - tmin) / rt;
        ys[i] = (d.prices[w.begin + i] - pmin) / rp;
    }
    BoxFit fit;
    std::array<uint64_t, 100> boxes;
    for (int L = 2; L <= 8; ++L) {
        const double eps = 1.0 / static_cast<double>(L);
        // Boxes inside the (L + 1) x (L + 1) index square are counted in a bitmap; any other
        // box (NaN or infinite coordinates) makes the window fall back to sorting the keys.
        std::array<uint64_t, 2> seen{};
        std::size_t inside = 0, outside = 0;
        for (std::size_t i = 0; i < m; ++i) {
            const int32_t bx = box_index(xs[i] / eps);
            const int32_t by = box_index(ys[i] / eps);
            if (bx >= 0 && bx <= L && by >= 0 && by <= L) {
                const unsigned cell = static_cast<unsigned>(bx * (L + 1) + by);  // < 81
                const uint64_t bit = uint64_t{1} << (cell & 63);
                if (!(seen[cell >> 6] & bit)) {
                    seen[cell >> 6] |= bit;
                    ++inside;
                }
            } else {
                boxes[outside++] = (static_cast<uint64_t>(static_cast<uint32_t>(bx)) << 32) | static_cast<uint32_t>(by);
            }
        }
        std::sort(boxes.begin(), boxes.begin() + outside);
        const double n = static_cast<double>(
            inside + static_cast<std::size_t>(std::unique(boxes.begin(), boxes.begin() + outside) - boxes.begin()));
        if (n > 0) {
            fit.add(eps, n);
        }
    }
    return fit.slope();
}

// ln(R / S) over ln(k / 2), clipped to [0, 1], from the range R of the cumulative deviations and
// their sum of squares over k returns; 0.5 when the returns are flat.
inline double hurst_from_moments(double R, double ss, std::size_t k) {
    const double S = std::sqrt(ss / static_cast<double>(k));
    if (S < 1e-12) return 0.5;
    const double H = std::log(R / S) / std::max(std::log(static_cast<double>(k) * 0.5), 1e-9);
    if (std::isnan(H)) return H;
    return std::min(std::max(H, 0.0), 1.0);
}

// Rescaled-range Hurst exponent of n >= 2 prices: log returns, their cumulative deviations from
// the mean, ln(R / S) over ln(k / 2), clipped to [0, 1]; 0.5 when the returns are flat. Both
// passes run in blocks of 2^16 returns and look at `stop` between blocks (a split of the loops:
// the sums add in the same order); once it is set the value returned is meaningless. The
// returns' buffer is not zero-filled first, so that its first touch is in the watched pass.
inline double hurst_of_prices(const double* p, std::size_t n, const common::StopToken& stop) {
    constexpr std::size_t kBlock = common::kStopEveryWork;
    const std::size_t k = n - 1;
    const std::unique_ptr<double[]> r(new double[k]);
    double sum = 0.0;
    for (std::size_t a = 0; a < k; a += kBlock) {
        if (stop.stop_requested()) return 0.5;
        const std::size_t b = k - a < kBlock ? k : a + kBlock;
        for (std::size_t i = a; i < b; ++i) {
            r[i] = std::log(p[i + 1] / p[i]);
            sum += r[i];
        }
    }
    const double mu = sum / static_cast<double>(k);
    double y = 0.0, ymax = -std::numeric_limits<double>::infinity(), ymin = std::numeric_limits<double>::infinity();
    double ss = 0.0;
    for (std::size_t a = 0; a < k; a += kBlock) {
        if (stop.stop_requested()) return 0.5;
        const std::size_t b = k - a < kBlock ? k : a + kBlock;
        for (std::size_t i = a; i < b; ++i) {
            const double dev = r[i] - mu;
            y += dev;
            if (!std::isnan(y)) {
                ymax = std::max(ymax, y);
                ymin = std::min(ymin, y);
            }
            ss += dev * dev;
        }
    }
    return hurst_from_moments(ymax - ymin, ss, k);
}

inline double market_hurst_exp(const PairTradeTable& d, double t) {
    const Span w = forward_window(d.times, t);
    if (w.size() < 10) return 0.5;
    return hurst_of_prices(d.prices.data() + w.begin, w.size(), common::StopToken());
}

inline double market_predation_pressure(const PairTradeTable& d, double t) {
    const Span w = backward_window(d.times, t);
    if (w.size() < 3) return 0.5;
    double total = 0.0, buy = 0.0;
    for (std::size_t i = w.begin; i < w.end; ++i) {
        total += d.amounts[i];
        if (d.flags[i] == kBuyFlag) buy += d.amounts[i];
    }
    if (total < 1e-9) return 0.5;
    return buy / total;
}

inline double market_interval_cv(const std::vector<double>& times, double t) {
    const Span w = backward_window(times, t);
    if (w.size() < 3) return 0.0;
    const std::size_t k = w.size() - 1;
    double s = 0.0;
    for (std::size_t i = w.begin; i + 1 < w.end; ++i) s += times[i + 1] - times[i];
    const double g = s / static_cast<double>(k);
    if (g < 1e-9) return 0.0;
    double v = 0.0;
    for (std::size_t i = w.begin; i + 1 < w.end; ++i) {
        const double dv = (times[i + 1] - times[i]) - g;
        v += dv * dv;
    }
    return std::sqrt(v / static_cast<double>(k)) / g;
}

inline MarketMeasures market_measures(const PairTradeTable& d, const ActiveOrderSummary& o) {
    MarketMeasures m;
    m.market_lz_complexity = market_lz_complexity(d, o.start_time);
    m.market_fractal_dim = market_fractal_dim(d, o.start_time);
    m.market_hurst_exp = market_hurst_exp(d, o.end_time);
    m.market_predation_pressure = market_predation_pressure(d, o.start_time);
    m.market_interval_cv = market_interval_cv(d.times, o.start_time);
    return m;
}

}  // namespace zb::pairs
