// The Parquet layer on the Arrow C++ and Parquet libraries of the pyarrow wheel.
#include "io/parquet/parquet_file.hpp"
#include "io/parquet/parquet_arrow.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <new>
#include <filesystem>
#include <limits>
#include <system_error>

#include <arrow/io/file.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>

namespace zb::pq {

namespace {

// A buffer of bytes read from a file, in memory of its own.
class ReadBuffer final : public arrow::Buffer {
public:
    // The base class is initialised before bytes_, so it records the raw pointer while the
    // parameter still owns the array. The move afterwards hands over ownership without changing
    // the address, so the pointer in the base stays right.
    ReadBuffer(std::unique_ptr<std::uint8_t[]> bytes, std::int64_t size)
        : arrow::Buffer(bytes.get(), size), bytes_(std::move(bytes)) {}

private:
    // Owns the memory the base class points into. Whoever holds a shared_ptr to the buffer keeps
    // the bytes alive, independently of the PreadFile that read them.
    std::unique_ptr<std::uint8_t[]> bytes_;
};

// The reads of an opened file, with pread on its descriptor: the Parquet reader's reads of the
// footer and the column chunks come here. A read that cannot get its memory reports OutOfMemory
// (the library's own reads end the process when one of their allocations fails).
class PreadFile final : public arrow::io::RandomAccessFile {
public:
    explicit PreadFile(std::shared_ptr<arrow::io::ReadableFile> file) : file_(std::move(file)) {}

    // Closes the shared ReadableFile itself, so each other holder of that handle sees it closed
    // too.
    arrow::Status Close() override { return file_->Close(); }
    bool closed() const override { return file_->closed(); }
    // The position is kept in this object. pread neither uses nor moves the descriptor's own
    // offset, so only Seek and the two Read forms change what Tell reports.
    arrow::Result<std::int64_t> Tell() const override { return position_; }
    // A position past the end is accepted here and shows up at the next read: the form filling a
    // caller's memory then gets 0 bytes, the form returning a buffer reports an IOError.
    arrow::Status Seek(std::int64_t position) override {
        if (position < 0) return arrow::Status::Invalid("Negative seek position");
        position_ = position;
        return arrow::Status::OK();
    }
    arrow::Result<std::int64_t> GetSize() override { return file_->GetSize(); }

    // Advances by the bytes obtained, not the bytes asked for. In a 100-byte file at position 90,
    // a read of 20 returns 10 and leaves the position at 100. A failed read leaves the position
    // where it was.
    arrow::Result<std::int64_t> Read(std::int64_t nbytes, void* out) override {
        ARROW_ASSIGN_OR_RAISE(const std::int64_t got, ReadAt(position_, nbytes, out));
        position_ += got;
        return got;
    }
    arrow::Result<std::shared_ptr<arrow::Buffer>> Read(std::int64_t nbytes) override {
        ARROW_ASSIGN_OR_RAISE(auto buffer, ReadAt(position_, nbytes));
        position_ += buffer->size();
        return buffer;
    }

