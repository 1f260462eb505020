// Arrow-facing half of the Parquet layer: building record batches and writing them as Parquet
// files. Include it only from .cpp files that read or write Parquet; everything else uses
// parquet_file.hpp. Python-free; nothing here throws.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <arrow/api.h>
#include <arrow/io/type_fwd.h>

#include "io/parquet/parquet_file.hpp"

namespace zb::pq {

// The reads of an opened file for the Parquet reader: by pread on its descriptor into buffers of
// their own, so that a read that cannot get its memory is an OutOfMemory status (the file's own
// reads end the process when one of their allocations fails). May throw std::bad_alloc.
std::shared_ptr<arrow::io::RandomAccessFile> pread_reads(std::shared_ptr<arrow::io::ReadableFile> file);

// The full text of a failed Arrow status (code name and message), as the layer reports it.
std::string status_text(const arrow::Status& status);

// Column builders. On failure they return null and set `*error` to the Arrow text.
// Float64 array of n values read at v[i * stride]; NaN is written as null.
std::shared_ptr<arrow::Array> float64_array_nan_as_null(const double* v, std::int64_t n, std::ptrdiff_t stride,
                                                        std::string* error);
// Int64 array without nulls.
std::shared_ptr<arrow::Array> int64_array(const std::int64_t* v, std::int64_t n, std::string* error);

// Writer settings. Besides these: compression LZ4 in the Hadoop framing (Parquet codec 5, not
// LZ4_RAW), format version 1.0, the Arrow schema stored under "ARROW:schema", every other
// property at the writer's defaults.
struct WriteOptions {
    std::int64_t write_batch_size = 10000;
    std::int64_t max_row_group_length = 200000;
};

// The step of write_record_batch that failed.
enum class WriteStage { CreateFile, CreateWriter, Write, Close };

struct WriteFailure {
    WriteStage stage;
    std::string text;  // the library's error text
};

// Writes `batch` as a Parquet file at `path`, replacing any file of that name: create the file,
// open the writer with the batch's schema, write the batch, close (footer). Returns the first
// failure; a failure after the file is created leaves the incomplete file in place.
std::optional<WriteFailure> write_record_batch(const std::string& path, const arrow::RecordBatch& batch,
                                               const WriteOptions& options = {});

}  // namespace zb::pq
