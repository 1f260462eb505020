// Test entries for the Parquet layer: read a file through it, and write one through its writer.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "binding/binding.hpp"
#include "io/parquet/parquet_arrow.hpp"
#include "io/parquet/parquet_file.hpp"

using namespace zb::py;

namespace {

// Reads a Parquet file into Python lists, writes one from Python lists, and reports column codecs
// from the file footer. The reader loads all batches into memory and then converts them column by
// column, joining the batches of a column into one list. The writer goes the other way, building
// fields and arrays in step before making a single record batch. Failures of the Parquet layer
// arrive as text and leave as a Python RuntimeError.
const char* type_name(zb::pq::ColumnType t) {
    using zb::pq::ColumnType;
    switch (t) {
        case ColumnType::Int8: return "int8";
        case ColumnType::Int16: return "int16";
        case ColumnType::Int32: return "int32";
        case ColumnType::Int64: return "int64";
        case ColumnType::UInt8: return "uint8";
        case ColumnType::UInt16: return "uint16";
        case ColumnType::UInt32: return "uint32";
        case ColumnType::UInt64: return "uint64";
        case ColumnType::Float32: return "float32";
        case ColumnType::Float64: return "float64";
        case ColumnType::Utf8: return "utf8";
        case ColumnType::LargeUtf8: return "large_utf8";
        // A type named "other" may still have its values read, since pq_read_file tries to widen
        // whatever is neither int32, int64 nor text.
        default: return "other";
    }
}

// Returns nullptr so that callers can set the error and leave in one statement. Python makes its
// own string from the text, so passing a temporary is fine.
PyObject* runtime_error(const std::string& text) {
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    return nullptr;
}

}  // namespace

// -> (file size, rows, schema names, batch row counts, column types of the first batch,
//     per column: list of values (int / float / str) or None for other types)
ZB_FUNCTION(pq_read_file, 2, "Reads a Parquet file through the Parquet layer.", "path", "batch_rows") {
    std::string path;
    int64_t batch_rows = 0;
    if (!call.arg<kind::Str>(0, path) || !call.arg<kind::I64>(1, batch_rows)) return nullptr;
    std::uint64_t size = 0;
    std::string err;
    // These steps depend on each other and must keep this order. The word before the colon in the
    // message tells which one failed.
    if (!zb::pq::file_size(path, &size, &err)) return runtime_error("metadata: " + err);
    zb::pq::ParquetFile file;
    if (!file.open(path, &err)) return runtime_error("open: " + err);
    if (!file.create_reader(&err)) return runtime_error("reader: " + err);
    if (!file.make_batch_reader(batch_rows, &err)) return runtime_error("batch reader: " + err);
    std::vector<zb::pq::RecordBatch> batches;
    if (!file.read_all_batches(&batches, &err)) return runtime_error("read: " + err);

    std::vector<int64_t> counts;
    for (const auto& b : batches) counts.push_back(b.num_rows());
    std::vector<std::string> types;
    Ref columns(PyList_New(0));
    if (!columns) return nullptr;
    // A file that yields no batches has no batches[0] to ask. Types and columns then stay empty,
    // while the schema names still come from the file.
    const int ncol = batches.empty() ? 0 : batches[0].num_columns();
    for (int c = 0; c < ncol; ++c) {
        // The type seen in the first batch decides how the column is read in all of them.
        const auto t = batches[0].column_type(c);
        types.emplace_back(type_name(t));
        Ref values(PyList_New(0));
        if (!values) return nullptr;
        for (const auto& b : batches) {
            const auto n = static_cast<std::size_t>(b.num_rows());
            PyObject* part = nullptr;
            // Only these two integer types become Python ints; narrower and unsigned ones go
            // through the double branch below. The vector is sized beforehand because read_int64
            // writes through a bare pointer.
            if (t == zb::pq::ColumnType::Int64 || t == zb::pq::ColumnType::Int32) {
                std::vector<int64_t> v(n);
                b.read_int64(c, v.data());
                part = list(v);
            } else if (t == zb::pq::ColumnType::Utf8 || t == zb::pq::ColumnType::LargeUtf8) {
                zb::pq::TextColumn tc;
                b.text_column(c, &tc);
                std::vector<std::string> v;
                // Each text is copied into a std::string, so the list does not depend on the
                // batch's buffers.
                for (int64_t i = 0; i < tc.length; ++i) v.emplace_back(tc.at(i));
                part = list(v);
            } else {
                // Filled with -1.0 beforehand, so a slot that the reader leaves unwritten shows up
                // as -1.0 in the result.
                std::vector<double> v(n, -1.0);
                if (b.read_widened_double(c, v.data())) part = list(v);
                else {
                    Py_INCREF(Py_None);
                    part = Py_None;
                }
            }
            if (!part) return nullptr;
            // One batch that cannot be widened turns the whole column into None, and values
            // gathered from earlier batches are dropped.
            if (part == Py_None) {
                Py_DECREF(part);
                // The Ref takes over a reference without adding one, so the Py_INCREF after it
                // supplies the reference that the Ref will later release.
                values = Ref(Py_None);
                Py_INCREF(Py_None);
                break;
            }
            Ref tail(part);
            // Assigning to the empty slice at the end appends the batch: with 4 values present, 2
            // more go in at 4:4 and make 6. The slice call takes its own references, so tail still
            // releases its list.
            const Py_ssize_t len = PyList_GET_SIZE(values.get());
            if (PyList_SetSlice(values.get(), len, len, tail.get()) < 0) return nullptr;
        }
        if (PyList_Append(columns.get(), values.get()) < 0) return nullptr;
    }
    return tuple_steal({to_py(size), to_py(file.num_rows()), list(file.schema_column_names()), list(counts),
                        list(types), columns.release()});
}

