// Rolling window core feature: for every full window, the position whose masking changes the
// window's correlation profile least (core) and most (minor). Shared pieces of the four
// variants and the reference algorithm.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/stop_token.hpp"
#include "core/views.hpp"

namespace zb::stats::rwcf {

inline constexpr double kEps = 2.220446049250313e-16;
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct CoreMinor {
    std::vector<double> core;
    std::vector<double> minor;
};

// Checks the window length and copies the series (read once, in order, through its strides).
inline Result<std::vector<double>> prepare(const ArrayView1<double>& values, std::optional<uint64_t> window_size,
                                           std::size_t& w) {
    const uint64_t ws = window_size.value_or(5);
    if (window_size && ws < 2) return value_error("窗口大小必须至少为2");
    if (values.size() < ws) return value_error("窗口大小不能超过序列长度");
    w = static_cast<std::size_t>(ws);
    return values.to_vector();
}

// Running sums of one window pair over the positions where neither value is NaN.
struct PairSums {
    double sx = 0.0, sy = 0.0, sxx = 0.0, syy = 0.0, sxy = 0.0;
    std::size_t l = 0;
    void add(double x, double y) noexcept {
        if (std::isnan(x) || std::isnan(y)) return;
        sx += x;
        sy += y;
        sxx += x * x;
        syy += y * y;
        sxy += x * y;
        ++l;
    }
};

// Pearson correlation of the reference, optimized and simd variants; NaN when undefined (fewer
// than two pairs or a flat side). A defined value is never NaN: a NaN quotient clamps to -1.
inline double corr_plain(const PairSums& a) noexcept {
    if (a.l < 2) return kNaN;
    const double l = static_cast<double>(a.l);
    const double vx = l * a.sxx - a.sx * a.sx;
    const double vy = l * a.syy - a.sy * a.sy;
    if (std::fabs(vx) < kEps || std::fabs(vy) < kEps) return kNaN;
    double r = (l * a.sxy - a.sx * a.sy) / (std::sqrt(vx) * std::sqrt(vy));
    r = r > -1.0 ? r : -1.0;  // NaN -> -1
    r = r < 1.0 ? r : 1.0;
    return r;
}

// Correlation of the ultra variant: NaN only when fewer than two pairs remain.
inline double corr_ultra(const PairSums& a) noexcept {
    if (a.l < 2) return kNaN;
    const double l = static_cast<double>(a.l);
    const double vx = l * a.sxx - a.sx * a.sx;
    const double vy = l * a.syy - a.sy * a.sy;
    const bool fx = std::fabs(vx) < 1e-12, fy = std::fabs(vy) < 1e-12;
    if (fx && fy) return std::fabs(a.sx / l - a.sy / l) < 1e-12 ? 1.0 : 0.0;
    if (fx || fy) return 0.0;
    const double vv = vx * vy;
    if (vv <= 0.0) return 0.0;
    double r = (l * a.sxy - a.sx * a.sy) / std::sqrt(vv);
    if (std::isnan(r)) r = 0.0;
    return r < -1.0 ? -1.0 : (r > 1.0 ? 1.0 : r);
}

// Correlations of x with y, unmasked (returned) and with each position p left out
// (masked[p]). The masked sums walk the positions in order: the sums over i < p are shared with
// the unmasked walk, then i = p + 1 .. w - 1 follow, so each equals a fresh walk bit for bit.
template <class Corr>
inline double pair_profile(const double* x, const double* y, std::size_t w, Corr corr, PairSums* prefix,
                           double* masked) noexcept {
    PairSums a;
    for (std::size_t t = 0; t < w; ++t) {
        prefix[t] = a;
        a.add(x[t], y[t]);
    }
    for (std::size_t p = 0; p < w; ++p) {
        PairSums b = prefix[p];
        for (std::size_t i = p + 1; i < w; ++i) b.add(x[i], y[i]);
        masked[p] = corr(b);
    }
    return corr(a);
}

// Profiles of one examined window: the baseline B and the masked profiles M_p, with
// M_p entries stored at m[p * stride + index].
struct Profiles {
    std::size_t w = 0, stride = 0;
    std::vector<double> base;
    std::vector<double> m;
    std::vector<std::size_t> mlen;
    std::vector<PairSums> prefix;
    std::vector<double> masked;

