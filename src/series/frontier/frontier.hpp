// Distances of return blocks to the ridged mean-variance efficient frontier of all blocks.
// Python-free; uses Eigen for the Cholesky factorization and solves.
#pragma once

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/memory_limit.hpp"
#include "core/views.hpp"
#include "core/plain_number.hpp"
#include "core/stop_token.hpp"
#include "series/frontier/low_rank_cholesky.hpp"

namespace zb::frontier {

// Memory: a covariance larger than the memory available (a MemoryError, its message as it is).
enum class FrontierErrorKind { InvalidInput, LinearAlgebra, Numerical, Memory };

struct FrontierError {
    FrontierErrorKind kind;
    std::string message;
    PendingPyError to_python() const {
        if (kind == FrontierErrorKind::Memory) return memory_error(message);
        const char* prefix = kind == FrontierErrorKind::InvalidInput    ? "输入参数错误: "
                             : kind == FrontierErrorKind::LinearAlgebra ? "线性代数计算失败: "
                                                                        : "数值计算错误: ";
        return value_error(prefix + message);
    }
};

struct FrontierResult {
    std::vector<int64_t> stamps;
    std::vector<double> distances;
};

struct FrontierOptions {
    uint64_t group_size = 0;
    bool drop_last = true;
    uint64_t ddof = 1;
    double ridge = 1e-6;
    // With fewer positions than blocks (g < m) and a positive ridge, factor Σ from its g-column
    // form instead of the dense m x m matrix; false keeps the dense factorization throughout.
    bool low_rank = true;
};

// Horner value of c[0] x^d + ... + c[d].
inline double poly_value(const std::vector<double>& c, double x) {
    double p = 0.0;
    for (double v : c) p = p * x + v;
    return p;
}

// Every real root of the polynomial c (c[0] != 0), each once, found robustly whatever the scale
// of the coefficients: the real roots of the derivative split the line into monotone pieces, and
// each piece with a sign change is bisected to the last representable point.
inline std::vector<double> real_polynomial_roots(const std::vector<double>& c) {
    const std::size_t d = c.size() - 1;
    std::vector<double> roots;
    if (d == 0) return roots;
    if (d == 1) {
        roots.push_back(-c[1] / c[0]);
        return roots;
    }
    std::vector<double> dc(d);
    for (std::size_t k = 0; k < d; ++k) dc[k] = c[k] * static_cast<double>(d - k);
    double bound = 0.0;
    for (std::size_t k = 1; k <= d; ++k) bound = std::max(bound, std::fabs(c[k] / c[0]));
    bound = 1.0 + bound;
    if (!std::isfinite(bound)) return roots;
    std::vector<double> points{-bound};
    for (double x : real_polynomial_roots(dc))
        if (x > -bound && x < bound && std::isfinite(x)) points.push_back(x);
    points.push_back(bound);
    std::sort(points.begin(), points.end());
    for (std::size_t k = 0; k + 1 < points.size(); ++k) {
        double lo = points[k], hi = points[k + 1];
        double flo = poly_value(c, lo), fhi = poly_value(c, hi);
        if (flo == 0.0) {
            if (roots.empty() || roots.back() != lo) roots.push_back(lo);
            continue;
        }
        if (fhi == 0.0 || (flo < 0) == (fhi < 0)) continue;
        for (int it = 0; it < 4000; ++it) {
            const double mid = lo + (hi - lo) / 2;
            if (mid <= lo || mid >= hi) break;
            const double fm = poly_value(c, mid);
            if (fm == 0.0) {
                lo = hi = mid;
                break;
            }
            if ((fm < 0) == (flo < 0)) {
                lo = mid;
                flo = fm;
            } else {
                hi = mid;
            }
        }
        const double root = std::fabs(poly_value(c, lo)) <= std::fabs(poly_value(c, hi)) ? lo : hi;
        if (roots.empty() || roots.back() != root) roots.push_back(root);
    }
    if (poly_value(c, points.back()) == 0.0 && (roots.empty() || roots.back() != points.back()))
        roots.push_back(points.back());
    return roots;
}

inline std::string number_text(double v) { return common::shortest_plain(v); }

inline std::optional<FrontierError> invalid(std::string m) {
    return FrontierError{FrontierErrorKind::InvalidInput, std::move(m)};
}

// The whole computation: validation in order, blocks, covariance, ridge with retries, frontier
// constants and one distance per block.
inline std::variant<FrontierResult, FrontierError> frontier_distances(ArrayView1<double> r,
                                                                      std::optional<ArrayView1<int64_t>> timestamps,
                                                                      const FrontierOptions& opt) {
    const uint64_t g = opt.group_size;
    const uint64_t n = static_cast<uint64_t>(r.len);
    if (g == 0) return *invalid("group_size必须大于0");
    if (n == 0) return *invalid("输入序列不能为空");
    if (timestamps && static_cast<uint64_t>(timestamps->len) != n)
        return *invalid("时间戳长度" + std::to_string(timestamps->len) + "与输入序列长度" + std::to_string(n) + "不一致");
    if (!opt.drop_last && n % g != 0)
        return *invalid("输入长度" + std::to_string(n) + "不能被group_size=" + std::to_string(g) + "整除");
    const uint64_t m = n / g;
    if (m == 0) return *invalid("分块后没有完整的数据块");
    const auto M = static_cast<std::ptrdiff_t>(m), G = static_cast<std::ptrdiff_t>(g);
    auto x = [&](std::ptrdiff_t i, std::ptrdiff_t k) { return r[i * G + k]; };
    uint64_t non_finite = 0;
    for (std::ptrdiff_t i = 0; i < M * G; ++i) non_finite += !std::isfinite(r[i]);
    if (non_finite > 0)
        return *invalid("聚合数据中包含" + std::to_string(non_finite) + "个非有限值(NaN/Inf)，请先清理或填补输入序列");
    Eigen::VectorXd mu(M);
    for (std::ptrdiff_t i = 0; i < M; ++i) {
        double s = 0.0;
        for (std::ptrdiff_t k = 0; k < G; ++k) s += x(i, k);
        mu[i] = s / static_cast<double>(g);
    }
    if (g <= opt.ddof)
        return *invalid("块大小" + std::to_string(g) + "必须大于自由度调整" + std::to_string(opt.ddof));
    const double denom = static_cast<double>(g - opt.ddof);
    // S_ii of block i: the deviations' squares in position order, over g - ddof.
    auto s_diag = [&](std::ptrdiff_t i) {
        double s = 0.0;
        for (std::ptrdiff_t k = 0; k < G; ++k) s += (x(i, k) - mu[i]) * (x(i, k) - mu[i]);
        return s / denom;
    };
    auto initial_ridge = [&](double scale) {
        scale /= static_cast<double>(m);
        if (!(std::isfinite(scale) && scale > 0)) scale = 1.0;
        return opt.ridge > 0 ? std::max(opt.ridge, opt.ridge * scale) : 0.0;
    };
    auto not_positive = [](double ridge) {
        return FrontierError{FrontierErrorKind::LinearAlgebra, "协方差矩阵不是正定的，即使在岭化系数增大到" +
                                                                   number_text(ridge) +
                                                                   "后仍然失败，建议检查输入数据或增大ridge参数"};
    };
    // A stopped call ends before a covariance row, a factorisation or a block; its result is dropped.
    const common::StopToken stop = common::current_stop_token();
    const auto stopped = [] { return FrontierError{FrontierErrorKind::Numerical, "call stopped"}; };
    std::vector<double> sigma_diag(m);
    double A = 0.0, B = 0.0, C = 0.0;
    double scale = 0.0;
    if (opt.low_rank && g < m) {
        for (std::ptrdiff_t i = 0; i < M; ++i) scale += (sigma_diag[static_cast<std::size_t>(i)] = s_diag(i));
    }
    double ridge = initial_ridge(scale);
    if (opt.low_rank && g < m && ridge > 0) {
        // S = D·Dᵀ / (g - ddof) with D the m x g deviations: rank at most g, factored in O(m·g²).
        std::vector<double> dev(m * g);
        for (std::ptrdiff_t i = 0; i < M; ++i)
            for (std::ptrdiff_t k = 0; k < G; ++k) dev[static_cast<std::size_t>(i * G + k)] = x(i, k) - mu[i];
        LowRankCholesky chol;
        for (int attempt = 1;; ++attempt) {
            if (chol.compute(dev.data(), m, g, denom, ridge)) break;
            if (attempt == 9) return not_positive(ridge);
            ridge *= 10;
        }
        const std::vector<double> ones(m, 1.0), mus(mu.data(), mu.data() + M);
        const std::vector<double> x1 = chol.solve(ones), x2 = chol.solve(mus);
        for (std::size_t i = 0; i < m; ++i) {
            A += x1[i];
            B += x2[i];
            C += mus[i] * x2[i];
            sigma_diag[i] += ridge;
        }
    } else {
        // The covariance, its ridged copy and the factor: three m x m matrices.
        if (auto fits = common::fillable_elements(m, m, sizeof(double), 3); !fits)
            return FrontierError{FrontierErrorKind::Memory, fits.error().message};
        Eigen::MatrixXd S(M, M);
        for (std::ptrdiff_t i = 0; i < M; ++i) {
            if (stop.stop_requested()) return stopped();
            for (std::ptrdiff_t j = i; j < M; ++j) {
                double s = 0.0;
                for (std::ptrdiff_t k = 0; k < G; ++k) s += (x(i, k) - mu[i]) * (x(j, k) - mu[j]);
                S(i, j) = s / denom;
                S(j, i) = S(i, j);
            }
        }
        scale = 0.0;
        for (std::ptrdiff_t i = 0; i < M; ++i) scale += S(i, i);
        ridge = initial_ridge(scale);
        Eigen::MatrixXd sigma;
        Eigen::LLT<Eigen::MatrixXd> llt;
        for (int attempt = 1;; ++attempt) {
            if (stop.stop_requested()) return stopped();
            sigma = S;
            sigma.diagonal().array() += ridge;
            llt.compute(sigma);
            if (llt.info() == Eigen::Success) break;
            if (attempt == 9) return not_positive(ridge);
            ridge = ridge != 0.0 ? ridge * 10 : std::max(opt.ridge, 1e-12);
        }
        const Eigen::VectorXd ones = Eigen::VectorXd::Ones(M);
        const Eigen::VectorXd x1 = llt.solve(ones), x2 = llt.solve(mu);
        A = ones.dot(x1), B = ones.dot(x2), C = mu.dot(x2);
        for (std::ptrdiff_t i = 0; i < M; ++i) sigma_diag[static_cast<std::size_t>(i)] = sigma(i, i);
    }
    const double delta = A * C - B * B;
    if (delta <= 0)
        return FrontierError{FrontierErrorKind::Numerical,
                             "Δ <= 0 (Δ = " + number_text(delta) + ")，数据可能病态，建议增大ridge"};
    FrontierResult out;
    out.stamps.resize(m);
    out.distances.resize(m);
    for (std::ptrdiff_t i = 0; i < M; ++i)
        out.stamps[static_cast<std::size_t>(i)] = timestamps ? (*timestamps)[i * G] : static_cast<int64_t>(i);
    // Stationary points of the distance from (sigma, mu) to the frontier s^2 = (A p^2 - 2 B p + C) / delta,
    // with the multiplier written as lambda = t / delta: s = sigma / (1 + t), p = (mu - (B / delta) t) / (1 - a t).
    const double a = A / delta, b = B / delta;
    for (std::ptrdiff_t i = 0; i < M; ++i) {
        if (stop.stop_requested()) return stopped();
        const double m_i = mu[i], s_i = std::sqrt(sigma_diag[static_cast<std::size_t>(i)]);
        const double K = A * m_i * m_i - 2 * B * m_i + C;
        const double q = delta * s_i * s_i;
        const std::vector<double> coeffs{a, 2 * a - 2, a - 4 + K - q * a * a, 2 * K - 2 + 2 * a * q, K - q};
        double best = std::numeric_limits<double>::infinity();
        bool any = false;
        if (std::isfinite(a) && a > 0)
            for (double t : real_polynomial_roots(coeffs)) {
                if (!(std::fabs(1 + t) >= 1e-12) || !(std::fabs(1 - a * t) >= 1e-12)) continue;
                const double s = s_i / (1 + t);
                const double p = (m_i - b * t) / (1 - a * t);
                const double d = std::sqrt((s - s_i) * (s - s_i) + (p - m_i) * (p - m_i));
                any = true;
                if (d < best) best = d;
            }
        out.distances[static_cast<std::size_t>(i)] =
            any && std::isfinite(best) ? best : std::numeric_limits<double>::quiet_NaN();
    }
    return out;
}

}  // namespace zb::frontier
