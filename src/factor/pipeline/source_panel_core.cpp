// Parquet factor panel reader on the Arrow C++ of the pyarrow wheel.
#include "factor/pipeline/source_panel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>

#include <arrow/array.h>
#include <arrow/io/file.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/exception.h>
#include <parquet/properties.h>

#include "core/checked.hpp"
#include "io/parquet/parquet_arrow.hpp"
#include "core/forced_unwind.hpp"
#include "core/stop_token.hpp"

namespace zb::redo_r4 {

namespace {

// Floor division of a by a positive b.
inline std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    // C++ division truncates toward zero, so a negative value with a remainder needs one step
    // down. With b = 86400, a = -1 gives quotient 0 and remainder -1, hence -1; a = -86400 divides
    // evenly and stays -1.
    std::int64_t q = a / b;
    if ((a % b) != 0 && a < 0) --q;
    return q;
}

// An Arrow status as text: its message and, when it carries one, its detail (the OS error).
std::string status_text(const arrow::Status& st) {
    std::string out = st.message();
    if (const auto& d = st.detail()) out += ". Detail: " + d->ToString();
    return out;
}

// Leaf column indices below one schema field.
void collect_leaves(const parquet::arrow::SchemaField& f, std::vector<int>& out) {
    // The batch reader selects Parquet leaf columns, not schema fields, and the two numberings
    // differ once a field is nested. The walk goes depth first, so leaves are added in file order;
    // a plain column adds one index and a struct of two plain fields adds two.
    if (f.is_leaf()) {
        out.push_back(f.column_index);
        return;
    }
    for (const auto& c : f.children) collect_leaves(c, out);
}

// How one batch's date column is turned into yyyymmdd values.
std::optional<std::string> batch_dates(const arrow::Array& col, std::vector<std::int32_t>& out) {
    const std::int64_t n = col.length();
    out.resize(static_cast<std::size_t>(n));
    switch (col.type_id()) {
        case arrow::Type::INT32: {
            const auto& a = static_cast<const arrow::Int32Array&>(col);
            // Integer dates are taken as yyyymmdd already and get no calendar conversion: 20240102
            // stays 20240102.
            for (std::int64_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = a.Value(i);
            return std::nullopt;
        }
        case arrow::Type::INT64: {
            const auto& a = static_cast<const arrow::Int64Array&>(col);
            // The casts keep the low 32 bits. A yyyymmdd with a four-digit year is at most
            // 99991231, far below the int32 limit, and comes through unchanged.
            for (std::int64_t i = 0; i < n; ++i)
                out[static_cast<std::size_t>(i)] =
                    static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(a.Value(i))));
            return std::nullopt;
        }
        case arrow::Type::TIMESTAMP: {
            const auto& a = static_cast<const arrow::TimestampArray&>(col);
            const auto unit = static_cast<const arrow::TimestampType&>(*col.type()).unit();
            // Only the unit decides the divisor. Seconds have no branch and end in the unsupported
            // type text, as does a type outside this switch.
            std::int64_t per_day = 0;
            if (unit == arrow::TimeUnit::NANO) per_day = 86400LL * 1000000000LL;
            else if (unit == arrow::TimeUnit::MICRO) per_day = 86400LL * 1000000LL;
            else if (unit == arrow::TimeUnit::MILLI) per_day = 86400LL * 1000LL;
            else return std::string(kUnsupportedDateType);
            for (std::int64_t i = 0; i < n; ++i)
                out[static_cast<std::size_t>(i)] = timestamp_to_yyyymmdd(a.Value(i), per_day);
            return std::nullopt;
        }
        default:
            return std::string(kUnsupportedDateType);
    }
}

