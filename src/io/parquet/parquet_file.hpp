// Thin reading layer over Parquet files, free of Arrow headers so that kernels and loaders can
// include it without pulling Arrow in. Python-free.
//
// Every step reports failure as `false` plus the library's (or the operating system's) error
// text in `*error`; callers put their own message in front. Nothing here throws.
//
// Typical read:
//     std::uint64_t bytes; std::string err;
//     if (!zb::pq::file_size(path, &bytes, &err)) ...          // metadata
//     zb::pq::ParquetFile file;
//     if (!file.open(path, &err)) ...                           // open for reading
//     if (!file.create_reader(&err)) ...                        // Parquet reader, Arrow threads off
//     if (!file.make_batch_reader(zb::pq::batch_rows_for_file_size(bytes), &err)) ...
//     std::vector<zb::pq::RecordBatch> batches;
//     if (!file.read_all_batches(&batches, &err)) ...
//     batches[i].read_int64(0, out) / read_float64(...) / text_column(...)
//
// Writing (and any other use of Arrow types) goes through parquet_arrow.hpp, which is meant only
// for .cpp files that read or write Parquet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace arrow {
class RecordBatch;
}

namespace zb::pq {

// Size of the file in bytes from the file system's metadata (the file is not opened). On failure
// `*error` is the operating system's text, e.g. "No such file or directory".
bool file_size(const std::string& path, std::uint64_t* size, std::string* error);

// Record-batch size for a file of `bytes` bytes: 8,192 rows up to 10 MiB, 16,384 up to 100 MiB,
// 32,768 above.
std::int64_t batch_rows_for_file_size(std::uint64_t bytes);

// Column types the readers distinguish; everything else is Other.
enum class ColumnType {
    Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64,
    Float32, Float64, Utf8, LargeUtf8, Other
};
bool is_integer(ColumnType t);

// Read-only view of a Utf8 or LargeUtf8 column of one batch. Valid while the batch lives. A null
// entry reads as whatever its value slot holds (normally empty text).
struct TextColumn {
    const char* data = nullptr;
    const std::int32_t* offsets32 = nullptr;  // Utf8: length + 1 offsets (already shifted)
    const std::int64_t* offsets64 = nullptr;  // LargeUtf8
    std::int64_t length = 0;

    std::string_view at(std::int64_t i) const {
        if (offsets32 != nullptr) {
            return {data + offsets32[i], static_cast<std::size_t>(offsets32[i + 1] - offsets32[i])};
        }
        return {data + offsets64[i], static_cast<std::size_t>(offsets64[i + 1] - offsets64[i])};
    }
};

// One record batch, shared (copying the handle copies no data). Column indices are checked: an
// index out of range behaves like a column of the wrong type.
class RecordBatch {
public:
    RecordBatch() = default;
    explicit RecordBatch(std::shared_ptr<arrow::RecordBatch> batch);

    bool valid() const { return batch_ != nullptr; }
    std::int64_t num_rows() const;
    int num_columns() const;
    ColumnType column_type(int column) const;
    std::string column_name(int column) const;

    // Int64 values, or Int32 widened, into out[0 .. num_rows). Value slots are read as they are,
    // validity is not looked at. False (nothing written) for any other type.
    bool read_int64(int column, std::int64_t* out) const;
    // Float64 only: out[r * stride] = value, NaN where null. False for any other type.
    bool read_float64(int column, double* out, std::ptrdiff_t stride = 1) const;
    // Float64, Float32 or any integer type, converted to double: out[r * stride], NaN where null.
    // False (nothing written) for any other type.
    bool read_widened_double(int column, double* out, std::ptrdiff_t stride = 1) const;
    // View of a Utf8 or LargeUtf8 column. False for any other type.
    bool text_column(int column, TextColumn* out) const;

    const std::shared_ptr<arrow::RecordBatch>& arrow_batch() const { return batch_; }

private:
    std::shared_ptr<arrow::RecordBatch> batch_;
};

// One Parquet file opened for reading. Move-only; the batch reader lives inside it.
class ParquetFile {
public:
    ParquetFile();
    ~ParquetFile();
    ParquetFile(ParquetFile&&) noexcept;
    ParquetFile& operator=(ParquetFile&&) noexcept;
    ParquetFile(const ParquetFile&) = delete;
    ParquetFile& operator=(const ParquetFile&) = delete;

    // Opens the file for reading (no Parquet parsing yet).
    bool open(const std::string& path, std::string* error);
    // Parses the footer and builds the Parquet reader with Arrow's own threads off, so that it
    // can run inside pool tasks.
    bool create_reader(std::string* error);

    // True once a step failed because memory could not be allocated (its error text is the
    // library's); callers report such a failure as a MemoryError.
    bool out_of_memory() const noexcept;
    // After create_reader: total rows, and the Arrow schema's top-level column names.
    std::int64_t num_rows() const;
    std::vector<std::string> schema_column_names() const;

    // Builds the record-batch reader with min(batch_rows, num_rows()) rows per batch, and never
    // fewer than 1.
    bool make_batch_reader(std::int64_t batch_rows, std::string* error);
    // The same over some top-level columns only (indices into the schema, ascending): batches of
    // the same rows, holding just those columns in schema order. A wide file read a slice of
    // columns at a time gives the same values as one read of everything.
    bool make_batch_reader(std::int64_t batch_rows, const std::vector<int>& columns, std::string* error);
    // Next batch into `*out`. Returns false at the end (error left empty) or on failure (error
    // set); check `error->empty()` to tell them apart.
    bool next_batch(RecordBatch* out, std::string* error);
    // Appends every remaining batch to `*out`, in file order.
    bool read_all_batches(std::vector<RecordBatch>* out, std::string* error);

private:
    // Both forms of make_batch_reader: every column when `columns` is null.
    bool build_batches(std::int64_t batch_rows, const std::vector<int>* columns, std::string* error);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zb::pq
