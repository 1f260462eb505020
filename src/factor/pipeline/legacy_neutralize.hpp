// Exact legacy neutralization of factor blocks against a StyleData: per (date, factor), the
// stocks with a finite value and a style row on that date are (optionally) ranked and regressed
// on the date's 11 styles plus an intercept through the projection computed at load time.
// Python-free and single-threaded; the Python entries and the candidate stage share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "factor/style/style_data.hpp"

namespace zb::redo {

// Read-only strided float32 block of shape (dates, stocks, factors); strides in elements, any
// sign.
struct BlockViewF32 {
    const float* data = nullptr;
    std::size_t dates = 0;
    std::size_t stocks = 0;
    std::size_t factors = 0;
    std::ptrdiff_t date_stride = 0;
    std::ptrdiff_t stock_stride = 0;
    std::ptrdiff_t factor_stride = 1;

    float at(std::size_t d, std::size_t s, std::size_t f) const noexcept {
        return data[static_cast<std::ptrdiff_t>(d) * date_stride + static_cast<std::ptrdiff_t>(s) * stock_stride +
                    static_cast<std::ptrdiff_t>(f) * factor_stride];
    }
};

inline constexpr const char* kLegacyShapeMismatch = "legacy neutralize exact 输入形状不匹配";

// The key a stock is looked up by: its first six bytes when it is exactly six bytes long, or when
// it is longer and its seventh byte starts a UTF-8 character; otherwise the whole text.
std::string_view legacy_stock_key(std::string_view stock) noexcept;

// Residual block in C order (dates, stocks, factors), NaN wherever nothing was computed. Fails
// with RuntimeError kLegacyShapeMismatch when dates.size() != block.dates or stocks.size() !=
// block.stocks (MemoryError if the result cannot be addressed). Equal keys keep their input order
// in the visiting order and equal values their visiting order when ranked, for every count, so
// the result is reproducible bit for bit.
Result<std::vector<float>> legacy_neutralize_exact(const styleio::StyleData& style, const BlockViewF32& block,
                                                   const std::vector<int32_t>& dates,
                                                   const std::vector<std::string>& stocks, bool rank_before,
                                                   std::uint64_t min_valid);

}  // namespace zb::redo