    // Fills the caller's memory, which must hold nbytes. Returns fewer bytes only when the file
    // ends first. On an error, part of `out` may already be overwritten.
    arrow::Result<std::int64_t> ReadAt(std::int64_t position, std::int64_t nbytes, void* out) override {
        if (position < 0 || nbytes < 0) return arrow::Status::Invalid("Invalid read (offset = ", position, ", size = ", nbytes, ")");
        const int fd = file_->file_descriptor();
        std::int64_t got = 0;
        // One pread may deliver less than requested, so the loop asks for the remainder, moving
        // the target and the file offset by the same amount. If 100 bytes are wanted and 60
        // arrive, the next call asks for 40 at position + 60.
        while (got < nbytes) {
            const ssize_t r = ::pread(fd, static_cast<char*>(out) + got, static_cast<std::size_t>(nbytes - got),
                                      static_cast<off_t>(position + got));
            // A signal arriving before any data was transferred is no read error, so the same
            // request is repeated. This test has to precede the general one for r < 0.
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return arrow::Status::IOError("Error reading bytes from file: ", std::strerror(errno));
            // Zero means end of file. Without this exit the loop would spin forever on a range
            // reaching past the end.
            if (r == 0) break;
            got += r;
        }
        return got;
    }
    arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(std::int64_t position, std::int64_t nbytes) override {
        // make_shared below can throw, while the Parquet reader expects failures from this
        // interface as a status, so bad_alloc is turned into OutOfMemory here.
        try {
            if (nbytes < 0) return arrow::Status::Invalid("Invalid read (offset = ", position, ", size = ", nbytes, ")");
            ARROW_ASSIGN_OR_RAISE(const std::int64_t size, GetSize());
            if (position > size) return arrow::Status::IOError("Read out of bounds (offset = ", position, ", size = ", nbytes, ") in file of size ", size);
            // Cuts the request to what the file holds before memory is allocated, so an oversized
            // length cannot cause an oversized allocation. With size 100 and position 90, a
            // request for 20 becomes 10; at position 100 it becomes 0 and gives an empty buffer.
            nbytes = std::min(nbytes, size - position);
            // The nothrow form returns null on failure, which lets the next line report the size
            // that could not be had. An empty read still allocates one byte. The bytes start
            // uninitialised, so only those actually read may be exposed.
            std::unique_ptr<std::uint8_t[]> bytes(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(nbytes ? nbytes : 1)]);
            if (!bytes) return arrow::Status::OutOfMemory("failed to allocate ", nbytes, " bytes for a read");
            ARROW_ASSIGN_OR_RAISE(const std::int64_t got, ReadAt(position, nbytes, bytes.get()));
            // The buffer's size is `got`, not nbytes: should the file have become shorter since
            // GetSize, the unfilled tail stays outside the buffer.
            return std::shared_ptr<arrow::Buffer>(std::make_shared<ReadBuffer>(std::move(bytes), got));
        } catch (const std::bad_alloc&) {
            return arrow::Status::OutOfMemory("std::bad_alloc");
        }
    }

private:
    std::shared_ptr<arrow::io::ReadableFile> file_;
    std::int64_t position_ = 0;
};

}  // namespace

// make_shared may throw here; ParquetFile::open calls this inside its try block and turns the
// exception into its error text.
std::shared_ptr<arrow::io::RandomAccessFile> pread_reads(std::shared_ptr<arrow::io::ReadableFile> file) {
    return std::make_shared<PreadFile>(std::move(file));
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The readers below cast an array to a concrete class on the strength of this mapping, so each
// case must name exactly the matching Arrow type. Dates, timestamps, decimals and dictionary
// columns fall to Other, even where their storage is a plain integer.
ColumnType type_of(const arrow::DataType& t) {
    switch (t.id()) {
        case arrow::Type::INT8: return ColumnType::Int8;
        case arrow::Type::INT16: return ColumnType::Int16;
        case arrow::Type::INT32: return ColumnType::Int32;
        case arrow::Type::INT64: return ColumnType::Int64;
        case arrow::Type::UINT8: return ColumnType::UInt8;
        case arrow::Type::UINT16: return ColumnType::UInt16;
        case arrow::Type::UINT32: return ColumnType::UInt32;
        case arrow::Type::UINT64: return ColumnType::UInt64;
        case arrow::Type::FLOAT: return ColumnType::Float32;
        case arrow::Type::DOUBLE: return ColumnType::Float64;
        case arrow::Type::STRING: return ColumnType::Utf8;
        case arrow::Type::LARGE_STRING: return ColumnType::LargeUtf8;
        default: return ColumnType::Other;
    }
}

// ArrayT must be the array's real class, since the cast is unchecked. `out` needs room up to index
// (n - 1) * stride; with stride 3, row 2 goes to out[6] and the slots between are left alone.
// 64-bit integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
template <class ArrayT>
void widen(const arrow::Array& a, double* out, std::ptrdiff_t stride) {
    const auto& typed = static_cast<const ArrayT&>(a);
    const auto* raw = typed.raw_values();
    const std::int64_t n = typed.length();
    // Asked once per column, so that a column without nulls skips the validity lookup for each
    // row. In the output, a null and a NaN stored in the data look the same.
    const bool nulls = typed.null_count() != 0;
    for (std::int64_t r = 0; r < n; ++r) {
        out[r * stride] = (nulls && typed.IsNull(r)) ? kNaN : static_cast<double>(raw[r]);
    }
}

std::string exception_text(const std::exception& e) { return e.what(); }

}  // namespace

