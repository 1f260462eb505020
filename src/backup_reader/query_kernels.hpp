// Kernel of `query_backup_fast`: typed columns of the records that pass the filters. Python-free.
#pragma once

#include <string>
#include <vector>

#include "backup_reader/reader.hpp"

namespace zb::backup {

// Typed columns; codes as fixed-width UCS4 text of `code_width` code points per row.
struct Columns {
    // Row k owns element k of dates and timestamps, code_width elements of codes from k *
    // code_width, and nf factors from k * nf. Short codes are padded with zeros.
    std::size_t rows = 0;
    std::size_t nf = 0;
    std::vector<int64_t> dates;
    std::vector<uint32_t> codes;
    std::size_t code_width = 0;
    std::vector<int64_t> timestamps;
    std::vector<double> factors;  // rows * nf
};

// kind tells which member is filled: cols for Rows, legacy for Legacy, neither for Empty.
struct FastResult {
    enum class Kind { Rows, Empty, Legacy } kind = Kind::Empty;
    Columns cols;
    LegacyItems legacy;
};

// Uses the same lossy decoder as the copying pass, so the counted width matches what is later
// written, even for malformed text.
inline std::size_t count_code_points(const uint8_t* s, std::size_t n) {
    std::size_t k = 0;
    utf8_decode_lossy(s, n, [&k](uint32_t) { ++k; });
    return k;
}

inline Result<FastResult> query_fast(const std::string& path, const Filters& f) {
    FastResult out;
    MappedFile mf;
    int err = 0;
    switch (mf.open(path, err)) {
        case OpenStage::Missing: return file_not_found("Backup file not found");
        case OpenStage::Open: return os_error("Failed to open backup file: " + err_text(err));
        case OpenStage::Metadata: return os_error("Failed to get file metadata: " + err_text(err));
        case OpenStage::Map: return os_error("Failed to memory map file: " + err_text(err));
        case OpenStage::None: break;
    }
    // The size test comes first, so a file shorter than the header is not inspected for its magic.
    // The mapping is closed before the legacy reader opens the path again.
    if (mf.size() < kHeaderSize || !mf.has_magic()) {
        mf.close();
        out.kind = FastResult::Kind::Legacy;
        ZB_TRY(out.legacy, read_legacy_items(path, f, "Failed to open backup file: ", "Failed to read backup file: "));
        return out;
    }
    Header h = mf.header();
    if (h.count == 0) return out;
    const uint64_t nf = h.factor_count;
    const uint64_t rs = kRecordBase + 8 * nf;
    // Record addresses are computed from rs, so a header that disagrees must be refused before any
    // record is read.
    if (h.record_size != rs)
        return value_error("Record size mismatch: header says " + std::to_string(h.record_size) + ", calculated " +
                           std::to_string(rs) + ". File may be corrupt.");
    uint64_t need = 0;
    if (!required_size(h.count, rs, need) || mf.size() < need) return value_error("Backup file appears to be truncated");
    const uint8_t* base = mf.data() + kHeaderSize;
    const uint64_t count = h.count;
    uint64_t threads = static_cast<uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    // About eight chunks per thread, but at least 1024 records in each. A million records on 8
    // threads give 15625.
    uint64_t chunk = std::max<uint64_t>(1024, count / (threads * 8));

    std::vector<uint64_t> idx;
    // Without filters idx stays empty and record k is simply the k-th in the file, which is why
    // rec tests f.any() again.
    if (f.any())
        idx = kept_indices(
            count, chunk, f, [&](uint64_t i) { return rd_i64(base + i * rs); },
            [&](uint64_t i) { return stored_code_text(base + i * rs + 32, rd_u32(base + i * rs + 28)); });
    const uint64_t rows = f.any() ? idx.size() : count;
    auto rec = [&](uint64_t k) { return base + (f.any() ? idx[static_cast<std::size_t>(k)] : k) * rs; };
    // The stored length is capped at the size of the code field, so a bad length cannot run into
    // the following fields.
    auto code_n = [](const uint8_t* r) { return std::min<std::size_t>(rd_u32(r + 28), kCodeBytes); };

    // Pass 1: the widest code text, in code points.
    uint64_t nchunks = rows == 0 ? 0 : (rows + chunk - 1) / chunk;
    // One slot per chunk, so chunks running at the same time do not write to the same element.
    std::vector<std::size_t> widths(static_cast<std::size_t>(nchunks), 0);
    for_chunks(rows, chunk, [&](uint64_t c, uint64_t b, uint64_t e) {
        std::size_t w = 0;
        for (uint64_t k = b; k < e; ++k) {
            const uint8_t* r = rec(k);
            w = std::max(w, count_code_points(r + 32, code_n(r)));
        }
        widths[static_cast<std::size_t>(c)] = w;
    });
    // Starts at 1, so the text width is never zero, even with no rows or only empty codes.
    std::size_t width = 1;
    for (auto w : widths) width = std::max(width, w);

    Columns& cols = out.cols;
    cols.rows = static_cast<std::size_t>(rows);
    cols.nf = static_cast<std::size_t>(nf);
    cols.code_width = width;
    // Bytes per row: 16 for the two integer columns, 4 per code point and 8 per factor. Checked
    // before the first resize.
    if (!fits_in_memory(rows, 16 + 4 * width + 8 * nf)) return memory_error("结果过大，无法分配内存");
    cols.dates.resize(cols.rows);
    cols.timestamps.resize(cols.rows);
    cols.codes.assign(cols.rows * width, 0);
    cols.factors.resize(cols.rows * cols.nf);
    // Pass 2: every field straight into its column.
    for_chunks(rows, chunk, [&](uint64_t, uint64_t b, uint64_t e) {
        for (uint64_t k = b; k < e; ++k) {
            const uint8_t* r = rec(k);
            cols.dates[k] = rd_i64(r);
            cols.timestamps[k] = rd_i64(r + 16);
            // Each row writes within its own slice, whose width came from the first pass.
            uint32_t* dst = cols.codes.data() + k * width;
            utf8_decode_lossy(r + 32, code_n(r), [&dst](uint32_t cp) { *dst++ = cp; });
            if (nf) std::memcpy(cols.factors.data() + k * nf, r + 64, static_cast<std::size_t>(8 * nf));
        }
    });
    // Filters that keep no record also end here, with zero rows. Empty is returned for a header
    // count of zero.
    out.kind = FastResult::Kind::Rows;
    return out;
}

}  // namespace zb::backup
