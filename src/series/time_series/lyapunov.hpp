// Largest Lyapunov exponent of a scalar series: rescale to [0, 1], choose (m, tau), embed by
// delays, pair every point with its nearest neighbour, follow the mean log distance of the pairs'
// successors (the divergence curve) and fit a line to it. Degenerate input gives the NaN result,
// never an error. Python-free.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/stop_token.hpp"
#include "core/stoppable_copy.hpp"
#include "core/views.hpp"
#include "series/time_series/lyapunov_embedding.hpp"

namespace zb::ts {

struct LyapunovResult {
    double exponent = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> divergence;
    uint64_t m = 0;
    uint64_t tau = 0;
    double intercept = std::numeric_limits<double>::quiet_NaN();
    double r_squared = std::numeric_limits<double>::quiet_NaN();
    uint64_t phase_space_size = 0;
    uint64_t data_length = 0;
};

inline LyapunovResult lyapunov_nan_result(uint64_t m, uint64_t tau, uint64_t phase_space_size, uint64_t n) {
    LyapunovResult r;
    r.m = m;
    r.tau = tau;
    r.phase_space_size = phase_space_size;
    r.data_length = n;
    return r;
}

// Copy of the series, rescaled to [0, 1] when its range (min and max ignoring NaN) is positive.
// Each pass looks at the call's stop token between blocks; a stopped copy is incomplete (dropped).
inline std::vector<double> lyap_working_series(ArrayView1<double> data) {
    const common::StopToken stop = common::current_stop_token();
    std::vector<double> x;
    if (!common::copy_or_stop(data, x)) return x;
    double mn = INFINITY, mx = -INFINITY;
    if (!common::blocks_or_stop(x.size(), stop, [&](std::size_t a, std::size_t b) {
            for (std::size_t i = a; i < b; ++i) {
                const double v = x[i];
                if (std::isnan(v)) continue;
                if (v < mn) mn = v;
                if (v > mx) mx = v;
            }
        }))
        return x;
    const double range = mx - mn;
    if (range > 0.0)
        common::blocks_or_stop(x.size(), stop, [&](std::size_t a, std::size_t b) {
            for (std::size_t i = a; i < b; ++i) x[i] = (x[i] - mn) / range;
        });
    return x;
}

// Points of the (m, tau) embedding, or 0 when it is empty or larger than 1,000,000 cells.
inline uint64_t lyap_embedding_points(uint64_t n, uint64_t m, uint64_t tau) noexcept {
    const uint64_t nv = lyap_nvec(n, m, tau);
    if (nv == 0 || !lyap_cells_within(m, nv, kLyapMaxCellsEmbed)) return 0;
    return nv;
}

// Row-major nvec x m matrix of delay vectors; empty when the embedding counts as empty.
inline Matrix<double> embed_phase_space(const std::vector<double>& x, uint64_t m, uint64_t tau) {
    const uint64_t nv = lyap_embedding_points(x.size(), m, tau);
    if (nv == 0) return {};
    Matrix<double> e(static_cast<std::size_t>(nv), static_cast<std::size_t>(m));
    for (std::size_t i = 0; i < e.rows; ++i)
        for (std::size_t c = 0; c < e.cols; ++c) e(i, c) = x[i + c * static_cast<std::size_t>(tau)];
    return e;
}

inline double lyap_distance2(const Matrix<double>& e, std::size_t a, std::size_t b) noexcept {
    const double* pa = e.data.data() + a * e.cols;
    const double* pb = e.data.data() + b * e.cols;
    double s = 0.0;
    for (std::size_t c = 0; c < e.cols; ++c) {
        const double d = pa[c] - pb[c];
        s += d * d;
    }
    return s;
}

// Points whose nearest neighbour is searched between two looks at the call's stop token (at most
// 200 distances each).
inline constexpr std::size_t kLyapPointsPerStopPoll = 4096;

// Nearest neighbour of every point: all other points up to 200 points, else those within a
// window of w = min(nvec / 10, 100) indexes. The earliest of equal distances wins; NaN never wins.
// A stopped search leaves the later points at 0 (the caller drops the call).
inline std::vector<std::size_t> lyap_nearest_neighbours(const Matrix<double>& e) {
    const common::StopToken stop = common::current_stop_token();
    const std::size_t nv = e.rows;
    std::vector<std::size_t> nn(nv, 0);
    const bool all_pairs = nv <= 200;
    const std::size_t w = std::min<std::size_t>(nv / 10, 100);
    for (std::size_t i = 0; i < nv; ++i) {
        if (i % kLyapPointsPerStopPoll == 0 && stop.stop_requested()) break;
        std::size_t lo = 0, hi = nv, best_j = 0;
        if (!all_pairs) {
            lo = i >= w ? i - w : 0;
            hi = std::min(nv, i + w);
            best_j = i == 0 ? 1 : i - 1;
        }
        double best = INFINITY;
        for (std::size_t j = lo; j < hi; ++j) {
            if (j == i) continue;
            const double d = lyap_distance2(e, i, j);
            if (d < best) {
                best = d;
                best_j = j;
            }
        }
        nn[i] = best_j;
    }
    return nn;
}

inline LyapunovResult lyapunov_from_embedding(const std::vector<double>& x, uint64_t m, uint64_t tau, uint64_t max_t,
                                              uint64_t n) {
    const Matrix<double> e = embed_phase_space(x, m, tau);
    const std::size_t nv = e.rows;
    const std::vector<std::size_t> nn = lyap_nearest_neighbours(e);
    const uint64_t horizon = std::min<uint64_t>(nv / 2, max_t);
    // One pass over the pairs per step, the call's stop token looked at before each; a stopped
    // curve is incomplete (the caller drops the call).
    const common::StopToken stop = common::current_stop_token();
    std::vector<double> d;
    for (uint64_t k = 1; k < horizon; ++k) {
        if (stop.stop_requested()) break;
        double sum = 0.0;
        std::size_t count = 0;
        for (std::size_t i = 0; i + k < nv; ++i) {
            if (nn[i] + k >= nv) continue;
            const double d2 = lyap_distance2(e, i + k, nn[i] + k);
            if (d2 > 1e-24) {
                sum += std::log(d2) * 0.5;
                ++count;
            }
        }
        if (count == 0) break;
        d.push_back(sum / static_cast<double>(count));
    }
    if (d.size() < 2) return lyapunov_nan_result(m, tau, nv, n);
    const double len = static_cast<double>(d.size());
    double sk = 0.0, sd = 0.0, skd = 0.0, sk2 = 0.0;
    for (std::size_t j = 0; j < d.size(); ++j) {
        const double k = static_cast<double>(j + 1);
        sk += k;
        sd += d[j];
        skd += k * d[j];
        sk2 += k * k;
    }
    LyapunovResult r;
    const double slope = (len * skd - sk * sd) / (len * sk2 - sk * sk);
    const double intercept = (sd - slope * sk) / len;
    const double mean = sd / len;
    double ss_res = 0.0, ss_tot = 0.0;
    for (std::size_t j = 0; j < d.size(); ++j) {
        const double k = static_cast<double>(j + 1);
        const double fit = d[j] - (slope * k + intercept);
        const double dev = d[j] - mean;
        ss_res += fit * fit;
        ss_tot += dev * dev;
    }
    r.exponent = slope;
    r.intercept = intercept;
    r.r_squared = ss_tot > 0.0 ? 1.0 - ss_res / ss_tot : 0.0;
    r.divergence = std::move(d);
    r.m = m;
    r.tau = tau;
    r.phase_space_size = nv;
    r.data_length = n;
    return r;
}

struct LyapunovOptions {
    std::string method = "auto";
    std::optional<uint64_t> m, tau;
    uint64_t max_t = 30, max_tau = 20, max_m = 10, mi_bins = 20;
};

inline Result<LyapunovResult> calculate_lyapunov_exponent(ArrayView1<double> data, const LyapunovOptions& o) {
    if (o.mi_bins == 0) return value_error("mi_bins 必须至少为 1");
    const std::vector<double> x = lyap_working_series(data);
    if (common::current_stop_token().stop_requested()) return common::stopped();
    const uint64_t n = x.size();
    auto chosen = choose_embedding_parameters(x, o.method, o.m, o.tau, o.max_tau, o.max_m, o.mi_bins);
    if (!chosen) return std::move(chosen.error());
    if (common::current_stop_token().stop_requested()) return common::stopped();
    auto [m, tau] = chosen.value();
    if (lyap_embedding_points(n, m, tau) < 5) {
        if (lyap_embedding_points(n, 2, 1) < 5) return lyapunov_nan_result(m, tau, 0, n);
        m = 2;
        tau = 1;
    }
    LyapunovResult r = lyapunov_from_embedding(x, m, tau, o.max_t, n);
    if (common::current_stop_token().stop_requested()) return common::stopped();
    return r;
}

}  // namespace zb::ts
