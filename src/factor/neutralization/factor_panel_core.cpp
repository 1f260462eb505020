// Factor panel reader: one wide Parquet factor file (a date column and one column per stock)
// into a dates x stocks float64 matrix.
#include "factor/neutralization/factor_panel.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <unordered_map>

#include "core/checked.hpp"
#include "core/stop_token.hpp"
#include "core/thread_pool.hpp"
#include "core/utf8.hpp"
#include "io/parquet/parquet_file.hpp"

namespace zb::factorio {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Stock columns read per pass over the file: a pass is the unit of work between two looks at
// the stop token, a small part of a wide file.
constexpr std::size_t kColumnsPerPass = 256;

// A failed step of the reader: a MemoryError (naming the call) when memory ran out, else the
// RuntimeError of `text`.
PendingPyError read_failure(const pq::ParquetFile& file, std::string text) {
    return file.out_of_memory() ? memory_error_in_call(std::move(text)) : runtime_error(std::move(text));
}

// Reads every batch of the file's current batch reader, the stop token looked at before each.
Result<std::vector<pq::RecordBatch>> read_batches(pq::ParquetFile& file, const common::StopToken& stop) {
    std::vector<pq::RecordBatch> batches;
    std::string err;
    for (pq::RecordBatch b;;) {
        if (stop.stop_requested()) return common::stopped();
        if (!file.next_batch(&b, &err)) {
            if (!err.empty()) return read_failure(file, "读取记录批次失败: " + err);
            return batches;
        }
        batches.push_back(std::move(b));
    }
}

}  // namespace

std::string display_file_name(const std::string& path) {
    const std::filesystem::path p(path);
    if (!p.has_filename()) return {};
    const std::string name = p.filename().string();
    if (name == "." || name == "..") return {};
    return common::utf8_lossy(name);
}

std::size_t date_column_position(const std::vector<std::string>& field_names) {
    if (!field_names.empty() && field_names.back() == "date") return field_names.size() - 1;
    return 0;
}

std::vector<std::size_t> map_stock_columns(const std::vector<std::string>& field_names,
                                           const std::vector<std::string>& stock_names) {
    std::unordered_map<std::string_view, std::size_t> first;
    for (std::size_t c = 0; c < field_names.size(); ++c) first.emplace(field_names[c], c);
    std::vector<std::size_t> out(stock_names.size(), 0);
    for (std::size_t j = 0; j < stock_names.size(); ++j) {
        auto it = first.find(stock_names[j]);
        if (it != first.end()) out[j] = it->second;
    }
    return out;
}

