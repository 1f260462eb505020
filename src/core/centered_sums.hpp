// Centred co-moment sums of two equal-length series, the shared first step of the Pearson-type
// correlations: means in index order, then Σ(x−x̄)(y−ȳ), Σ(x−x̄)², Σ(y−ȳ)² in index order. Each
// caller applies its own zero rule and final formula. Python-free.
#pragma once

#include <cstddef>

namespace zb::common {

struct CenteredSums {
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
};

inline CenteredSums centered_sums(const double* x, const double* y, std::size_t n) {
    double sx = 0.0, sy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sx += x[i];
        sy += y[i];
    }
    const double mx = sx / static_cast<double>(n), my = sy / static_cast<double>(n);
    CenteredSums s;
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = x[i] - mx, dy = y[i] - my;
        s.sxy += dx * dy;
        s.sxx += dx * dx;
        s.syy += dy * dy;
    }
    return s;
}

}  // namespace zb::common