// Writes ("date": Int64, then one nullable Float64 column per name; NaN -> null).
ZB_FUNCTION(pq_write_date_columns, 4, "Writes a Parquet file through the Parquet layer's writer.", "path", "dates",
            "names", "columns") {
    std::string path;
    std::vector<int64_t> dates;
    std::vector<std::string> names;
    std::vector<std::vector<double>> cols;
    if (!call.arg<kind::Str>(0, path) || !call.arg<kind::List<kind::I64>>(1, dates) ||
        !call.arg<kind::List<kind::Str>>(2, names) || !call.arg<kind::List<kind::List<kind::Float>>>(3, cols))
        return nullptr;
    if (names.size() != cols.size()) return runtime_error("names and columns differ");
    std::string err;
    // The date field is declared non-nullable and comes first, so its array must be first in
    // arrays too.
    std::vector<std::shared_ptr<arrow::Field>> fields{arrow::field("date", arrow::int64(), false)};
    std::vector<std::shared_ptr<arrow::Array>> arrays{
        zb::pq::int64_array(dates.data(), static_cast<int64_t>(dates.size()), &err)};
    if (!arrays[0]) return runtime_error(err);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Checked before the conversion, which is told dates.size() values and would read past the
        // end of a shorter column.
        if (cols[i].size() != dates.size()) return runtime_error("column length differs");
        fields.push_back(arrow::field(names[i], arrow::float64(), true));
        auto a = zb::pq::float64_array_nan_as_null(cols[i].data(), static_cast<int64_t>(dates.size()), 1, &err);
        if (!a) return runtime_error(err);
        arrays.push_back(std::move(a));
    }
    // Fields and arrays were pushed in pairs, so entry i of the schema describes entry i of the
    // arrays.
    auto batch = arrow::RecordBatch::Make(arrow::schema(fields), static_cast<int64_t>(dates.size()), arrays);
    auto failure = zb::pq::write_record_batch(path, *batch);
    // A true value means failure here, the reverse of the bool results used when reading. The
    // stage is printed as its enum number.
    if (failure) return runtime_error("stage " + std::to_string(static_cast<int>(failure->stage)) + ": " + failure->text);
    return none();
}

#include <arrow/util/compression.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

// Codec names ("lz4_hadoop", ...) of the columns of the first row group, from the file footer.
ZB_FUNCTION(pq_column_codecs, 1, "Codecs of the first row group's columns.", "path") {
    std::string path;
    if (!call.arg<kind::Str>(0, path)) return nullptr;
    // The Parquet library reports a missing or malformed file by throwing, so the exception is
    // turned into the same RuntimeError as elsewhere.
    try {
        auto reader = parquet::ParquetFileReader::OpenFile(path);
        auto meta = reader->metadata();
        std::vector<std::string> out;
        // A file without row groups gives an empty list, since there is no group 0 to ask for.
        if (meta->num_row_groups() > 0) {
            auto rg = meta->RowGroup(0);
            for (int c = 0; c < rg->num_columns(); ++c)
                out.push_back(arrow::util::Codec::GetCodecAsString(rg->ColumnChunk(c)->compression()));
        }
        return list(out);
    } catch (const std::exception& e) {
        return runtime_error(e.what());
    }
}