// Values of one paired column for the rows of the batch that carry a known date.
template <class ArrowArray>
void place_column(const arrow::Array& col, const std::vector<std::int64_t>& row_of, std::size_t stock,
                  std::size_t cols, std::vector<float>& panel) {
    // The downcast is not checked, so the caller must pick ArrowArray from the column's type id,
    // as the switch in read_panel does.
    const auto& a = static_cast<const ArrowArray&>(col);
    // Asked once per column, so a column without nulls skips the per-row null test.
    const bool nullable = a.null_count() != 0;
    const std::int64_t n = a.length();
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t r = row_of[static_cast<std::size_t>(i)];
        if (r < 0) continue;
        float v = static_cast<float>(a.Value(i));
        // The infinity test runs on the float, after the narrowing, so a double such as 1e39 that
        // becomes infinite as a float is also stored as NaN.
        if ((nullable && a.IsNull(i)) || std::isinf(v)) v = std::numeric_limits<float>::quiet_NaN();
        // NaN is written like a number, so a later null row for the same date and stock erases an
        // earlier value. The panel is row-major: with 3 stocks, row 2 and stock 1 land at 2 * 3 +
        // 1 = 7.
        panel[static_cast<std::size_t>(r) * cols + stock] = v;
    }
}

// Returns a text for failures it detects and lets exceptions out to read_factor_panel. The panel
// is first touched in step 7: an earlier failure leaves the caller's vector as it was, while one
// inside the batch loop leaves it partly filled.
std::optional<std::string> read_panel(const std::string& path, const std::vector<std::int32_t>& dates,
                                      const std::vector<std::string>& stocks, std::vector<float>& panel) {
    // 1. Open the file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "打开因子文件失败 " + path + ": " + std::strerror(errno);
    auto file_res = arrow::io::ReadableFile::Open(fd);
    // After a successful Open the file object owns the descriptor and closes it, so only this
    // failure path closes it by hand.
    if (!file_res.ok()) {
        ::close(fd);
        return "打开因子文件失败 " + path + ": " + status_text(file_res.status());
    }
    std::shared_ptr<arrow::io::ReadableFile> file = *file_res;

    // 2. Footer and metadata; Arrow's own threads stay off.
    parquet::arrow::FileReaderBuilder builder;
    arrow::Status st = builder.Open(zb::pq::pread_reads(file));
    std::unique_ptr<parquet::arrow::FileReader> reader;
    // Build runs only if Open succeeded. Both leave their result in st, so the single test below
    // covers either failure.
    if (st.ok()) {
        parquet::ArrowReaderProperties props;
        props.set_use_threads(false);
        props.set_pre_buffer(false);
        props.set_batch_size(kFactorBatchRows);
        builder.properties(props);
        builder.memory_pool(arrow::default_memory_pool());
        st = builder.Build(&reader);
    }
    if (!st.ok()) return "创建 parquet 读取器失败 " + path + ": " + status_text(st);
    std::shared_ptr<arrow::Schema> schema;
    st = reader->GetSchema(&schema);
    if (!st.ok()) return "创建 parquet 读取器失败 " + path + ": " + status_text(st);

    // 3. Stock map (a repeated code maps to its last index).
    std::unordered_map<std::string, std::size_t> stock_of;
    stock_of.reserve(stocks.size());
    // Assignment overwrites, so for the stocks A, B, A the code A maps to 2, and column 0 keeps
    // its NaN fill.
    for (std::size_t j = 0; j < stocks.size(); ++j) stock_of[stocks[j]] = j;

    // 4. Schema scan.
    const int nfields = schema->num_fields();
    int date_field = -1;
    std::vector<std::pair<int, std::size_t>> pairs;  // (field index, stock index), field order
    for (int i = 0; i < nfields; ++i) {
        const std::string& name = schema->field(i)->name();
        // The date name is handled before the stock lookup, so a stock code spelled "date" is
        // never paired with a column.
        if (name == "date") {
            date_field = i;
            continue;
        }
        auto it = stock_of.find(name);
        // Two file fields with the same stock name both get a pair to one panel column; within a
        // batch the later field then overwrites the earlier one.
        if (it != stock_of.end()) pairs.emplace_back(i, it->second);
    }
    if (date_field < 0) return "因子文件缺少 date 列: " + path;

    // 5. Date map (a repeated date maps to its last index).
    std::unordered_map<std::int32_t, std::size_t> date_of;
    date_of.reserve(dates.size());
    // The same rule as for stocks: with 20240102 listed twice, only the second row is filled and
    // the first stays NaN.
    for (std::size_t t = 0; t < dates.size(); ++t) date_of[dates[t]] = t;

    // Only the date column and the paired columns are decoded; the batch keeps them in field
    // order, so batch column q is the q-th selected field.
    std::vector<int> selected_fields;
    {
        // Flags followed by a scan give ascending field indices without duplicates. With the date
        // in field 3 and pairs on fields 5 and 1, selected_fields becomes 1, 3, 5.
        std::vector<char> wanted(static_cast<std::size_t>(nfields), 0);
        wanted[static_cast<std::size_t>(date_field)] = 1;
        for (const auto& p : pairs) wanted[static_cast<std::size_t>(p.first)] = 1;
        for (int i = 0; i < nfields; ++i)
            if (wanted[static_cast<std::size_t>(i)]) selected_fields.push_back(i);
    }
    const auto& manifest = reader->manifest();
    std::vector<int> leaves;
    for (int f : selected_fields) {
        // Stops before the manifest is indexed out of range if it has fewer top-level fields than
        // the Arrow schema.
        if (static_cast<std::size_t>(f) >= manifest.schema_fields.size())
            return "创建 parquet 读取器失败 " + path + ": schema fields out of step";
        collect_leaves(manifest.schema_fields[static_cast<std::size_t>(f)], leaves);
    }
    // Translates a file field index to its position in the batch. For selected fields 1, 3, 5 the
    // entry of field 3 is 1; unselected fields keep -1 and are not looked up below.
    std::vector<int> batch_col_of(static_cast<std::size_t>(nfields), -1);
    for (std::size_t q = 0; q < selected_fields.size(); ++q)
        batch_col_of[static_cast<std::size_t>(selected_fields[q])] = static_cast<int>(q);

    // 6. Batch reader.
    std::vector<int> row_groups(static_cast<std::size_t>(reader->num_row_groups()));
    // Lists every row group in ascending order. The rule that later rows overwrite earlier ones
    // depends on this order.
    for (std::size_t g = 0; g < row_groups.size(); ++g) row_groups[g] = static_cast<int>(g);
    auto rb_res = reader->GetRecordBatchReader(row_groups, leaves);
    if (!rb_res.ok()) return "构建 parquet 批读取器失败 " + path + ": " + status_text(rb_res.status());
    std::unique_ptr<arrow::RecordBatchReader> batches = std::move(*rb_res);

    // 7. The panel, all NaN.
    const std::size_t rows = dates.size(), cols = stocks.size();
    const auto cells = common::mul_size(rows, cols);
    // An overflowing rows * cols is reported as an allocation failure, which read_factor_panel
    // turns into its out-of-memory text.
    if (!cells) throw std::bad_alloc();
    // Cells that no file row reaches keep this NaN, so dates and stocks absent from the file need
    // no separate handling.
    panel.assign(*cells, std::numeric_limits<float>::quiet_NaN());

    // 8. Batches in file order.
    std::vector<std::int32_t> ymd;
    std::vector<std::int64_t> row_of;
    const int date_col = batch_col_of[static_cast<std::size_t>(date_field)];
    const common::StopToken stop = common::current_stop_token();
    for (;;) {
        if (stop.stop_requested()) return common::stopped().message;  // per batch
        std::shared_ptr<arrow::RecordBatch> batch;
        st = batches->ReadNext(&batch);
        if (!st.ok()) return "读取 parquet batch 失败 " + path + ": " + status_text(st);
        // A null batch with an ok status marks the end of the stream.
        if (!batch) break;
        // Checked before the batch is indexed by date_col and batch_col_of, since those positions
        // assume one batch column per selected field.
        if (batch->num_columns() != static_cast<int>(selected_fields.size()))
            return "读取 parquet batch 失败 " + path + ": unexpected column count";
        if (auto e = batch_dates(*batch->column(date_col), ymd)) return e;
        const std::int64_t n = batch->num_rows();
        // The vector is reused between batches, so each entry is reset to -1, the mark by which
        // place_column skips a row with an unwanted date.
        row_of.assign(static_cast<std::size_t>(n), -1);
        bool any = false;
        for (std::int64_t i = 0; i < n; ++i) {
            auto it = date_of.find(ymd[static_cast<std::size_t>(i)]);
            if (it != date_of.end()) {
                row_of[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(it->second);
                any = true;
            }
        }
        // This skip comes before the column type check, so a stock column of the wrong type is
        // reported only once a batch holds a requested date.
        if (!any) continue;
        // Column by column: within one column the rows still overwrite in file order.
        for (const auto& [field, stock] : pairs) {
            const auto col = batch->column(batch_col_of[static_cast<std::size_t>(field)]);
            // place_column loops over the column's own length and indexes row_of, which has n
            // entries, so the two must agree.
            if (col->length() != n) return "读取 parquet batch 失败 " + path + ": column length mismatch";
            switch (col->type_id()) {
                case arrow::Type::DOUBLE:
                    place_column<arrow::DoubleArray>(*col, row_of, stock, cols, panel);
                    break;
                case arrow::Type::FLOAT:
                    place_column<arrow::FloatArray>(*col, row_of, stock, cols, panel);
                    break;
                default:
                    return "股票列类型不是 float: " + path + " / col_idx=" + std::to_string(field);
            }
        }
    }
    // 9. Reader and maps go out of scope here.
    return std::nullopt;
}

}  // namespace

