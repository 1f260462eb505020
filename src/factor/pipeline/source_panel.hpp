// The dates x stocks factor panel of one source, read from its Parquet file, and the UTC
// calendar date of an instant. Python-free; no Arrow header here (the reader lives in
// factor_panel_core.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zb::redo_r4 {

inline constexpr std::int64_t kFactorBatchRows = 8192;
inline constexpr const char* kUnsupportedDateType = "不支持的 date 列类型";

// yyyymmdd of the proleptic Gregorian date `days` days after 1970-01-01 (negative: before),
// computed in 64 bits and returned as its low 32 bits (only years beyond +-214,748 wrap).
std::int32_t days_to_yyyymmdd(std::int64_t days) noexcept;

// UTC date of an instant in nanoseconds since the epoch (floor division: instants before 1970
// fall on the earlier day).
std::int32_t ns_to_yyyymmdd(std::int64_t ns) noexcept;

// UTC date of a timestamp stored in units of which `units_per_day` make a day (86,400,000 for
// milliseconds, 86,400,000,000 for microseconds): floor division in the value's own unit, so
// every stored value has its exact date and nothing overflows.
std::int32_t timestamp_to_yyyymmdd(std::int64_t value, std::int64_t units_per_day) noexcept;

// Reads the factor panel of `path`: one row per entry of `dates`, one column per entry of
// `stocks`, row-major float32, NaN where the file gives no finite value. The file's "date" field
// (the last of that name) gives each row's date; every other field named like an entry of
// `stocks` fills that stock's column (a code or a date listed twice maps to its last position;
// later rows overwrite earlier ones). Reads in record batches of 8,192 rows with Arrow's own
// threads off, so it may run inside any worker thread. Returns nothing on success, else the
// failure text (open, footer, missing date column, batch reader, batch read, date type, a stock
// column that is not float). Never throws.
std::optional<std::string> read_factor_panel(const std::string& path, const std::vector<std::int32_t>& dates,
                                             const std::vector<std::string>& stocks, std::vector<float>& panel) noexcept;

}  // namespace zb::redo_r4
