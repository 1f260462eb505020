// Cosine similarities (and length products) of n three-dimensional vectors given as three
// coordinate arrays. Upper triangle computed, then mirrored. Python-free.
#pragma once

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"
#include "core/checked.hpp"

namespace zb::similarity {

inline constexpr double kNormEpsilon = 2.220446049250313e-16;

struct Matrices {
    Matrix<double> products;  // |v_i| * |v_j| (only when asked for)
    Matrix<double> cosine;
};

inline Result<Matrices> similarity_matrices(const ArrayView1<double>& a1, const ArrayView1<double>& a2,
                                            const ArrayView1<double>& a3, bool with_products) {
    if (a1.len != a2.len || a1.len != a3.len)
        return value_error("输入数组长度不相等: arr1=" + std::to_string(a1.len) + ", arr2=" + std::to_string(a2.len) +
                           ", arr3=" + std::to_string(a3.len));
    const std::size_t n = a1.size();
    ZB_TRY(std::size_t cells, common::checked_square_f64(n));
    if (with_products) {
        // Two n x n results.
        ZB_CHECK(common::checked_elements(cells, 2, sizeof(double)));
    }
    const std::vector<double> x = a1.to_vector(), y = a2.to_vector(), z = a3.to_vector();
    std::vector<double> norm(n);
    for (std::size_t k = 0; k < n; ++k) norm[k] = std::sqrt((x[k] * x[k] + y[k] * y[k]) + z[k] * z[k]);

    Matrices out;
    out.cosine = Matrix<double>(n, n, 0.0);
    if (with_products) out.products = Matrix<double>(n, n, 0.0);
    double* C = out.cosine.data.data();
    double* P = with_products ? out.products.data.data() : nullptr;
    // Each pair i <= j is computed once; the work walks square tiles so that the mirrored
    // writes to (j, i) stay within a few cache lines.
    constexpr std::size_t kTile = 64;
    for (std::size_t i0 = 0; i0 < n; i0 += kTile) {
        const std::size_t i1 = i0 + kTile < n ? i0 + kTile : n;
        for (std::size_t j0 = i0; j0 < n; j0 += kTile) {
            const std::size_t j1 = j0 + kTile < n ? j0 + kTile : n;
            for (std::size_t i = i0; i < i1; ++i) {
                const double xi = x[i], yi = y[i], zi = z[i], ni = norm[i];
                for (std::size_t j = (j0 > i ? j0 : i); j < j1; ++j) {
                    const double dot = (xi * x[j] + yi * y[j]) + zi * z[j];
                    const double nj = norm[j];
                    const double cosv = (ni < kNormEpsilon || nj < kNormEpsilon) ? 0.0 : dot / (ni * nj);
                    C[i * n + j] = cosv;
                    C[j * n + i] = cosv;
                    if (P) {
                        const double p = ni * nj;
                        P[i * n + j] = p;
                        P[j * n + i] = p;
                    }
                }
            }
        }
    }
    return out;
}

}  // namespace zb::similarity
