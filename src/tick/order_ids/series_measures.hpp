// The rescaled-range Hurst exponent and the box-counting dimension of a whole series, on the
// formulas of the market measures. Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/stop_token.hpp"
#include "core/stoppable_sort.hpp"
#include "tick/order_ids/market_measures.hpp"

namespace zb::pairs {

// The call's stop token is looked at every 2^16 prices (the result of a stopped call is dropped).
inline double hurst_exponent_series(const double* p, std::size_t n) {
    if (n < 11) return 0.5;
    return hurst_of_prices(p, n, common::current_stop_token());
}

struct BoxCountResult {
    double dimension = 0.0;
    std::vector<double> coverage;
};

// Points between two looks at the call's stop token in the passes of box_count_dimension.
inline constexpr std::size_t kBoxCountBlock = std::size_t{1} << 20;

// body(lo, hi) over consecutive blocks of [0, n) in order; false once the call's stop token is set.
template <class F>
bool box_count_blocks(const common::StopToken& stop, std::size_t n, F&& body) {
    for (std::size_t lo = 0; lo < n; lo += kBoxCountBlock) {
        if (stop.stop_requested()) return false;
        body(lo, n - lo > kBoxCountBlock ? lo + kBoxCountBlock : n);
    }
    return true;
}

// (time, price) points normalised to the unit square and covered by L x L grids, one per level.
// Cell indices are clipped to the grid; L - 1 is taken from the low 32 bits of L. The call's stop
// token is polled per block of points; a stopped call returns early (its result is dropped).
inline BoxCountResult box_count_dimension(const double* p, const double* t, std::size_t n,
                                          const std::vector<uint64_t>& levels) {
    const common::StopToken stop = common::current_stop_token();
    BoxCountResult res;
    res.coverage.assign(levels.size(), 0.0);
    if (n < 5) return res;
    const double inf = std::numeric_limits<double>::infinity();
    double tmin = inf, tmax = -inf, pmin = inf, pmax = -inf;
    if (!box_count_blocks(stop, n, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) {
                if (!std::isnan(t[i])) {
                    tmin = std::min(tmin, t[i]);
                    tmax = std::max(tmax, t[i]);
                }
                if (!std::isnan(p[i])) {
                    pmin = std::min(pmin, p[i]);
                    pmax = std::max(pmax, p[i]);
                }
            }
        }))
        return res;
    auto range_of = [](double hi, double lo) {
        const double r = hi - lo;
        return std::isnan(r) ? 1e-9 : std::max(r, 1e-9);
    };
    const double rt = range_of(tmax, tmin), rp = range_of(pmax, pmin);
    std::vector<double> xs(n), ys(n);
    if (!box_count_blocks(stop, n, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) {
                xs[i] = (t[i] - tmin) / rt;
                ys[i] = (p[i] - pmin) / rp;
            }
        }))
        return res;
    // Distinct cells: a bitmap when the clipped grid is small next to n, else sorted keys.
    // Neither grows with the level beyond a bound set by n.
    const uint64_t bitmap_cap = std::max<uint64_t>(4096, static_cast<uint64_t>(n) * 16);
    std::vector<uint64_t> bits, keys;
    BoxFit fit;
    for (std::size_t li = 0; li < levels.size(); ++li) {
        const uint64_t L = levels[li];
        const double eps = 1.0 / static_cast<double>(L);
        const int32_t last = static_cast<int32_t>(static_cast<uint32_t>(L) - 1u);
        auto cell = [last](double v) {
            int32_t c = box_index(v);
            if (c > last) c = last;
            if (c <= 0) c = 0;
            return static_cast<uint64_t>(c);
        };
        const uint64_t side = static_cast<uint64_t>(std::max<int32_t>(last, 0)) + 1;  // <= 2^31
        uint64_t count = 0;
        if (side * side <= bitmap_cap) {
            bits.assign(static_cast<std::size_t>((side * side + 63) / 64), 0);
            if (!box_count_blocks(stop, n, [&](std::size_t lo, std::size_t hi) {
                    for (std::size_t i = lo; i < hi; ++i) {
                        const uint64_t c = cell(xs[i] / eps) * side + cell(ys[i] / eps);
                        const uint64_t bit = uint64_t{1} << (c & 63);
                        uint64_t& w = bits[static_cast<std::size_t>(c >> 6)];
                        if (!(w & bit)) {
                            w |= bit;
                            ++count;
                        }
                    }
                }))
                return res;
        } else {
            keys.resize(n);
            if (!box_count_blocks(stop, n, [&](std::size_t lo, std::size_t hi) {
                    for (std::size_t i = lo; i < hi; ++i) keys[i] = (cell(xs[i] / eps) << 32) | cell(ys[i] / eps);
                }))
                return res;
            common::sort_or_stop(keys.begin(), keys.end());  // plain keys: the one ascending order
            if (stop.stop_requested()) return res;
            count = static_cast<uint64_t>(std::unique(keys.begin(), keys.end()) - keys.begin());
        }
        const uint64_t cells = L * L;  // wraps modulo 2^64, as an unsigned product does
        const double nd = static_cast<double>(count);
        res.coverage[li] = cells == 0 ? 0.0 : nd / static_cast<double>(cells);
        if (count > 0) fit.add(eps, nd);
    }
    res.dimension = fit.slope();
    return res;
}

}  // namespace zb::pairs
