// Loading of the Parquet style file into StyleData: per date the codes, the design of the 11
// exposures plus an intercept, and its least-squares projection (X'X)^-1 X'. Python-free; the
// loader prints its status lines to standard output and neither takes nor releases the
// interpreter lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "factor/style/style_data.hpp"
#include "io/parquet/parquet_file.hpp"

namespace zb::styleio {

// One row of a date: its code and its 11 exposures.
struct StyleRow {
    std::string code;
    std::array<double, kStyleCount> values{};
};

// Reads the style file at `path` (positions: date Int64/Int32, code Utf8/LargeUtf8, 11 Float64
// exposures; further columns ignored). Rows whose exposures are not all finite are left out;
// dates with fewer than 12 kept rows or a singular X'X are dropped. Errors are RuntimeErrors
// with the loader's messages; no partial result.
Result<StyleData> load_style_data(const std::string& path);
// The same, already in the shared read-only handle its users keep.
Result<StyleDataHandle> load_style_data_shared(const std::string& path);

// Block of one date from its rows in file order (at least 1 row). Fails with RuntimeError
// "风格因子矩阵不可逆，可能存在多重共线性" when an LU pivot of X'X is exactly 0.
Result<DateStyleBlock> build_date_style_block(int64_t date, const std::vector<StyleRow>& rows);

// The 11 style columns of a batch (positions 2 to 12), read as float64 with null as NaN. Fails
// with RuntimeError "风格因子列<k>类型错误" at the first column k (0 to 10) that is not Float64.
// The batch must have at least 13 columns.
Result<std::array<std::vector<double>, kStyleCount>> select_style_columns(const pq::RecordBatch& batch);

// Inverse of the 12 x 12 row-major matrix `a` into `inv` by LU elimination with partial pivoting
// (largest absolute value in the column, the first on ties). False when a pivot is exactly 0; a
// NaN pivot is not zero and yields a NaN inverse.
bool invert_12x12(const double* a, double* inv);

}  // namespace zb::styleio
