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
#include "core/thread_pool.hpp"
#include "core/utf8.hpp"
#include "io/parquet/parquet_file.hpp"

namespace zb::factorio {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The rows of one record batch: dates, and one dense vector of N values per row, laid out one
// after another (row r at values[r * N]).
struct BatchRows {
    std::vector<int64_t> dates;
    std::vector<double> values;
};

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

// Dates and row vectors of one record batch. Float64 stock columns supply their values; Float32
// and integer columns are widened to float64; null is NaN, and a column of any other type stays
// all NaN.
static Result<BatchRows> extract_factor_batch(const pq::RecordBatch& batch, std::size_t date_index,
                                              const std::vector<std::size_t>& column_of, std::size_t n) {
    BatchRows out;
    const int64_t len = batch.num_rows();
    const auto rows = static_cast<std::size_t>(len < 0 ? 0 : len);
    out.dates.resize(rows);
    if (!batch.read_int64(static_cast<int>(date_index), out.dates.data()))
        return runtime_error("日期列类型错误：期望Int64或Int32类型");
    auto cells = common::mul_size(rows, n);
    if (!cells) return memory_error("因子矩阵过大");
    out.values.assign(*cells, kNaN);
    if (rows == 0) return out;
    for (std::size_t j = 0; j < n; ++j)
        (void)batch.read_widened_double(static_cast<int>(column_of[j]), out.values.data() + j,
                                        static_cast<std::ptrdiff_t>(n));
    return out;
}

Result<FactorPanel> read_factor_panel(const std::string& path, bool log_detailed,
                                      std::chrono::steady_clock::time_point started) {
    FactorPanel panel;
    panel.started = started;

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return runtime_error(std::string("获取文件元数据失败: ") + std::strerror(errno));
    panel.file_size = static_cast<std::uintmax_t>(st.st_size < 0 ? 0 : st.st_size);

    pq::ParquetFile file;
    std::string err;
    if (!file.open(path, &err)) return runtime_error("打开因子文件失败 " + path + ": " + err);
    if (!file.create_reader(&err)) return runtime_error("创建parquet读取器失败: " + err);
    if (!file.make_batch_reader(pq::batch_rows_for_file_size(panel.file_size), &err))
        return runtime_error("构建记录批次读取器失败: " + err);
    std::vector<pq::RecordBatch> batches;
    if (!file.read_all_batches(&batches, &err)) return runtime_error("读取记录批次失败: " + err);
    if (batches.empty()) return runtime_error("因子文件为空");

    // Layout from the first batch's schema.
    const pq::RecordBatch& first = batches.front();
    std::vector<std::string> field_names;
    for (int c = 0; c < first.num_columns(); ++c) field_names.push_back(first.column_name(c));
    if (field_names.empty()) return runtime_error("因子文件为空");
    const std::size_t date_index = date_column_position(field_names);
    for (std::size_t c = 0; c < field_names.size(); ++c)
        if (c != date_index) panel.stock_names.push_back(field_names[c]);
    const std::vector<std::size_t> column_of = map_stock_columns(field_names, panel.stock_names);
    const std::size_t n = panel.stock_names.size();

    // Every batch of a file shares the first one's schema; a batch that does not is refused
    // rather than read out of bounds.
    for (const auto& b : batches)
        if (b.num_columns() != static_cast<int>(field_names.size()))
            return runtime_error("读取记录批次失败: 记录批次的列数与文件结构不一致");

    std::vector<Result<BatchRows>> parts;
    parts.reserve(batches.size());
    if (batches.size() <= 4) {
        for (const auto& b : batches) parts.push_back(extract_factor_batch(b, date_index, column_of, n));
    } else {
        for (std::size_t i = 0; i < batches.size(); ++i) parts.emplace_back(BatchRows{});
        common::parallel_for_index(0, batches.size(), [&](std::size_t i) {
            try {
                parts[i] = extract_factor_batch(batches[i], date_index, column_of, n);
            } catch (const std::bad_alloc&) {
                parts[i] = memory_error("内存不足");
            }
        });
    }
    std::size_t t_count = 0;
    for (auto& p : parts) {
        if (!p.ok()) return std::move(p.error());
        t_count += p->dates.size();
    }
    auto cells = common::mul_size(t_count, n);
    if (!cells || *cells > std::numeric_limits<std::size_t>::max() / sizeof(double))
        return memory_error("因子矩阵过大");

    // The batches' row blocks, one after another, are the panel's rows in file order.
    panel.dates.reserve(t_count);
    panel.values.reserve(*cells);
    for (auto& p : parts) {
        BatchRows& br = p.value();
        panel.dates.insert(panel.dates.end(), br.dates.begin(), br.dates.end());
        panel.values.insert(panel.values.end(), br.values.begin(), br.values.end());
        br = BatchRows{};  // release each block once it is copied
    }
    batches.clear();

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