Result<FactorPanel> read_factor_panel(const std::string& path, bool log_detailed,
                                      std::chrono::steady_clock::time_point started) {
    FactorPanel panel;
    panel.started = started;
    const common::StopToken stop = common::current_stop_token();

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return runtime_error(std::string("获取文件元数据失败: ") + std::strerror(errno));
    panel.file_size = static_cast<std::uintmax_t>(st.st_size < 0 ? 0 : st.st_size);

    pq::ParquetFile file;
    std::string err;
    if (!file.open(path, &err)) return read_failure(file, "打开因子文件失败 " + path + ": " + err);
    if (!file.create_reader(&err)) return read_failure(file, "创建parquet读取器失败: " + err);
    const std::int64_t batch_rows = pq::batch_rows_for_file_size(panel.file_size);

    // Layout from the file's schema, which every batch shares.
    const std::vector<std::string> field_names = file.schema_column_names();
    const std::size_t date_index = field_names.empty() ? 0 : date_column_position(field_names);

    if (field_names.empty()) {  // no column at all: nothing to find a date column in
        if (!file.make_batch_reader(batch_rows, &err)) return read_failure(file, "构建记录批次读取器失败: " + err);
        ZB_CHECK(read_batches(file, stop));
        return runtime_error("因子文件为空");
    }
    // The dates first (their batches fix the row cuts), then the stock columns a slice at a time,
    // each value put straight into its place in the panel. Rows keep file order.
    if (!file.make_batch_reader(batch_rows, {static_cast<int>(date_index)}, &err))
        return read_failure(file, "构建记录批次读取器失败: " + err);
    ZB_TRY(std::vector<pq::RecordBatch> date_batches, read_batches(file, stop));
    if (date_batches.empty()) return runtime_error("因子文件为空");
    for (std::size_t c = 0; c < field_names.size(); ++c)
        if (c != date_index) panel.stock_names.push_back(field_names[c]);
    const std::vector<std::size_t> column_of = map_stock_columns(field_names, panel.stock_names);
    const std::size_t n = panel.stock_names.size();
    // A batch that does not have the columns asked for is refused rather than read out of bounds.
    constexpr const char* kShape = "读取记录批次失败: 记录批次的列数与文件结构不一致";
    std::size_t t_count = 0;
    std::vector<std::size_t> row_start;
    for (const auto& b : date_batches) {
        if (b.num_columns() != 1) return runtime_error(kShape);
        row_start.push_back(t_count);
        t_count += static_cast<std::size_t>(b.num_rows() < 0 ? 0 : b.num_rows());
    }
    auto cells = common::mul_size(t_count, n);
    if (!cells || *cells > std::numeric_limits<std::size_t>::max() / sizeof(double))
        return memory_error("因子矩阵过大");
    panel.values.assign(*cells, kNaN);

    // Stock positions read from each schema column (several when names repeat).
    std::vector<std::vector<std::size_t>> positions_of(field_names.size());
    for (std::size_t j = 0; j < n; ++j) positions_of[column_of[j]].push_back(j);
    std::vector<int> stock_columns;
    for (std::size_t c = 0; c < field_names.size(); ++c)
        if (c != date_index) stock_columns.push_back(static_cast<int>(c));
    double* values = panel.values.data();
    for (std::size_t lo = 0; lo < stock_columns.size(); lo += kColumnsPerPass) {
        if (stop.stop_requested()) return common::stopped();
        const std::size_t hi = std::min(stock_columns.size(), lo + kColumnsPerPass);
        const std::vector<int> slice(stock_columns.begin() + static_cast<std::ptrdiff_t>(lo),
                                     stock_columns.begin() + static_cast<std::ptrdiff_t>(hi));
        if (!file.make_batch_reader(batch_rows, slice, &err)) return read_failure(file, "构建记录批次读取器失败: " + err);
        ZB_TRY(std::vector<pq::RecordBatch> batches, read_batches(file, stop));
        std::vector<std::size_t> first_row;
        std::size_t rows_seen = 0;
        for (const auto& b : batches) {
            if (b.num_columns() != static_cast<int>(slice.size())) return runtime_error(kShape);
            first_row.push_back(rows_seen);
            rows_seen += static_cast<std::size_t>(b.num_rows() < 0 ? 0 : b.num_rows());
        }
        if (rows_seen != t_count) return runtime_error(kShape);
        // Float64 columns supply their values, Float32 and integer columns are widened, null is
        // NaN, and a column of any other type stays all NaN.
        auto extract = [&](std::size_t i) {
            if (batches[i].num_rows() <= 0) return;
            double* rows = values + first_row[i] * n;
            for (std::size_t k = 0; k < slice.size(); ++k)
                for (std::size_t j : positions_of[static_cast<std::size_t>(slice[k])])
                    (void)batches[i].read_widened_double(static_cast<int>(k), rows + j, static_cast<std::ptrdiff_t>(n));
        };
        if (batches.size() <= 4) {
            for (std::size_t i = 0; i < batches.size(); ++i) extract(i);
        } else {
            common::parallel_for_index(0, batches.size(), extract);
        }
    }
    panel.dates.resize(t_count);
    for (std::size_t i = 0; i < date_batches.size(); ++i)
        if (!date_batches[i].read_int64(0, panel.dates.data() + row_start[i]))
            return runtime_error("日期列类型错误：期望Int64或Int32类型");
    date_batches.clear();

    if (log_detailed) {
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const double mb = static_cast<double>(panel.file_size) / 1048576.0;
        char tail[128];
        std::snprintf(tail, sizeof(tail), "%.3fs, %.1fMB/s\n", secs, mb / secs);
        std::string line = "✅ I/O优化因子文件加载: " + display_file_name(path) + ", " + std::to_string(t_count) + "行x" +
                           std::to_string(n) + "列, " + tail;
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    if (t_count == 0) return runtime_error("因子数据为空：没有日期数据");
    if (n == 0) return runtime_error("因子数据为空：没有股票数据");
    return panel;
}

}  // namespace zb::factorio
