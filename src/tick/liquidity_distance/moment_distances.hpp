// Windowed moment distances: how far each three-dimensional point lies from the distribution of
// the `w` points before it, with the window covariance ("m2") and with a covariance whose
// off-diagonal entries are adjusted by third moments ("m3"). All window moments come from prefix
// sums. Python-free.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/stop_token.hpp"

namespace zb::liquidity {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<double, 9>;  // row-major

struct DistanceSeries {
    std::vector<double> factor_m2, full_m2, factor_m3, full_m3;
    std::vector<double> log_factor_m2, log_full_m2, log_factor_m3, log_full_m3;
};

// Prefix sums of points, of their pairwise products and of the six third moments the skew
// adjustment reads (e0e0e1, e0e0e2, e1e1e0, e1e1e2, e2e2e0, e2e2e1); every other moment is unused.
class WindowMoments {
public:
    explicit WindowMoments(const std::vector<Vec3>& p) : n_(p.size()), s_(3 * (n_ + 1), 0.0), q_(9 * (n_ + 1), 0.0) {
        for (std::size_t j = 0; j < n_; ++j) {
            for (int k = 0; k < 3; ++k) s_[3 * (j + 1) + k] = s_[3 * j + k] + p[j][k];
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) q_[9 * (j + 1) + 3 * r + c] = q_[9 * j + 3 * r + c] + p[j][r] * p[j][c];
        }
    }
    // Mean and population covariance of points i .. i+w-1.
    void window(std::size_t i, uint64_t w, Vec3& mu, Mat3& cov) const {
        const double wd = static_cast<double>(w);
        for (int k = 0; k < 3; ++k) mu[k] = (s_[3 * (i + w) + k] - s_[3 * i + k]) / wd;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                cov[3 * r + c] = (q_[9 * (i + w) + 3 * r + c] - q_[9 * i + 3 * r + c]) / wd - mu[r] * mu[c];
    }

private:
    std::size_t n_;
    std::vector<double> s_, q_;
};

class ThirdMoments {
public:
    static constexpr int kIdx[6][3] = {{0, 0, 1}, {0, 0, 2}, {1, 1, 0}, {1, 1, 2}, {2, 2, 0}, {2, 2, 1}};
    explicit ThirdMoments(const std::vector<Vec3>& e) : r_(6 * (e.size() + 1), 0.0) {
        for (std::size_t j = 0; j < e.size(); ++j)
            for (int t = 0; t < 6; ++t) {
                const auto& ix = kIdx[t];
                r_[6 * (j + 1) + t] = r_[6 * j + t] + e[j][ix[0]] * e[j][ix[1]] * e[j][ix[2]];
            }
    }
    // The six used raw third moments of e[i .. i+w-1], in kIdx order.
    std::array<double, 6> window(std::size_t i, uint64_t w) const {
        std::array<double, 6> k{};
        for (int t = 0; t < 6; ++t) k[t] = (r_[6 * (i + w) + t] - r_[6 * i + t]) / static_cast<double>(w);
        return k;
    }

private:
    std::vector<double> r_;
};

inline Mat3 skew_adjusted(const Mat3& c, const std::array<double, 6>& k, double delta) {
    Mat3 a;
    a[0] = c[0] + delta;
    a[4] = c[4] + delta;
    a[8] = c[8] + delta;
    a[1] = c[1] * (1 + 0.5 * k[0]);
    a[2] = c[2] * (1 + 0.5 * k[1]);
    a[3] = c[3] * (1 + 0.5 * k[2]);
    a[5] = c[5] * (1 + 0.5 * k[3]);
    a[6] = c[6] * (1 + 0.5 * k[4]);
    a[7] = c[7] * (1 + 0.5 * k[5]);
    return a;
}

