// First k coefficients of an unnormalised type-II discrete cosine transform, by direct sums.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"

namespace zb::dct {

inline constexpr double kPi = 3.141592653589793;

// cos(((j + 0.5) * pi) * i / n), evaluated in exactly this order.
inline double basis(std::size_t j, std::size_t i, std::size_t n) noexcept {
    return std::cos(((static_cast<double>(j) + 0.5) * kPi) * static_cast<double>(i) / static_cast<double>(n));
}

// X_i = sum_j x_j * basis(j, i, n) over the finite x_j, j in order, from 0.0. n = 0 gives zeros.
template <class Series>
inline void dct_coefficients_into(const Series& x, std::size_t n, std::size_t k, double* out) {
    for (std::size_t i = 0; i < k; ++i) {
        double s = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            const double v = x[static_cast<std::ptrdiff_t>(j)];
            if (std::isfinite(v)) s += v * basis(j, i, n);
        }
        out[i] = s;
    }
}

inline Result<std::vector<double>> alloc_zeros(std::size_t count) {
    try {
        return std::vector<double>(count, 0.0);
    } catch (const std::bad_alloc&) {
        return memory_error("结果数组过大，无法分配内存");
    } catch (const std::length_error&) {
        return memory_error("结果数组过大，无法分配内存");
    }
}

inline Result<std::vector<double>> dct_coefficients(const ArrayView1<double>& x, uint64_t k) {
    if (k > SIZE_MAX / sizeof(double)) return memory_error("结果数组过大，无法分配内存");
    ZB_TRY(std::vector<double> out, alloc_zeros(static_cast<std::size_t>(k)));
    dct_coefficients_into(x, x.size(), out.size(), out.data());
    return out;
}

// Values of an array of any rank in logical row-major order.
inline std::vector<double> flatten(const ArrayViewN<double>& a) {
    std::vector<double> out;
    const std::size_t total = a.size();
    out.reserve(total);
    if (total == 0) return out;
    std::vector<std::ptrdiff_t> idx(a.ndim(), 0);
    for (std::size_t c = 0; c < total; ++c) {
        std::ptrdiff_t off = 0;
        for (std::size_t d = 0; d < a.ndim(); ++d) off += idx[d] * a.strides[d];
        out.push_back(a.data[off]);
        for (std::size_t d = a.ndim(); d-- > 0;) {
            if (++idx[d] < a.shape[d]) break;
            idx[d] = 0;
        }
    }
    return out;
}

// Column c of the (k, m) result is dct_coefficients of column c of x, bit for bit: the basis
// row of coefficient i is evaluated once and every column accumulates over rows in order.
inline Result<Matrix<double>> dct_columns(const ArrayView2<double>& x, uint64_t k) {
    const std::size_t n = static_cast<std::size_t>(x.rows), m = static_cast<std::size_t>(x.cols);
    std::size_t cells = 0;
    if (k > SIZE_MAX || __builtin_mul_overflow(static_cast<std::size_t>(k), m, &cells) ||
        cells > SIZE_MAX / sizeof(double))
        return memory_error("结果矩阵过大 (k × m)，无法分配内存");
    ZB_TRY(std::vector<double> data, alloc_zeros(cells));
    Matrix<double> out;
    out.rows = static_cast<std::size_t>(k);
    out.cols = m;
    out.data = std::move(data);
    if (n == 0 || m == 0) return out;
    std::vector<double> c(n);
    for (std::size_t i = 0; i < out.rows; ++i) {
        for (std::size_t j = 0; j < n; ++j) c[j] = basis(j, i, n);
        double* row = out.row_ptr(i);
        for (std::size_t j = 0; j < n; ++j) {
            const ArrayView1<double> r = x.row(static_cast<std::ptrdiff_t>(j));
            const double cj = c[j];
            for (std::size_t col = 0; col < m; ++col) {
                const double v = r[static_cast<std::ptrdiff_t>(col)];
                if (std::isfinite(v)) row[col] += v * cj;
            }
        }
    }
    return out;
}

}  // namespace zb::dct
