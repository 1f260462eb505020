// Pairwise difference matrices: out[i][j] = data[i] - data[j] for a series of n values.
// Python-free.
#pragma once

#include <cstddef>

#include "core/simd_f64x4.hpp"
#include "core/stop_token.hpp"

namespace zb::diffmat {

inline constexpr std::size_t kTile = 256;
// Elements written between two looks at the stop token (8 MB, about a millisecond of fill).
inline constexpr std::size_t kRowsLookElements = std::size_t{1} << 20;

// out[j - begin] = x - data[j] for j in [begin, end), one element at a time.
inline void fill_segment_scalar(double x, const double* data, std::size_t begin, std::size_t end, double* out) noexcept {
    for (std::size_t j = begin; j < end; ++j) out[j - begin] = x - data[j];
}

// The same, full groups of four columns (counted from `begin`) through the four-lane helpers.
__attribute__((target("avx2"))) inline void fill_segment_avx2(double x, const double* data, std::size_t begin,
                                                              std::size_t end, double* out) noexcept {
    using namespace zb::common;
    const F64x4 xs = simd_splat_f64x4(x);
    std::size_t j = begin;
    for (; j + 4 <= end; j += 4) simd_store_f64x4(out + (j - begin), simd_sub_f64x4(xs, f64x4_load(data + j)));
    for (; j < end; ++j) out[j - begin] = x - data[j];
}

// Row by row into the row-major n x n buffer `out` (the whole row as one segment). Looks at the
// call's stop token (`poll`, so a watch on the calling thread runs its check) before each block of
// rows of about 2^20 elements, and ends there once it is set (the caller drops the buffer then).
inline void difference_rows(const double* data, std::size_t n, double* out, bool use_avx2) {
    const bool vec = use_avx2 && n >= 4;
    const common::StopToken stop = common::current_stop_token();
    const std::size_t rows_per_look = n == 0 || n >= kRowsLookElements ? 1 : kRowsLookElements / n;
    for (std::size_t r0 = 0; r0 < n; r0 += rows_per_look) {
        if (stop.poll()) return;
        const std::size_t r1 = n - r0 < rows_per_look ? n : r0 + rows_per_look;
        for (std::size_t i = r0; i < r1; ++i) {
            double* row = out + i * n;
            if (vec) fill_segment_avx2(data[i], data, 0, n, row);
            else fill_segment_scalar(data[i], data, 0, n, row);
        }
    }
}

// In square tiles of kTile x kTile: row tiles in order, column tiles within, rows within.
inline void difference_tiled(const double* data, std::size_t n, double* out, bool use_avx2) noexcept {
    for (std::size_t r0 = 0; r0 < n; r0 += kTile) {
        const std::size_t r1 = r0 + kTile < n ? r0 + kTile : n;
        for (std::size_t c0 = 0; c0 < n; c0 += kTile) {
            const std::size_t c1 = c0 + kTile < n ? c0 + kTile : n;
            for (std::size_t i = r0; i < r1; ++i) {
                double* seg = out + i * n + c0;
                if (use_avx2) fill_segment_avx2(data[i], data, c0, c1, seg);
                else fill_segment_scalar(data[i], data, c0, c1, seg);
            }
        }
    }
}

}  // namespace zb::diffmat