std::string status_text(const arrow::Status& status) { return status.ToString(); }

// Uses the error_code overload, so a missing or unreadable path comes back as text instead of a
// filesystem exception. `*size` is written only on success.
bool file_size(const std::string& path, std::uint64_t* size, std::string* error) {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(std::filesystem::path(path), ec);
    if (ec) {
        *error = ec.message();
        return false;
    }
    *size = static_cast<std::uint64_t>(bytes);
    return true;
}

// Both limits are inclusive: 10,485,760 bytes still gives 8,192 rows, one byte more gives 16,384.
std::int64_t batch_rows_for_file_size(std::uint64_t bytes) {
    if (bytes <= 10485760ull) return 8192;
    if (bytes <= 104857600ull) return 16384;
    return 32768;
}

bool is_integer(ColumnType t) {
    switch (t) {
        case ColumnType::Int8: case ColumnType::Int16: case ColumnType::Int32: case ColumnType::Int64:
        case ColumnType::UInt8: case ColumnType::UInt16: case ColumnType::UInt32: case ColumnType::UInt64:
            return true;
        default:
            return false;
    }
}

// ---------------------------------------------------------------------------------------------
// RecordBatch
// ---------------------------------------------------------------------------------------------

RecordBatch::RecordBatch(std::shared_ptr<arrow::RecordBatch> batch) : batch_(std::move(batch)) {}

// An empty handle counts as a batch of no rows and no columns, so loops over either simply do
// nothing.
std::int64_t RecordBatch::num_rows() const { return batch_ ? batch_->num_rows() : 0; }
int RecordBatch::num_columns() const { return batch_ ? batch_->num_columns() : 0; }

// The gate for the read methods below: an empty handle or a bad index yields Other, which each of
// them refuses before touching batch_. A reader that skipped this call would need its own checks.
ColumnType RecordBatch::column_type(int column) const {
    if (!batch_ || column < 0 || column >= batch_->num_columns()) return ColumnType::Other;
    return type_of(*batch_->column(column)->type());
}

std::string RecordBatch::column_name(int column) const {
    if (!batch_ || column < 0 || column >= batch_->num_columns()) return {};
    return batch_->column_name(column);
}

// `out` must have room for num_rows() values. Nulls leave no trace in the result;
// read_widened_double marks them as NaN, at the price of rounding large values.
bool RecordBatch::read_int64(int column, std::int64_t* out) const {
    const ColumnType t = column_type(column);
    if (t == ColumnType::Int64) {
        const auto& a = static_cast<const arrow::Int64Array&>(*batch_->column(column));
        std::copy(a.raw_values(), a.raw_values() + a.length(), out);
        return true;
    }
    if (t == ColumnType::Int32) {
        const auto& a = static_cast<const arrow::Int32Array&>(*batch_->column(column));
        const std::int32_t* raw = a.raw_values();
        for (std::int64_t r = 0; r < a.length(); ++r) out[r] = static_cast<std::int64_t>(raw[r]);
        return true;
    }
    return false;
}

// The stride allows a row-major matrix to be filled one column at a time. With 3 columns, passing
// base + 1 and stride 3 puts row 2 of that column at base[7].
bool RecordBatch::read_float64(int column, double* out, std::ptrdiff_t stride) const {
    if (column_type(column) != ColumnType::Float64) return false;
    widen<arrow::DoubleArray>(*batch_->column(column), out, stride);
    return true;
}

