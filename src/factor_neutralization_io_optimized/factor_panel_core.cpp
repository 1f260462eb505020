// Factor panel reader: one wide Parquet factor file (a date column and one column per stock)
// into a dates x stocks float64 matrix.
#include "factor_neutralization_io_optimized/factor_panel.hpp"

#include <sys/stat.h>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/reader.h>
#include <parquet/properties.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <unordered_map>

#include "common/checked.hpp"
#include "common/thread_pool.hpp"
#include "common/utf8.hpp"

namespace zb::factorio {

namespace {

// Marks a missing value; cells start as this and are overwritten only where a column supplies a
// number.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rows of one record batch: dates[r] and rows[r] belong to the same file row, and batches can be
// extracted independently before they are joined.
struct BatchRows {
    std::vector<int64_t> dates;
    std::vector<std::vector<double>> rows;  // one vector of N values per row
};

// The types accepted here must each have a case in the switch of extract_factor_batch; one without
// a case there would be kept yet leave its column all NaN.
bool widens_to_double(arrow::Type::type t) {
    switch (t) {
        case arrow::Type::DOUBLE: case arrow::Type::FLOAT:
        case arrow::Type::INT8: case arrow::Type::INT16: case arrow::Type::INT32: case arrow::Type::INT64:
        case arrow::Type::UINT8: case arrow::Type::UINT16: case arrow::Type::UINT32: case arrow::Type::UINT64:
            return true;
        default:
            return false;
    }
}

// rows[r][j] = column value at r as float64, unless it is null.
template <class ArrayT>
void scatter(const arrow::Array& col, std::size_t j, std::vector<std::vector<double>>& rows) {
    // The cast is unchecked, so the caller has to pick ArrayT from the column's type_id.
    const auto& a = static_cast<const ArrayT&>(col);
    // The shorter of the two lengths bounds the loop, so neither the array nor the rows can be
    // overrun.
    const std::size_t len = std::min(rows.size(), static_cast<std::size_t>(a.length() < 0 ? 0 : a.length()));
    for (std::size_t r = 0; r < len; ++r) {
        const auto i = static_cast<int64_t>(r);
        // A null leaves the NaN that was already in the cell. Integers beyond 2^53 in magnitude
        // may be rounded by the conversion to double.
        if (a.IsValid(i)) rows[r][j] = static_cast<double>(a.Value(i));
    }
}

}  // namespace

// Gives the last path component for the log line, or an empty string when there is none, as for
// "data/" or a path ending in "..".
std::string display_file_name(const std::string& path) {
    const std::filesystem::path p(path);
    if (!p.has_filename()) return {};
    const std::string name = p.filename().string();
    if (name == "." || name == "..") return {};
    return common::utf8_lossy(name);
}

// The last column is the date column only if it is named exactly "date"; otherwise column 0 is
// taken whatever its name. So {"a", "b", "date"} gives 2 and {"day", "a"} gives 0. An empty list
// gives 0, so the caller must reject it first.
std::size_t date_column_position(const std::vector<std::string>& field_names) {
    if (!field_names.empty() && field_names.back() == "date") return field_names.size() - 1;
    return 0;
}

std::vector<std::size_t> map_stock_columns(const std::vector<std::string>& field_names,
                                           const std::vector<std::string>& stock_names) {
    // The keys are views into field_names, which must stay unchanged while the map is in use.
    std::unordered_map<std::string_view, std::size_t> first;
    // emplace does not replace an existing key, so a repeated name keeps its first position: with
    // {"date", "x", "x"}, both stocks named "x" read column 1.
    for (std::size_t c = 0; c < field_names.size(); ++c) first.emplace(field_names[c], c);
    std::vector<std::size_t> out(stock_names.size(), 0);
    for (std::size_t j = 0; j < stock_names.size(); ++j) {
        auto it = first.find(stock_names[j]);
        if (it != first.end()) out[j] = it->second;
    }
    return out;
}

// Dates and row vectors of one record batch; stock columns of a type other than Float64 stay NaN.
static Result<BatchRows> extract_factor_batch(const arrow::RecordBatch& batch, std::size_t date_index,
                                              const std::vector<std::size_t>& column_of, std::size_t n) {
    BatchRows out;
    const int64_t len = batch.num_rows();
    const auto rows = static_cast<std::size_t>(len < 0 ? 0 : len);
    const std::shared_ptr<arrow::Array> date_col = batch.column(static_cast<int>(date_index));
    // Sized up front because both branches below write by index.
    out.dates.resize(rows);
    // The date numbers are taken as they stand, with Int32 widened to int64. Any other type,
    // Arrow's own date types included, fails the batch and with it the whole file.
    if (date_col->type_id() == arrow::Type::INT64) {
        const auto& a = static_cast<const arrow::Int64Array&>(*date_col);
        for (std::size_t r = 0; r < rows; ++r) out.dates[r] = a.Value(static_cast<int64_t>(r));
    } else if (date_col->type_id() == arrow::Type::INT32) {
        const auto& a = static_cast<const arrow::Int32Array&>(*date_col);
        for (std::size_t r = 0; r < rows; ++r) out.dates[r] = static_cast<int64_t>(a.Value(static_cast<int64_t>(r)));
    } else {
        return runtime_error("日期列类型错误：期望Int64或Int32类型");
    }

    // Float64 columns supply their values; Float32 and integer columns are widened to float64
    // (null as NaN); a column of any other type stays all NaN.
    std::vector<std::pair<std::size_t, const arrow::Array*>> kept;
    kept.reserve(column_of.size());
    // j is the stock's position in the panel and column_of[j] its position in the file; the two
    // differ because the date column is not a stock.
    for (std::size_t j = 0; j < column_of.size(); ++j) {
        const arrow::Array* col = batch.column(static_cast<int>(column_of[j])).get();
        if (widens_to_double(col->type_id())) kept.emplace_back(j, col);
    }
    out.rows.assign(rows, std::vector<double>());
    // Each row must have its n cells before scatter writes to rows[r][j], and the NaN fill is what
    // nulls and unsupported columns end up as.
    for (std::size_t r = 0; r < rows; ++r) out.rows[r].assign(n, kNaN);
    // The type is resolved once per column, so the loop over rows inside scatter has no type
    // switch.
    for (const auto& [j, a] : kept) {
        switch (a->type_id()) {
            case arrow::Type::DOUBLE: scatter<arrow::DoubleArray>(*a, j, out.rows); break;
            case arrow::Type::FLOAT: scatter<arrow::FloatArray>(*a, j, out.rows); break;
            case arrow::Type::INT8: scatter<arrow::Int8Array>(*a, j, out.rows); break;
            case arrow::Type::INT16: scatter<arrow::Int16Array>(*a, j, out.rows); break;
            case arrow::Type::INT32: scatter<arrow::Int32Array>(*a, j, out.rows); break;
            case arrow::Type::INT64: scatter<arrow::Int64Array>(*a, j, out.rows); break;
            case arrow::Type::UINT8: scatter<arrow::UInt8Array>(*a, j, out.rows); break;
            case arrow::Type::UINT16: scatter<arrow::UInt16Array>(*a, j, out.rows); break;
            case arrow::Type::UINT32: scatter<arrow::UInt32Array>(*a, j, out.rows); break;
            case arrow::Type::UINT64: scatter<arrow::UInt64Array>(*a, j, out.rows); break;
            default: break;
        }
    }
    return out;
}

// Reads all batches into memory, takes the layout from the first, extracts each batch to rows,
// then transposes them into one column-major matrix. Rows keep file order; dates are neither
// sorted nor deduplicated here. Each failure returns an error, never a partial panel.
Result<FactorPanel> read_factor_panel(const std::string& path, bool log_detailed,
                                      std::chrono::steady_clock::time_point started) {
    FactorPanel panel;
    panel.started = started;

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return runtime_error(std::string("获取文件元数据失败: ") + std::strerror(errno));
    // The size sets the batch length below and the throughput in the log line.
    panel.file_size = static_cast<std::uintmax_t>(st.st_size < 0 ? 0 : st.st_size);

    auto opened = arrow::io::ReadableFile::Open(path);
    if (!opened.ok()) return runtime_error("打开因子文件失败 " + path + ": " + opened.status().ToString());

    parquet::ReaderProperties reader_props = parquet::default_reader_properties();
    parquet::arrow::FileReaderBuilder builder;
    arrow::Status st_open = builder.Open(*opened, reader_props);
    if (!st_open.ok()) return runtime_error("创建parquet读取器失败: " + st_open.ToString());

    const int64_t total_rows = builder.raw_reader()->metadata()->num_rows();
    int64_t batch_rows = batch_rows_for_size(panel.file_size);
    // Caps the batch at the file's row count: 500 rows with a batch length of 10000 gives 500. A
    // count of 0 leaves the length alone, so it is not set to 0 here.
    if (total_rows > 0 && total_rows < batch_rows) batch_rows = total_rows;
    parquet::ArrowReaderProperties arrow_props;
    // Arrow decodes without its own threads; the parallel work in this function is the extraction
    // further down.
    arrow_props.set_use_threads(false);
    arrow_props.set_batch_size(batch_rows);
    auto built = builder.properties(arrow_props)->Build();
    if (!built.ok()) return runtime_error("创建parquet读取器失败: " + built.status().ToString());
    std::unique_ptr<parquet::arrow::FileReader> reader = std::move(*built);

    auto batch_reader = reader->GetRecordBatchReader();
    if (!batch_reader.ok()) return runtime_error("构建记录批次读取器失败: " + batch_reader.status().ToString());

    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    for (;;) {
        auto next = (*batch_reader)->Next();
        if (!next.ok()) return runtime_error("读取记录批次失败: " + next.status().ToString());
        // A null batch without an error is the reader's end-of-stream signal.
        if (!*next) break;
        batches.push_back(std::move(*next));
    }
    if (batches.empty()) return runtime_error("因子文件为空");

    // Layout from the first batch's schema.
    const auto& schema = *batches.front()->schema();
    std::vector<std::string> field_names;
    field_names.reserve(static_cast<std::size_t>(schema.num_fields()));
    for (const auto& f : schema.fields()) field_names.push_back(f->name());
    if (field_names.empty()) return runtime_error("因子文件为空");
    const std::size_t date_index = date_column_position(field_names);
    // Keeps file order and repeated names, so a name may occur more than once in stock_names.
    for (std::size_t c = 0; c < field_names.size(); ++c)
        if (c != date_index) panel.stock_names.push_back(field_names[c]);
    const std::vector<std::size_t> column_of = map_stock_columns(field_names, panel.stock_names);
    const std::size_t n = panel.stock_names.size();

    // Every batch of a file shares the first one's schema; a batch that does not is refused
    // rather than read out of bounds.
    for (const auto& b : batches)
        if (b->num_columns() != static_cast<int>(field_names.size()))
            return runtime_error("读取记录批次失败: 记录批次的列数与文件结构不一致");

    // One slot per batch, in file order, so the dates come out in that order however the parallel
    // work is scheduled.
    std::vector<Result<BatchRows>> parts;
    parts.reserve(batches.size());
    if (batches.size() <= 4) {
        for (const auto& b : batches) parts.push_back(extract_factor_batch(*b, date_index, column_of, n));
    } else {
        // All slots exist before the parallel loop, so each task assigns only its own element and
        // the vector never reallocates under another task.
        for (std::size_t i = 0; i < batches.size(); ++i) parts.emplace_back(BatchRows{});
        common::parallel_for_index(0, batches.size(), [&](std::size_t i) {
            // An allocation failure becomes an error in the task's own slot, so it is reported
            // like any other extraction error instead of leaving the task as an exception.
            try {
                parts[i] = extract_factor_batch(*batches[i], date_index, column_of, n);
            } catch (const std::bad_alloc&) {
                parts[i] = memory_error("内存不足");
            }
        });
    }
    std::size_t t_count = 0;
    for (auto& p : parts) {
        // Slots are checked in file order, so with several failures the earliest batch's error is
        // returned, not the first to occur.
        if (!p.ok()) return std::move(p.error());
        t_count += p->dates.size();
    }
    // Checks both the cell count and its size in bytes before allocating, since a wrapped product
    // would give a matrix too small for the writes below.
    auto cells = common::mul_size(t_count, n);
    if (!cells || *cells > std::numeric_limits<std::size_t>::max() / sizeof(double))
        return memory_error("因子矩阵过大");

    panel.dates.reserve(t_count);
    panel.values.assign(*cells, kNaN);
    // t runs on across batches and is the row in the whole panel, while r restarts at 0 in each.
    std::size_t t = 0;
    for (auto& p : parts) {
        BatchRows& br = p.value();
        for (std::size_t r = 0; r < br.dates.size(); ++r, ++t) {
            panel.dates.push_back(br.dates[r]);
            const std::vector<double>& row = br.rows[r];
            // Each stock's dates are contiguous: with t_count = 3, stock 2 on date 1 lands at 2 *
            // 3 + 1 = 7.
            for (std::size_t j = 0; j < n; ++j) panel.values[j * t_count + t] = row[j];
        }
        br = BatchRows{};  // release the rows as they are copied in
    }
    batches.clear();

    // The time counts from the caller's start point, not from entry to this function. This runs
    // before the empty checks, so a panel refused below is still logged.
    if (log_detailed) {
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const double mb = static_cast<double>(panel.file_size) / 1048576.0;
        char tail[128];
        std::snprintf(tail, sizeof(tail), "%.3fs, %.1fMB/s\n", secs, mb / secs);
        std::string line = "✅ I/O优化因子文件加载: " + display_file_name(path) + ", " + std::to_string(t_count) + "行x" +
                           std::to_string(n) + "列, " + tail;
        // The line is assembled first and written with one call, so its pieces are not separate
        // writes to stdout.
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    // Reached when batches were returned but held no rows; a file with no batches failed earlier.
    if (t_count == 0) return runtime_error("因子数据为空：没有日期数据");
    if (n == 0) return runtime_error("因子数据为空：没有股票数据");
    return panel;
}

}  // namespace zb::factorio
