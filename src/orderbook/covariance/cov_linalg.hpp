// Small dense symmetric linear algebra of the order-book covariance factors: log-determinants by
// eigenvalues and by Cholesky, Gaussian block couplings and the masked copies of a covariance.
// Python-free. Callers hand only finite matrices to these routines.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Eigenvalues>

namespace zb::bookcov {

using Mat = Eigen::MatrixXd;
using Index = std::vector<int>;

inline constexpr double kEigFloor = 1e-10;
inline constexpr double kLogdetFloor = -23.0;

// M[R][K], one row per entry of R and one column per entry of K, in list order.
inline Mat submatrix(const Mat& m, const Index& rows, const Index& cols) {
    Mat out(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(cols.size()));
    for (std::size_t a = 0; a < rows.size(); ++a)
        for (std::size_t b = 0; b < cols.size(); ++b)
            out(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) = m(rows[a], cols[b]);
    return out;
}

// Sum of ln(lambda) over the eigenvalues above 1e-10 of a symmetric matrix (NaN ones skipped);
// -0.0 when none is.
inline double eigen_logdet(const Mat& m) {
    Eigen::SelfAdjointEigenSolver<Mat> es(m, Eigen::EigenvaluesOnly);
    double s = -0.0;
    const auto& ev = es.eigenvalues();
    for (Eigen::Index i = 0; i < ev.size(); ++i)
        if (ev[i] > kEigFloor) s += std::log(ev[i]);
    return s;
}

// Cholesky factor of m, or none when a pivot is zero, negative or NaN.
inline std::optional<Eigen::LLT<Mat>> cholesky(const Mat& m) {
    Eigen::LLT<Mat> llt(m);
    if (llt.info() != Eigen::Success) return std::nullopt;
    const Mat& l = llt.matrixLLT();
    for (Eigen::Index i = 0; i < l.rows(); ++i)
        if (!(l(i, i) > 0.0)) return std::nullopt;  // Eigen lets a NaN pivot through
    return llt;
}

inline double llt_logdet(const Eigen::LLT<Mat>& llt) {
    const Mat& l = llt.matrixLLT();
    double s = 0.0;
    for (Eigen::Index i = 0; i < l.rows(); ++i) s += std::log(l(i, i));
    return 2.0 * s;
}

// 2 * sum ln L[i][i] of the Cholesky factor; none when the factorisation fails or the value is
// not finite.
inline std::optional<double> cholesky_logdet(const Mat& m) {
    auto llt = cholesky(m);
    if (!llt) return std::nullopt;
    const double ld = llt_logdet(*llt);
    if (!std::isfinite(ld)) return std::nullopt;
    return ld;
}

// Gaussian coupling of the index blocks A and B of covariance c: ln det S_BB minus ln det of the
// Schur complement S_BB - S_AB' S_AA^-1 S_AB (twice the mutual information); none when a factor
// fails or a log-determinant falls below -23.
inline std::optional<double> block_coupling(const Mat& c, const Index& a, const Index& b) {
    const Mat saa = submatrix(c, a, a), sbb = submatrix(c, b, b), sab = submatrix(c, a, b);
    const auto ld_b = cholesky_logdet(sbb);
    if (!ld_b || *ld_b < kLogdetFloor) return std::nullopt;
    const auto la = cholesky(saa);
    if (!la) return std::nullopt;
    const double ld_a = llt_logdet(*la);
    if (!std::isfinite(ld_a) || ld_a < kLogdetFloor) return std::nullopt;
    const Mat z = la->solve(sab);  // forward then back substitution
    const Mat schur = sbb - sab.transpose() * z;
    const auto ld_s = cholesky_logdet(schur);
    if (!ld_s || *ld_s < kLogdetFloor) return std::nullopt;
    return *ld_b - *ld_s;
}

// The main diagonal and the first super- and sub-diagonal of m, zeros elsewhere.
inline Mat tridiagonal_band(const Mat& m) {
    const Eigen::Index n = m.rows();
    Mat out = Mat::Zero(n, n);
    for (Eigen::Index i = 0; i < n; ++i) {
        out(i, i) = m(i, i);
        if (i + 1 < n) {
            out(i, i + 1) = m(i, i + 1);
            out(i + 1, i) = m(i + 1, i);
        }
    }
    return out;
}

// A copy of m with every anti-diagonal element (i, n - 1 - i) set to zero.
inline Mat zero_anti_diagonal(const Mat& m) {
    Mat out = m;
    const Eigen::Index n = m.rows();
    for (Eigen::Index i = 0; i < n; ++i) out(i, n - 1 - i) = 0.0;
    return out;
}

inline bool all_finite(const Mat& m) {
    for (Eigen::Index j = 0; j < m.cols(); ++j)
        for (Eigen::Index i = 0; i < m.rows(); ++i)
            if (!std::isfinite(m(i, j))) return false;
    return true;
}

inline Index index_range(int lo, int hi) {  // lo ... hi inclusive
    Index out;
    for (int i = lo; i <= hi; ++i) out.push_back(i);
    return out;
}

}  // namespace zb::bookcov
