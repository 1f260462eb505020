// The style data loader: Parquet style file -> per-date design and projection matrices.
#include "factor/style/style_loader.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <utility>

#include "core/checked.hpp"
#include "core/lu_partial_pivot_first_max.hpp"
#include "core/stop_token.hpp"
#include "core/thread_pool.hpp"

namespace zb::styleio {

namespace {

constexpr std::size_t K = kDesignColumns;  // 12
constexpr std::size_t kParallelDateThreshold = 10;
constexpr const char* kSingular = "风格因子矩阵不可逆，可能存在多重共线性";

// Status lines go straight to standard output (fd 1), one write per line, so nothing waits in
// a buffer and lines from other threads never interleave with them.
void console_out(const std::string& text) noexcept {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(1, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

PendingPyError fail(std::string m) { return runtime_error(std::move(m)); }

}  // namespace

bool invert_12x12(const double* a, double* inv) { return zb::lu_inverse(a, K, inv); }

Result<DateStyleBlock> build_date_style_block(int64_t date, const std::vector<StyleRow>& rows) {
    (void)date;
    const std::size_t n = rows.size();
    auto cells = common::checked_elements(n, K, sizeof(double));
    if (!cells) return std::move(cells.error());

    // One date may hold every stock of the file: the passes over its rows look at the call's stop
    // token every kStopEveryWork units (a code indexed, a design cell, a product term).
    common::StopEvery stop(common::current_stop_token());
    DateStyleBlock block;
    block.codes.reserve(n);
    block.code_index.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (stop.after(1)) return common::stopped();
        block.codes.push_back(rows[i].code);
        block.code_index[rows[i].code] = i;  // a repeated code ends at its last row
    }
    block.design.assign(*cells, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        if (stop.after(K)) return common::stopped();
        for (std::size_t c = 0; c < kStyleCount; ++c) block.design[c * n + i] = rows[i].values[c];
        block.design[kStyleCount * n + i] = 1.0;
    }

    // A = X'X, each entry summed over the rows in file order.
    double a[K * K];
    for (std::size_t r = 0; r < K; ++r) {
        const double* xr = block.design.data() + r * n;
        for (std::size_t c = r; c < K; ++c) {
            const double* xc = block.design.data() + c * n;
            double s = 0.0;
            for (std::size_t i = 0; i < n; ++i) s += xr[i] * xc[i];
            if (stop.after(n)) return common::stopped();
            a[r * K + c] = s;
            a[c * K + r] = s;
        }
    }
    double inv[K * K];
    if (!invert_12x12(a, inv)) return fail(kSingular);

    // P = A^-1 X': column i holds A^-1 x_i, summed over the design columns 0 to 11.
    auto proj = std::make_shared<std::vector<double>>(*cells, 0.0);
    double* pd = proj->data();
    for (std::size_t i = 0; i < n; ++i) {
        if (stop.after(K * K)) return common::stopped();
        double xi[K];
        for (std::size_t c = 0; c < K; ++c) xi[c] = block.design[c * n + i];
        for (std::size_t r = 0; r < K; ++r) {
            double s = 0.0;
            for (std::size_t c = 0; c < K; ++c) s += inv[r * K + c] * xi[c];
            pd[i * K + r] = s;
        }
    }
    block.projection = std::move(proj);
    return block;
}

Result<std::array<std::vector<double>, kStyleCount>> select_style_columns(const pq::RecordBatch& batch) {
    std::array<std::vector<double>, kStyleCount> out;
    const auto rows = static_cast<std::size_t>(batch.num_rows());
    for (std::size_t k = 0; k < kStyleCount; ++k) {
        const int column = static_cast<int>(2 + k);
        if (batch.column_type(column) != pq::ColumnType::Float64)
            return fail("风格因子列" + std::to_string(k) + "类型错误");
        out[k].resize(rows);
        batch.read_float64(column, out[k].data());
    }
    return out;
}

Result<StyleData> load_style_data(const std::string& path) {
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    console_out("🔄 开始I/O优化版风格数据加载...\n");

    // A failure to reach or read the file names the file after the reader's description.
    // A reader step that failed because memory ran out is a MemoryError naming the call.
    pq::ParquetFile file;
    auto file_fail = [&path, &file](const char* what, const std::string& err) {
        std::string text = what + err + " (文件: " + path + ")";
        return file.out_of_memory() ? memory_error_in_call(std::move(text)) : fail(std::move(text));
    };
    std::string err;
    std::uint64_t size = 0;
    if (!pq::file_size(path, &size, &err)) return file_fail("获取文件元数据失败: ", err);
    const double mib = static_cast<double>(size) / 1048576.0;
    console_out("📁 文件大小: " + fixed(mib, 2) + "MB\n");

    if (!file.open(path, &err)) return file_fail("打开风格数据文件失败: ", err);
    if (!file.create_reader(&err)) return file_fail("创建parquet读取器失败: ", err);
    if (!file.make_batch_reader(pq::batch_rows_for_file_size(size), &err))
        return file_fail("构建记录批次读取器失败: ", err);

    // The caller's stop token per batch read, per batch parsed and per date built; a stopped load
    // returns nothing (core/stop_token.hpp).
    const common::StopToken stop = common::current_stop_token();
    std::vector<pq::RecordBatch> batches;
    {
        pq::RecordBatch b;
        while (file.next_batch(&b, &err)) {
            batches.push_back(std::move(b));
            if (stop.poll()) return common::stopped();
        }
        if (!err.empty()) return file_fail("读取记录批次失败: ", err);
    }
    std::uint64_t total_rows = 0;
    for (const auto& b : batches) total_rows += static_cast<std::uint64_t>(b.num_rows());
    console_out("📊 读取完成: " + std::to_string(total_rows) + "行数据, " + std::to_string(batches.size()) +
                "个批次\n");

    // Parse: rows gathered by date value, in file order within a date.
    const auto t1 = clock::now();
    std::map<int64_t, std::vector<StyleRow>> by_date;
    {
        std::vector<int64_t> dates;
        for (auto& batch : batches) {
            if (stop.poll()) return common::stopped();
            if (batch.num_columns() < 13)
                return fail("风格数据文件至少需要13列，实际为" + std::to_string(batch.num_columns()) + "列");
            const auto n = static_cast<std::size_t>(batch.num_rows());
            dates.resize(n);
            if (!batch.read_int64(0, dates.data())) return fail("日期列类型错误：期望Int64或Int32类型");
            auto styles = select_style_columns(batch);
            if (!styles) return std::move(styles.error());
            pq::TextColumn codes;
            if (!batch.text_column(1, &codes))
                return fail("股票代码列类型错误：期望StringArray或LargeStringArray类型");
            const auto& cols = *styles;
            std::vector<StyleRow>* current = nullptr;
            int64_t current_date = 0;
            common::StopEvery rows_read(stop);  // a batch may hold the whole file
            for (std::size_t r = 0; r < n; ++r) {
                if (rows_read.after(1)) return common::stopped();
                StyleRow row;
                bool finite = true;
                for (std::size_t k = 0; k < kStyleCount; ++k) {
                    row.values[k] = cols[k][r];
                    finite = finite && std::isfinite(row.values[k]);
                }
                if (!finite) continue;  // such a row never enters its date's regression
                row.code.assign(codes.at(static_cast<int64_t>(r)));
                if (current == nullptr || current_date != dates[r]) {
                    current = &by_date[dates[r]];
                    current_date = dates[r];
                }
                current->push_back(std::move(row));
            }
            batch = pq::RecordBatch();  // its data is copied out; let it go
        }
    }
    batches.clear();
    console_out("⚡ 数据解析耗时: " + fixed(seconds_since(t1), 3) + "s\n");

    // Blocks, one per date with enough rows.
    const auto t2 = clock::now();
    std::vector<std::pair<int64_t, const std::vector<StyleRow>*>> work;
    work.reserve(by_date.size());
    for (const auto& [date, rows] : by_date) {
        if (rows.size() >= kMinRowsPerDate) work.emplace_back(date, &rows);
    }
    std::vector<std::optional<Result<DateStyleBlock>>> built(work.size());
    auto build_one = [&](std::size_t i) {
        if (common::current_stop_token().stop_requested()) return;  // left empty: the load is stopped
        try {
            built[i].emplace(build_date_style_block(work[i].first, *work[i].second));
        } catch (const std::bad_alloc&) {
            built[i].emplace(memory_error("风格数据内存不足"));
        }
    };
    if (by_date.size() > kParallelDateThreshold) {
        auto stage = [&] { common::parallel_for_index(0, work.size(), build_one); };
        if (common::detail::current_pool_slot() != 0) stage();
        else common::default_pool().run(stage);
    } else {
        for (std::size_t i = 0; i < work.size(); ++i) build_one(i);
    }

    if (stop.poll()) return common::stopped();

    StyleData data;
    std::uint64_t kept_rows = 0;
    for (std::size_t i = 0; i < work.size(); ++i) {
        if (!built[i]) return common::stopped();
        Result<DateStyleBlock>& r = *built[i];
        if (!r.ok()) {
            if (r.error().kind == ErrKind::MemoryError) return std::move(r.error());
            console_out("警告: 日期" + std::to_string(work[i].first) + "数据转换失败\n");
            continue;
        }
        kept_rows += r->rows();
        data.emplace(work[i].first, std::move(r.value()));
    }
    built.clear();
    work.clear();
    by_date.clear();
    console_out("🔄 数据转换耗时: " + fixed(seconds_since(t2), 3) + "s\n");

    if (data.empty()) return fail("风格数据为空或所有日期的股票数量都少于12只");

    const double total = seconds_since(t0);
    console_out("✅ I/O优化版风格数据加载完成!\n");
    console_out("   📊 统计: " + std::to_string(data.size()) + "个交易日, " + std::to_string(kept_rows) + "只股票\n");
    console_out("   ⏱️  总耗时: " + fixed(total, 3) + "s\n");
    console_out("   🚀 I/O速度: " + fixed(mib / total, 1) + "MB/s\n");
    return data;
}

Result<StyleDataHandle> load_style_data_shared(const std::string& path) {
    auto loaded = load_style_data(path);
    if (!loaded) return std::move(loaded.error());
    return StyleDataHandle(std::make_shared<const StyleData>(std::move(loaded.value())));
}

}  // namespace zb::styleio
