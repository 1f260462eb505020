// One wide factor file in memory (dates x stocks), read from Parquet. Python-free and free of
// Arrow headers; the reader itself lives in factor_panel_core.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace zb::factorio {

struct FactorPanel {
    std::vector<int64_t> dates;            // T dates, file order
    std::vector<std::string> stock_names;  // N names, schema order (date column left out)
    std::vector<double> values;            // T x N, row-major (a date's row is contiguous); NaN when missing
    std::uintmax_t file_size = 0;          // bytes
    std::chrono::steady_clock::time_point started{};

    std::size_t rows() const { return dates.size(); }
    std::size_t stocks() const { return stock_names.size(); }
    double at(std::size_t t, std::size_t j) const { return values[t * stock_names.size() + j]; }
};

// Position of the date column among the schema's field names: the last column when it is named
// exactly "date", else the first. The schema must have at least one column.
std::size_t date_column_position(const std::vector<std::string>& field_names);

// For every stock position j, the first schema column whose name equals stock_names[j].
std::vector<std::size_t> map_stock_columns(const std::vector<std::string>& field_names,
                                           const std::vector<std::string>& stock_names);

// Reads the factor file at `path`. `started` is the start of the file's work (the load line
// measures from it). With `log_detailed`, prints the load line to standard output.
Result<FactorPanel> read_factor_panel(const std::string& path, bool log_detailed,
                                      std::chrono::steady_clock::time_point started);
inline Result<FactorPanel> read_factor_panel(const std::string& path, bool log_detailed) {
    return read_factor_panel(path, log_detailed, std::chrono::steady_clock::now());
}

// Last path component as text, invalid UTF-8 replaced; empty when the path has none.
std::string display_file_name(const std::string& path);

}  // namespace zb::factorio