// Years are counted from March, which puts the leap day last. For days = 0: z = 719468, era = 4,
// doe = 135080, yoe = 369, doy = 306, mp = 10, so d = 1, m = 1, y = 369 + 1600 + 1 = 1970, and the
// result is 19700101.
std::int32_t days_to_yyyymmdd(std::int64_t days) noexcept {
    // Civil-from-days on the proleptic Gregorian calendar (eras of 400 years = 146,097 days).
    const std::int64_t z = days + 719468;
    // Floor division keeps doe non-negative for dates before the first era as well; the formulas
    // below rely on that range.
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;                                  // [0, 146096]
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);            // [0, 365]
    const std::int64_t mp = (5 * doy + 2) / 153;                                 // [0, 11]
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;                         // [1, 31]
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;                            // [1, 12]
    // January and February close the March-based year, so they belong to the next calendar year
    // and get one added.
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    // Unsigned arithmetic makes wraparound well defined for negative or very large years.
    const std::uint64_t ymd = static_cast<std::uint64_t>(y) * 10000u + static_cast<std::uint64_t>(m * 100 + d);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(ymd));
}

std::int32_t ns_to_yyyymmdd(std::int64_t ns) noexcept {
    // Flooring twice gives the same day as flooring once: -1 ns becomes second -1, then day -1,
    // which is 19691231.
    const std::int64_t seconds = floor_div(ns, 1000000000LL);
    return days_to_yyyymmdd(floor_div(seconds, 86400));
}