bool RecordBatch::read_widened_double(int column, double* out, std::ptrdiff_t stride) const {
    const ColumnType t = column_type(column);
    // Other also stands for an empty handle or a bad index, so this return must come before
    // batch_->column() is used below.
    if (t == ColumnType::Other || t == ColumnType::Utf8 || t == ColumnType::LargeUtf8) return false;
    const arrow::Array& a = *batch_->column(column);
    switch (t) {
        case ColumnType::Float64: widen<arrow::DoubleArray>(a, out, stride); break;
        case ColumnType::Float32: widen<arrow::FloatArray>(a, out, stride); break;
        case ColumnType::Int8: widen<arrow::Int8Array>(a, out, stride); break;
        case ColumnType::Int16: widen<arrow::Int16Array>(a, out, stride); break;
        case ColumnType::Int32: widen<arrow::Int32Array>(a, out, stride); break;
        case ColumnType::Int64: widen<arrow::Int64Array>(a, out, stride); break;
        case ColumnType::UInt8: widen<arrow::UInt8Array>(a, out, stride); break;
        case ColumnType::UInt16: widen<arrow::UInt16Array>(a, out, stride); break;
        case ColumnType::UInt32: widen<arrow::UInt32Array>(a, out, stride); break;
        case ColumnType::UInt64: widen<arrow::UInt64Array>(a, out, stride); break;
        default: return false;
    }
    return true;
}

