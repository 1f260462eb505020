// Inverse of a small dense row-major matrix by LU elimination with partial pivoting, worked in
// place over whole rows: in each column the pivot is the remaining entry of largest absolute
// value (the first on ties) and the matrix counts as singular only when a pivot is exactly zero,
// as in lu_partial_pivot_first_max.hpp; unlike that one, a row whose multiplier is exactly zero
// is skipped, and the inverse is built row by row with the four-lane loops when V is set. The
// two are kept apart because they differ in the bits when a pivot row holds inf or NaN.
// Python-free.
#pragma once

#include <cmath>
#include <cstddef>
#include <utility>

#include "core/scaled_rows.hpp"

namespace zb {

// Inverts the q x q row-major matrix `a` (overwritten by its LU factors) into `inv` by LU with
// partial pivoting (the first row of largest magnitude). False only when a pivot is zero.
// Row operations run over whole rows; each element sees its updates in column order.
template <bool V = false>
inline bool lu_inverse_rows(double* a, double* inv, std::size_t* perm, std::size_t q) noexcept {
    for (std::size_t i = 0; i < q; ++i) perm[i] = i;
    for (std::size_t c = 0; c < q; ++c) {
        std::size_t piv = c;
        double best = std::fabs(a[c * q + c]);
        for (std::size_t r = c + 1; r < q; ++r) {
            const double v = std::fabs(a[r * q + c]);
            if (v > best) {
                best = v;
                piv = r;
            }
        }
        if (a[piv * q + c] == 0.0) return false;
        if (piv != c) {
            for (std::size_t j = 0; j < q; ++j) std::swap(a[c * q + j], a[piv * q + j]);
            std::swap(perm[c], perm[piv]);
        }
        const double d = a[c * q + c];
        for (std::size_t r = c + 1; r < q; ++r) {
            const double l = a[r * q + c] / d;
            a[r * q + c] = l;
            if (l == 0.0) continue;
            common::sub_scaled<V>(a + r * q + c + 1, a + c * q + c + 1, l, q - c - 1);
        }
    }
    // Row i of the inverse: forward substitution L Y = P, then back substitution U inv = Y.
    for (std::size_t i = 0; i < q; ++i) {
        double* row = inv + i * q;
        for (std::size_t e = 0; e < q; ++e) row[e] = perm[i] == e ? 1.0 : 0.0;
        for (std::size_t j = 0; j < i; ++j) common::sub_scaled<V>(row, inv + j * q, a[i * q + j], q);
    }
    for (std::size_t i = q; i-- > 0;) {
        double* row = inv + i * q;
        for (std::size_t j = i + 1; j < q; ++j) common::sub_scaled<V>(row, inv + j * q, a[i * q + j], q);
        common::divide_all<V>(row, a[i * q + i], q);
    }
    return true;
}

}  // namespace zb