    Profiles(std::size_t w_, std::size_t windows)
        : w(w_), stride(windows), m(w_ * windows), mlen(w_), prefix(w_), masked(w_) {
        base.reserve(windows);
    }
    void clear() {
        base.clear();
        for (auto& n : mlen) n = 0;
    }
    void push_masked(std::size_t p, double v) { m[p * stride + mlen[p]++] = v; }
    // Adds one compared window: its baseline correlation `b` and the masked ones left in
    // `masked`, NaN values left out.
    void add_pair(double b) {
        if (!std::isnan(b)) base.push_back(b);
        for (std::size_t p = 0; p < w; ++p)
            if (!std::isnan(masked[p])) push_masked(p, masked[p]);
    }
    const double* mp(std::size_t p) const { return m.data() + p * stride; }
};

// Change of the profile when p is masked: root mean square of the entry differences over the
// entries where both are not NaN; NaN when the lengths differ or B is empty.
inline double change_rms(const Profiles& pr, std::size_t p, bool all_entries) {
    const std::size_t L = pr.base.size();
    if (pr.mlen[p] != L || L == 0) return kNaN;
    const double* mp = pr.mp(p);
    double ss = 0.0;
    std::size_t cnt = 0;
    for (std::size_t i = 0; i < L; ++i) {
        if (!all_entries && (std::isnan(pr.base[i]) || std::isnan(mp[i]))) continue;
        const double d = pr.base[i] - mp[i];
        ss += d * d;
        ++cnt;
    }
    if (all_entries) cnt = L;
    if (cnt == 0) return kNaN;
    return std::sqrt(ss / static_cast<double>(cnt));
}

// Blended change of the ultra variant.
inline double change_blend(const Profiles& pr, std::size_t p) {
    const std::size_t L = pr.base.size();
    if (pr.mlen[p] != L) return kNaN;
    const double* mp = pr.mp(p);
    double sa = 0.0, ss = 0.0;
    std::size_t K = 0;
    for (std::size_t i = 0; i < L; ++i) {
        if (std::isnan(pr.base[i]) || std::isnan(mp[i])) continue;
        const double d = pr.base[i] - mp[i];
        if (!(std::fabs(d) > 1e-12)) continue;
        sa += std::fabs(d);
        ss += d * d;
        ++K;
    }
    if (K == 0) return 0.0;
    const double k = static_cast<double>(K);
    return 0.7 * (sa / k) + 0.3 * std::sqrt(ss / k);
}

// First smallest and first largest non-NaN change; writes the window's slots when one exists.
inline void select(const std::vector<double>& change, const std::vector<double>& x, std::size_t j, std::size_t w,
                   CoreMinor& out) {
    double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    std::size_t core = 0, minor = 0;
    bool found_lo = false, found_hi = false;
    for (std::size_t p = 0; p < w; ++p) {
        const double c = change[p];
        if (std::isnan(c)) continue;
        if (!found_lo || c < lo) {
            lo = c;
            core = p;
            found_lo = true;
        }
        if (!found_hi || c > hi) {
            hi = c;
            minor = p;
            found_hi = true;
        }
    }
    if (!found_lo) return;
    out.core[j + w - 1] = x[j + core];
    out.minor[j + w - 1] = x[j + minor];
}

// Profile buffers for w positions and W windows, with the size checked first.
inline Result<std::optional<Profiles>> make_profiles(std::size_t w, std::size_t W) {
    std::size_t cells = 0;
    if (__builtin_mul_overflow(w, W, &cells) || cells > (std::size_t{1} << 40) / sizeof(double))
        return memory_error("窗口数与窗口大小之积过大，无法分配相关性剖面");
    return std::optional<Profiles>(std::in_place, w, W);
}

inline CoreMinor nan_result(std::size_t n) { return {std::vector<double>(n, kNaN), std::vector<double>(n, kNaN)}; }

// Reference algorithm.
inline Result<CoreMinor> core_feature(const ArrayView1<double>& values, std::optional<uint64_t> window_size) {
    std::size_t w = 0;
    ZB_TRY(const std::vector<double> x, prepare(values, window_size, w));
    const std::size_t n = x.size(), W = n - w + 1;
    CoreMinor out = nan_result(n);

    // Window statistics: population deviation of the non-NaN values.
    std::vector<char> admitted(W, 0);
    for (std::size_t k = 0; k < W; ++k) {
        double sum = 0.0;
        std::size_t cnt = 0;
        for (std::size_t i = 0; i < w; ++i)
            if (!std::isnan(x[k + i])) {
                sum += x[k + i];
                ++cnt;
            }
        if (cnt < 2) continue;  // count 0: NaN deviation; count 1: deviation 0
        const double mean = sum / static_cast<double>(cnt);
        double ss = 0.0;
        for (std::size_t i = 0; i < w; ++i)
            if (!std::isnan(x[k + i])) {
                const double d = x[k + i] - mean;
                ss += d * d;
            }
        admitted[k] = std::sqrt(ss / static_cast<double>(cnt)) > kEps;
    }

    ZB_TRY(std::optional<Profiles> prof, make_profiles(w, W));
    Profiles& pr = *prof;
    std::vector<double> change(w);
    const common::StopToken stop = common::current_stop_token();
    // A pair's profile is some w² / 2 terms, so a long window looks between pairs as well.
    common::StopEvery every(stop);
    const std::size_t pair_terms = w * (w + 1) / 2;
    for (std::size_t j = 0; j < W; ++j) {
        if (stop.stop_requested()) return common::stopped();
        pr.clear();
        for (std::size_t k = 0; k < W; ++k) {
            if (k == j || !admitted[k]) continue;
            if (every.after(pair_terms)) return common::stopped();
            pr.add_pair(pair_profile(&x[j], &x[k], w, corr_plain, pr.prefix.data(), pr.masked.data()));
        }
        for (std::size_t p = 0; p < w; ++p) change[p] = change_rms(pr, p, false);
        select(change, x, j, w, out);
    }
    return out;
}

}  // namespace zb::stats::rwcf