inline void append_distances(const Vec3& d, const Mat3& a, std::vector<double>& factor, std::vector<double>& full,
                             std::vector<double>& log_factor, std::vector<double>& log_full) {
    const double det = a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) +
                       a[2] * (a[3] * a[7] - a[4] * a[6]);
    Mat3 b{};
    if (std::fabs(det) >= 1e-15) {
        // adjugate (transposed cofactors) divided by the determinant
        b[0] = (a[4] * a[8] - a[5] * a[7]) / det;
        b[1] = -(a[1] * a[8] - a[2] * a[7]) / det;
        b[2] = (a[1] * a[5] - a[2] * a[4]) / det;
        b[3] = -(a[3] * a[8] - a[5] * a[6]) / det;
        b[4] = (a[0] * a[8] - a[2] * a[6]) / det;
        b[5] = -(a[0] * a[5] - a[2] * a[3]) / det;
        b[6] = (a[3] * a[7] - a[4] * a[6]) / det;
        b[7] = -(a[0] * a[7] - a[1] * a[6]) / det;
        b[8] = (a[0] * a[4] - a[1] * a[3]) / det;
    } else {
        for (int k = 0; k < 3; ++k) b[4 * k] = 1 / (a[4 * k] + 1e-15);
    }
    double q = 0.0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) q += d[r] * b[3 * r + c] * d[c];
    const double f = q < 0 ? std::numeric_limits<double>::quiet_NaN() : std::sqrt(q);
    double diag = 0.0;
    for (int k = 0; k < 3; ++k) diag += d[k] * d[k] / (a[4 * k] + 1e-15);
    const double factor_v = f - std::sqrt(diag);
    factor.push_back(factor_v);
    full.push_back(f);
    log_factor.push_back(std::log(factor_v + 1e-8));
    log_full.push_back(std::log(f + 1e-8));
}

inline Vec3 minus(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// m2 distances of the points following each window of `p`, m3 distances of their deviations;
// `extra_delta` is the diagonal increment of the m2 matrix (the standardised mode adds it to the
// covariance beforehand, so passes 0 here and 1e-8 to the m3 matrix).
inline void measure(const std::vector<Vec3>& p, uint64_t w, bool add_delta_m2, DistanceSeries& out) {
    const std::size_t N = p.size();
    if (N < w) return;
    const std::size_t n = N - static_cast<std::size_t>(w);
    const WindowMoments wm(p);
    std::vector<Vec3> e(n);
    std::vector<Mat3> covs(n);
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 4096 == 0 && stop.stop_requested()) return;
        Vec3 mu;
        Mat3 c;
        wm.window(i, w, mu, c);
        if (!add_delta_m2)
            for (int k = 0; k < 3; ++k) c[4 * k] += 1e-8;  // the standardised covariance carries its own 1e-8
        covs[i] = c;
        e[i] = minus(p[i + w], mu);
        Mat3 a = c;
        if (add_delta_m2)
            for (int k = 0; k < 3; ++k) a[4 * k] += 1e-8;
        append_distances(e[i], a, out.factor_m2, out.full_m2, out.log_factor_m2, out.log_full_m2);
    }
    if (!(w < n)) return;
    const ThirdMoments tm(e);
    for (std::size_t j = 0; j + w < n; ++j) {
        if (j % 4096 == 0 && stop.stop_requested()) return;
        const auto k = tm.window(j, w);
        const Mat3 a = skew_adjusted(covs[j + w], k, 1e-8);
        append_distances(e[j + w], a, out.factor_m3, out.full_m3, out.log_factor_m3, out.log_full_m3);
    }
}

inline DistanceSeries moment_distances(const std::vector<double>& x, const std::vector<double>& y,
                                       const std::vector<double>& z, uint64_t w, bool standardised) {
    DistanceSeries out;
    const std::size_t N = x.size();
    std::vector<Vec3> p(N);
    for (std::size_t j = 0; j < N; ++j) p[j] = {x[j], y[j], z[j]};
    if (!standardised) {
        measure(p, w, true, out);
        return out;
    }
    if (N < w) return out;
    const std::size_t n = N - static_cast<std::size_t>(w);
    const WindowMoments wm(p);
    std::vector<Vec3> u(n);
    for (std::size_t i = 0; i < n; ++i) {
        Vec3 mu;
        Mat3 c;
        wm.window(i, w, mu, c);
        for (int k = 0; k < 3; ++k) u[i][k] = (p[i + w][k] - mu[k]) / std::sqrt(c[4 * k] + 1e-8);
    }
    measure(u, w, false, out);
    return out;
}

}  // namespace zb::liquidity