std::int32_t timestamp_to_yyyymmdd(std::int64_t value, std::int64_t units_per_day) noexcept {
    // For milliseconds, 1704153600000 / 86400000 = 19724 days, which is 20240102; a value of -1
    // gives day -1 and 19691231.
    return days_to_yyyymmdd(floor_div(value, units_per_day));
}

std::optional<std::string> read_factor_panel(const std::string& path, const std::vector<std::int32_t>& dates,
                                             const std::vector<std::string>& stocks, std::vector<float>& panel) noexcept {
    // A failure text that cannot itself be built still reports a failure (an empty text).
    try {
        // The inner handlers build their message by joining strings, which can itself throw. The
        // outer try catches that, so nothing leaves this noexcept function and ends the process.
        try {
            return read_panel(path, dates, stocks, panel);
        } catch (const std::bad_alloc&) {
            // The panel's memory is released before the message is built, which leaves room for
            // the string. The handler below does not clear the panel.
            panel.clear();
            panel.shrink_to_fit();
            return "读取因子文件失败 " + path + ": 内存不足";
        } catch (const std::exception& e) {
            return "读取 parquet batch 失败 " + path + ": " + e.what();
        }
    } ZB_CATCH_ALL {
    }
    // An engaged optional holding an empty string, not an empty optional, which would mean
    // success. Callers must test whether there is a value and not whether the text is empty.
    return std::optional<std::string>(std::in_place);
}

}  // namespace zb::redo_r4
