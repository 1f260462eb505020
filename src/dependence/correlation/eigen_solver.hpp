// General real eigenvalues of the per-column difference matrices (Hessenberg reduction and shifted
// QR to real Schur form, eigenvalues only), the modified difference matrix, and the rules that
// turn a complex spectrum into the reported values (LAPACK through core/lapack.hpp). Python-free.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <optional>
#include <vector>

#include "core/lapack.hpp"
#include "core/simd_f64x4.hpp"
#include "core/sorting.hpp"
#include "core/difference_matrix.hpp"

namespace zb::stats {

using Complex = std::complex<double>;

// Eigenvalues of the p x p row-major matrix `a`, in the routine's order; nothing when the
// iteration did not converge. LAPACK takes the matrix column by column.
inline std::optional<std::vector<Complex>> general_eigenvalues(const double* a, std::size_t p) {
    return linalg::dgeev_eigenvalues(p, [a, p](double* work) {
        for (std::size_t i = 0; i < p; ++i)
            for (std::size_t j = 0; j < p; ++j) work[j * p + i] = a[i * p + j];
    });
}

// M[i][j] = x[i] - x[j], row by row (row-major p x p).
inline void plain_difference_matrix(const double* x, std::size_t p, double* out) {
    diffmat::difference_rows(x, p, out, common::cpu_has_avx2());
}

// The same from one subtraction per pair: M[i][j] = d, M[j][i] = -d for i < j, M[i][i] = 0.
inline void antisymmetric_difference_matrix(const double* x, std::size_t p, double* out) noexcept {
    for (std::size_t i = 0; i < p; ++i) {
        out[i * p + i] = 0.0;
        for (std::size_t j = i + 1; j < p; ++j) {
            const double d = x[i] - x[j];
            out[i * p + j] = d;
            out[j * p + i] = -d;
        }
    }
}

// Upper triangle signed differences x[i] - x[j], lower triangle |x[i] - x[j]|, zero diagonal.
inline void modified_difference_matrix(const double* x, std::size_t p, double* out) {
    plain_difference_matrix(x, p, out);
    for (std::size_t i = 0; i < p; ++i) {
        for (std::size_t j = 0; j < i; ++j) out[i * p + j] = std::fabs(out[i * p + j]);
        out[i * p + i] = 0.0;
    }
}

// Moduli hypot(re, im), largest first.
inline std::vector<double> moduli_descending(const std::vector<Complex>& ev) {
    std::vector<double> v(ev.size());
    for (std::size_t k = 0; k < ev.size(); ++k) v[k] = std::hypot(ev[k].real(), ev[k].imag());
    stable_sort_by_key(v.begin(), v.end(), [](double x) { return x; }, true);
    return v;
}

// One real value per eigenvalue: a real one (|im| < 1e-10) keeps its sign, a complex one becomes
// its modulus; non-finite values and magnitudes of 1e15 or more become 0. Sorted by decreasing
// absolute value, equal magnitudes in the routine's order.
inline std::vector<double> signed_values_by_magnitude(const std::vector<Complex>& ev) {
    std::vector<double> v(ev.size());
    for (std::size_t k = 0; k < ev.size(); ++k) {
        const double re = ev[k].real(), im = ev[k].imag();
        if (std::fabs(im) < 1e-10) {
            v[k] = (std::isfinite(re) && std::fabs(re) < 1e15) ? re : 0.0;
        } else {
            const double r = std::hypot(re, im);
            v[k] = (std::isfinite(r) && r < 1e15) ? r : 0.0;
        }
    }
    stable_sort_by_key(v.begin(), v.end(), [](double x) { return std::fabs(x); }, true);
    return v;
}

}  // namespace zb::stats
