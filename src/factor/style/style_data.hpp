// Style exposures per trading date, read once from a Parquet style file, with the least-squares
// projection of each date's design precomputed. Python-free; read-only after loading and shared
// by every thread that neutralizes against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace zb::styleio {

inline constexpr std::size_t kStyleCount = 11;          // exposures per row
inline constexpr std::size_t kDesignColumns = 12;       // the exposures, then the intercept
inline constexpr std::size_t kMinRowsPerDate = 12;

struct DateStyleBlock {
    std::vector<std::string> codes;                          // n codes, file order (repeats kept)
    std::unordered_map<std::string, std::size_t> code_index;  // code -> row (a repeat maps to its last row)
    std::vector<double> design;                              // n x 12, column-major
    std::shared_ptr<const std::vector<double>> projection;   // (X'X)^-1 X': 12 x n, column-major

    std::size_t rows() const { return codes.size(); }
    double design_at(std::size_t row, std::size_t col) const { return design[col * codes.size() + row]; }
    // Column `row` of the projection: the 12 weights of that row.
    const double* projection_column(std::size_t row) const { return projection->data() + row * kDesignColumns; }
};

// Dates in ascending order.
using StyleData = std::map<int64_t, DateStyleBlock>;
using StyleDataHandle = std::shared_ptr<const StyleData>;

}  // namespace zb::styleio
