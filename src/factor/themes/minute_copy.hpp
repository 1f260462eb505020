// Row-major copies of (day, minute, stock, field) minute bars read through a strided view.
// Python-free.
#pragma once

#include <cstddef>
#include <vector>

#include "core/views.hpp"

namespace zb::theme {

// Fields [0, n_fields) of days [d0, d1), in logical (day, minute, stock, field) order.
inline std::vector<double> copy_minute_days(const ArrayViewN<double>& v, std::ptrdiff_t d0, std::ptrdiff_t d1,
                                            std::size_t n_fields) {
    const std::ptrdiff_t T = v.shape[1], S = v.shape[2];
    std::vector<double> out(static_cast<std::size_t>(d1 - d0) * static_cast<std::size_t>(T) *
                            static_cast<std::size_t>(S) * n_fields);
    std::size_t o = 0;
    for (std::ptrdiff_t d = d0; d < d1; ++d)
        for (std::ptrdiff_t t = 0; t < T; ++t)
            for (std::ptrdiff_t s = 0; s < S; ++s) {
                const double* p = v.data + d * v.strides[0] + t * v.strides[1] + s * v.strides[2];
                for (std::size_t f = 0; f < n_fields; ++f) out[o++] = p[static_cast<std::ptrdiff_t>(f) * v.strides[3]];
            }
    return out;
}

// Whether the view already is one row-major block (axes of length 0 or 1 take any stride).
inline bool is_row_major(const ArrayViewN<double>& v) {
    std::ptrdiff_t step = 1;
    for (std::size_t i = v.ndim(); i-- > 0;) {
        if (v.shape[i] == 0) return true;
        if (v.shape[i] != 1 && v.strides[i] != step) return false;
        step *= v.shape[i];
    }
    return true;
}

}  // namespace zb::theme