// Copies no text: the view points into the batch's own buffers, so `out` must not be used after
// the last handle to the batch is gone. When the result is false, `out` keeps its former contents.
bool RecordBatch::text_column(int column, TextColumn* out) const {
    const ColumnType t = column_type(column);
    if (t == ColumnType::Utf8) {
        const auto& a = static_cast<const arrow::StringArray&>(*batch_->column(column));
        out->data = reinterpret_cast<const char*>(a.raw_data());
        // The offsets pointer already allows for a sliced array, while raw_data() is the unshifted
        // start of the text, and the offsets count from there. Offsets 0, 3, 3, 8 give entries of
        // 3, 0 and 5 bytes.
        out->offsets32 = a.raw_value_offsets();
        out->offsets64 = nullptr;
        out->length = a.length();
        return true;
    }
    if (t == ColumnType::LargeUtf8) {
        const auto& a = static_cast<const arrow::LargeStringArray&>(*batch_->column(column));
        out->data = reinterpret_cast<const char*>(a.raw_data());
        // TextColumn::at takes the 32-bit path whenever offsets32 is set, so it must be cleared
        // here in case the caller reuses a view that last held a Utf8 column.
        out->offsets32 = nullptr;
        out->offsets64 = a.raw_value_offsets();
        out->length = a.length();
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// ParquetFile
// ---------------------------------------------------------------------------------------------

struct ParquetFile::Impl {
    // Set once open has succeeded; create_reader tests it to refuse a file that is not open.
    std::shared_ptr<arrow::io::ReadableFile> file;
    std::shared_ptr<arrow::io::RandomAccessFile> source;  // the reads of `file`
    std::unique_ptr<parquet::arrow::FileReader> reader;
    // Declared after `reader` so that it is destroyed first: a batch reader must not outlive the
    // FileReader it came from.
    std::unique_ptr<arrow::RecordBatchReader> batches;
    // Once set it stays set, even if a later step succeeds.
    bool out_of_memory = false;

    // The texts of a failed step; a failed allocation is remembered for out_of_memory().
    std::string failed(const arrow::Status& st) {
        // The footer's decoder reports its failed allocation as an IOError carrying the
        // exception's text ("Couldn't deserialize thrift: std::bad_alloc").
        out_of_memory = out_of_memory || st.IsOutOfMemory() || st.message().find("std::bad_alloc") != std::string::npos;
        return status_text(st);
    }
    std::string failed(const std::exception& e) {
        // The pointer form of the cast gives null for other exception types instead of throwing.
        // Classes derived from bad_alloc count as well.
        out_of_memory = out_of_memory || dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
        return exception_text(e);
    }
};

ParquetFile::ParquetFile() : impl_(std::make_unique<Impl>()) {}
// Defaulted here and not in the header, because deleting the unique_ptr needs the complete Impl.
ParquetFile::~ParquetFile() = default;
// Moving leaves the source without an Impl. Since the methods use impl_ unchecked, a moved-from
// object may only be destroyed or assigned to.
ParquetFile::ParquetFile(ParquetFile&&) noexcept = default;
ParquetFile& ParquetFile::operator=(ParquetFile&&) noexcept = default;

bool ParquetFile::open(const std::string& path, std::string* error) {
    try {
        auto opened = arrow::io::ReadableFile::Open(path);
        if (!opened.ok()) {
            *error = impl_->failed(opened.status());
            return false;
        }
        auto file = std::move(opened).ValueUnsafe();
        // Made from a copy of the handle before impl_->file is set. If this throws on a first
        // open, impl_->file is still null and create_reader answers "file not open".
        impl_->source = pread_reads(file);
        impl_->file = std::move(file);
        return true;
    } catch (const std::exception& e) {
        *error = impl_->failed(e);
        return false;
    }
}

bool ParquetFile::create_reader(std::string* error) {
    if (!impl_->file) {
        *error = "file not open";
        return false;
    }
    try {
        parquet::arrow::FileReaderBuilder builder;
        // Reads and parses the footer through PreadFile, so a file that is not Parquet fails here
        // and not in open().
        arrow::Status st = builder.Open(impl_->source);
        if (!st.ok()) {
            *error = impl_->failed(st);
            return false;
        }
        // Reads stay on the calling thread: no column decoding on Arrow's pools and no ranges
        // read ahead through its IO pool (whose tasks and threads end the process when one of
        // their allocations fails).
        parquet::ArrowReaderProperties props;
        props.set_use_threads(false);
        props.set_pre_buffer(false);
        builder.properties(props);
        auto built = builder.Build();
        if (!built.ok()) {
            *error = impl_->failed(built.status());
            return false;
        }
        impl_->reader = std::move(built).ValueUnsafe();
        impl_->reader->set_use_threads(false);
        return true;
    } catch (const std::exception& e) {
        *error = impl_->failed(e);
        return false;
    }
}

bool ParquetFile::out_of_memory() const noexcept { return impl_->out_of_memory; }

// Comes from the footer, so no column data is read. It is 0 until create_reader has succeeded,
// which looks the same as an empty file.
std::int64_t ParquetFile::num_rows() const {
    if (!impl_->reader) return 0;
    return impl_->reader->parquet_reader()->metadata()->num_rows();
}

// A schema that cannot be obtained gives an empty list without any error text, just as a missing
// reader does.
std::vector<std::string> ParquetFile::schema_column_names() const {
    std::vector<std::string> names;
    if (!impl_->reader) return names;
    std::shared_ptr<arrow::Schema> schema;
    try {
        if (!impl_->reader->GetSchema(&schema).ok() || !schema) return names;
    } catch (const std::exception&) {
        return names;
    }
    // A struct column contributes one name, that of the whole column. Positions in this list are
    // the indices make_batch_reader takes.
    for (const auto& f : schema->fields()) names.push_back(f->name());
    return names;
}

bool ParquetFile::make_batch_reader(std::int64_t batch_rows, std::string* error) {
    return build_batches(batch_rows, nullptr, error);
}

namespace {
// Parquet stores nested columns as separate leaves, and Arrow selects by leaf index. For a schema
// of id, point{x, y}, name the leaves are 0, 1, 2, 3, so top-level column 1 appends 1 and 2.
// Walking depth first keeps them in schema order.
void leaf_columns(const parquet::arrow::SchemaField& f, std::vector<int>& out) {
    if (f.is_leaf()) out.push_back(f.column_index);
    for (const auto& c : f.children) leaf_columns(c, out);
}
}  // namespace

bool ParquetFile::make_batch_reader(std::int64_t batch_rows, const std::vector<int>& columns, std::string* error) {
    return build_batches(batch_rows, &columns, error);
}

bool ParquetFile::build_batches(std::int64_t batch_rows, const std::vector<int>* columns, std::string* error) {
    if (!impl_->reader) {
        *error = "reader not created";
        return false;
    }
    try {
        std::vector<int> leaves;
        // A null pointer means every column; an empty list is a selection of none. The indices are
        // checked before any setting of the reader is changed.
        if (columns) {
            const auto& fields = impl_->reader->manifest().schema_fields;
            for (int c : *columns) {
                if (c < 0 || static_cast<std::size_t>(c) >= fields.size()) {
                    *error = "column index out of range";
                    return false;
                }
                leaf_columns(fields[static_cast<std::size_t>(c)], leaves);
            }
        }
        // A file of 500 rows asked for 8,192 per batch gets 500. An empty file, or a batch_rows of
        // zero or less, ends up at 1, so the batch size stays positive.
        std::int64_t rows = std::min(batch_rows, num_rows());
        if (rows < 1) rows = 1;
        // Has to precede GetRecordBatchReader, so that the batch reader is made with this size.
        impl_->reader->set_batch_size(rows);
        // (Built in one expression: an empty arrow::Result allocates its "uninitialized" status
        // where a failed allocation cannot be caught.)
        std::vector<int> groups;
        // The overload that takes leaf indices wants the row groups listed too, so all of them are
        // named in file order: 0, 1, 2 for a file with three.
        if (columns) {
            groups.resize(static_cast<std::size_t>(impl_->reader->num_row_groups()));
            for (std::size_t g = 0; g < groups.size(); ++g) groups[g] = static_cast<int>(g);
        }
        arrow::Result<std::unique_ptr<arrow::RecordBatchReader>> made =
            columns ? impl_->reader->GetRecordBatchReader(groups, leaves) : impl_->reader->GetRecordBatchReader();
        if (!made.ok()) {
            *error = impl_->failed(made.status());
            return false;
        }
        // Replaces an earlier batch reader, if there is one; reading then starts again at the
        // first row.
        impl_->batches = std::move(made).ValueUnsafe();
        return true;
    } catch (const std::exception& e) {
        *error = impl_->failed(e);
        return false;
    }
}

bool ParquetFile::next_batch(RecordBatch* out, std::string* error) {
    // Clearing first is what lets an empty text after `false` mean the end of the data: old text
    // left in the string would look like a failure.
    error->clear();
    if (!impl_->batches) {
        *error = "batch reader not built";
        return false;
    }
    try {
        std::shared_ptr<arrow::RecordBatch> batch;
        arrow::Status st = impl_->batches->ReadNext(&batch);
        if (!st.ok()) {
            *error = impl_->failed(st);
            return false;
        }
        // ReadNext signals the end with an OK status and a null batch. `*out` is left as it was.
        if (!batch) return false;
        *out = RecordBatch(std::move(batch));
        return true;
    } catch (const std::exception& e) {
        *error = impl_->failed(e);
        return false;
    }
}

bool ParquetFile::read_all_batches(std::vector<RecordBatch>* out, std::string* error) {
    RecordBatch b;
    while (next_batch(&b, error)) out->push_back(std::move(b));
    // The last next_batch call returned false, so its text tells the end from a failure. After a
    // failure, the batches read before it remain in `*out`.
    return error->empty();
}

// ---------------------------------------------------------------------------------------------
// Builders and the writer
// ---------------------------------------------------------------------------------------------

std::shared_ptr<arrow::Array> float64_array_nan_as_null(const double* v, std::int64_t n, std::ptrdiff_t stride,
                                                        std::string* error) {
    try {
        arrow::DoubleBuilder builder;
        // Reserving all n slots up front is what permits the UnsafeAppend calls, which do no
        // capacity check. If it fails, the loop condition stops before the first append.
        arrow::Status st = builder.Reserve(n);
        for (std::int64_t i = 0; st.ok() && i < n; ++i) {
            const double x = v[i * stride];
            // The reverse of widen: 1.0, NaN, 3.0 becomes an array with one null, and read_float64
            // turns that null back into NaN.
            if (std::isnan(x)) {
                builder.UnsafeAppendNull();
            } else {
                builder.UnsafeAppend(x);
            }
        }
        std::shared_ptr<arrow::Array> out;
        if (st.ok()) st = builder.Finish(&out);
        if (!st.ok()) {
            *error = status_text(st);
            return nullptr;
        }
        return out;
    } catch (const std::exception& e) {
        *error = exception_text(e);
        return nullptr;
    }
}

std::shared_ptr<arrow::Array> int64_array(const std::int64_t* v, std::int64_t n, std::string* error) {
    try {
        arrow::Int64Builder builder;
        // Copies the values in bulk and passes no validity, which is why the array has no nulls.
        // The caller's memory is not needed afterwards.
        arrow::Status st = builder.AppendValues(v, n);
        std::shared_ptr<arrow::Array> out;
        if (st.ok()) st = builder.Finish(&out);
        if (!st.ok()) {
            *error = status_text(st);
            return nullptr;
        }
        return out;
    } catch (const std::exception& e) {
        *error = exception_text(e);
        return nullptr;
    }
}

std::optional<WriteFailure> write_record_batch(const std::string& path, const arrow::RecordBatch& batch,
                                               const WriteOptions& options) {
    // Moved forward before each step begins, so an exception caught at the bottom is reported
    // under the step that was running. A bad_alloc inside WriteRecordBatch, for example, comes
    // back as Write.
    WriteStage stage = WriteStage::CreateFile;
    try {
        // Truncates an existing file at once, so its old content is lost even if a later step
        // fails.
        auto sink = arrow::io::FileOutputStream::Open(path, /*append=*/false);
        if (!sink.ok()) return WriteFailure{stage, status_text(sink.status())};

        stage = WriteStage::CreateWriter;
        parquet::WriterProperties::Builder props;
        props.compression(arrow::Compression::LZ4_HADOOP)
            ->version(parquet::ParquetVersion::PARQUET_1_0)
            ->write_batch_size(options.write_batch_size)
            ->max_row_group_length(options.max_row_group_length);
        parquet::ArrowWriterProperties::Builder arrow_props;
        // Keeps Arrow types that Parquet's own schema cannot express, such as LargeUtf8 as
        // distinct from Utf8, so that a reader can restore them.
        arrow_props.store_schema();
        auto writer = parquet::arrow::FileWriter::Open(*batch.schema(), arrow::default_memory_pool(),
                                                       std::move(sink).ValueUnsafe(), props.build(),
                                                       arrow_props.build());
        if (!writer.ok()) return WriteFailure{stage, status_text(writer.status())};
        std::unique_ptr<parquet::arrow::FileWriter> w = std::move(writer).ValueUnsafe();

        stage = WriteStage::Write;
        // Rows are split into groups of at most max_row_group_length, so 450,000 rows at the
        // default of 200,000 need at least three.
        arrow::Status st = w->WriteRecordBatch(batch);
        if (!st.ok()) return WriteFailure{stage, status_text(st)};

        stage = WriteStage::Close;
        // Closed explicitly so that a failure to write the footer is returned to the caller.
        // Without a footer the file cannot be read as Parquet.
        st = w->Close();
        if (!st.ok()) return WriteFailure{stage, status_text(st)};
        return std::nullopt;
    } catch (const std::exception& e) {
        return WriteFailure{stage, exception_text(e)};
    }
}

}  // namespace zb::pq
