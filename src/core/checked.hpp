// Checked size arithmetic and saturating float-to-integer conversion. Python-free.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "core/error.hpp"

namespace zb::common {

using ::zb::PendingPyError;
using ::zb::Result;

// a * b, or nullopt when the product does not fit in std::size_t.
inline std::optional<std::size_t> mul_size(std::size_t a, std::size_t b) noexcept {
    std::size_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
    return out;
}

// a + b, or nullopt on overflow.
inline std::optional<std::size_t> add_size(std::size_t a, std::size_t b) noexcept {
    std::size_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
    return out;
}

// Saturating a + b and a * b: SIZE_MAX stands for "more than can be counted", for sizes that are
// only compared with a limit.
inline std::size_t sat_add(std::size_t a, std::size_t b) noexcept {
    std::size_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::size_t>::max() : r;
}
inline std::size_t sat_mul(std::size_t a, std::size_t b) noexcept {
    std::size_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::size_t>::max() : r;
}

// Number of elements of a rows x cols buffer of `elem_size`-byte elements, or a MemoryError
// when the buffer could not be addressed at all (more than PTRDIFF_MAX bytes).
inline Result<std::size_t> checked_elements(std::size_t rows, std::size_t cols, std::size_t elem_size) {
    auto count = mul_size(rows, cols);
    std::optional<std::size_t> bytes;
    if (count) bytes = mul_size(*count, elem_size == 0 ? 1 : elem_size);
    if (!count || !bytes || *bytes > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()))
        return memory_error("所需内存过大，无法分配 " + std::to_string(rows) + " x " + std::to_string(cols) +
                            " 的结果");
    return *count;
}

// Elements of an n x n float64 matrix (MemoryError when impossible).
inline Result<std::size_t> checked_square_f64(std::size_t n) { return checked_elements(n, n, sizeof(double)); }

// Float to integer with saturation: NaN -> 0, values beyond the range -> the nearest bound,
// otherwise truncation toward zero.
template <class I>
inline I saturate_cast(double x) noexcept {
    static_assert(std::is_integral_v<I>);
    if (std::isnan(x)) return I{0};
    // The bounds as doubles: max() + 1 is a power of two and exact.
    constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
    constexpr double hi_excl = static_cast<double>(std::numeric_limits<I>::max() / 2 + 1) * 2.0;
    if (x <= lo) return std::numeric_limits<I>::min();
    if (x >= hi_excl) return std::numeric_limits<I>::max();
    return static_cast<I>(x);
}

}  // namespace zb::common
