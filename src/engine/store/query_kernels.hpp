// Kernel of `query_backup_fast`: typed columns of the records that pass the filters. Python-free.
#pragma once

#include <string>
#include <vector>

#include "engine/store/reader.hpp"

namespace zb::backup {

// Typed columns; codes as fixed-width UCS4 text of `code_width` code points per row.
struct Columns {
    std::size_t rows = 0;
    std::size_t nf = 0;
    std::vector<int64_t> dates;
    // Row k starts at k * code_width: with width 6, row 2 begins at element 12. Shorter codes keep
    // trailing zeros.
    std::vector<uint32_t> codes;
    std::size_t code_width = 0;
    std::vector<int64_t> timestamps;
    std::vector<double> factors;  // rows * nf
};

struct FastResult {
    // Tells which member is filled: `cols` for Rows, `legacy` for Legacy, neither for Empty.
    enum class Kind { Rows, Empty, Legacy } kind = Kind::Empty;
    Columns cols;
    LegacyItems legacy;
};

// Filters first, then makes two passes over the kept records, because the code column cannot be
// sized before the widest code is known.
inline Result<FastResult> query_fast(const std::string& path, const Filters& f) {
    FastResult out;
    MappedFile mf;
    ZB_TRY(const RecordFile form, open_record_file(path, mf));
    if (form == RecordFile::Missing) return file_not_found("Backup file not found");
    if (form == RecordFile::Legacy) {
        out.kind = FastResult::Kind::Legacy;
        // The mapping is already closed here; the legacy reader opens the path again and compares
        // full code texts.
        ZB_TRY(out.legacy, row_reader_legacy_items(path, f));
        return out;
    }
    Header h = mf.header();
    if (h.count == 0) return out;
    const uint64_t nf = h.factor_count;
    const uint64_t rs = kRecordBase + 8 * nf;
    // Every record address below is a multiple of `rs`, so a header with another record size is
    // refused.
    if (h.record_size != rs)
        return value_error("Record size mismatch: header says " + std::to_string(h.record_size) + ", calculated " +
                           std::to_string(rs) + ". File may be corrupt.");
    uint64_t need = 0;
    // Must precede any record access, since rec() does no bounds check of its own.
    if (!required_size(h.count, rs, need) || mf.size() < need) return value_error("Backup file appears to be truncated");
    const uint8_t* base = mf.data() + kHeaderSize;
    const uint64_t count = h.count;
    // About eight chunks per thread, but at least 1024 records each: 1,000,000 records on 4
    // threads give 31250, while 10,000 would give 312 and are raised to 1024.
    uint64_t chunk = std::max<uint64_t>(1024, count / (current_threads() * 8));

    std::vector<uint64_t> idx;
    const common::StopToken stop = common::current_stop_token();
    if (f.any()) idx = kept_records(count, chunk, f, [&](uint64_t i) { return base + i * rs; });
    // A stop skips chunks, so `idx` may lack records and must not be used.
    if (stop.stop_requested()) return common::stopped();
    const uint64_t rows = f.any() ? idx.size() : count;
    // Maps output row to record: with `idx` {5, 9}, row 1 reads record 9.
    auto rec = [&](uint64_t k) { return base + (f.any() ? idx[static_cast<std::size_t>(k)] : k) * rs; };

    // Pass 1: the widest code text, in code points.
    const std::size_t width = widest_code(rows, chunk, rec);
    if (stop.stop_requested()) return common::stopped();

    Columns& cols = out.cols;
    cols.rows = static_cast<std::size_t>(rows);
    cols.nf = static_cast<std::size_t>(nf);
    cols.code_width = width;
    // Bytes per row: two int64 fields, 4 per code point, 8 per factor. Width 6 with 3 factors
    // makes 16 + 24 + 24 = 64.
    if (!fits_in_memory(rows, 16 + 4 * width + 8 * nf)) return memory_error("结果过大，无法分配内存");
    // Columns get their full size first, as the chunks then write by index in parallel.
    if (!zeroed_in_blocks(cols.dates, cols.rows, stop) || !zeroed_in_blocks(cols.timestamps, cols.rows, stop) ||
        !zeroed_in_blocks(cols.codes, cols.rows * width, stop) ||
        !zeroed_in_blocks(cols.factors, cols.rows * cols.nf, stop))
        return common::stopped();
    // Pass 2: every field straight into its column.
    for_chunks(rows, chunk, [&](uint64_t, uint64_t cb, uint64_t ce) {
        for_copy_blocks(stop, cb, ce, [&](uint64_t b, uint64_t e) {
            // Chunks cover disjoint ranges of k, so no two threads write the same row and no lock
            // is needed.
            for (uint64_t k = b; k < e; ++k) {
                const uint8_t* r = rec(k);
                cols.dates[k] = rd_i64(r);
                cols.timestamps[k] = rd_i64(r + 16);
                uint32_t* dst = cols.codes.data() + k * width;
                // Decodes the same bytes pass 1 counted; the two must agree on code points, or a
                // row would spill into the next.
                utf8_decode_lossy(r + 32, stored_code_bytes(r), [&dst](uint32_t cp) { *dst++ = cp; });
                if (nf) std::memcpy(cols.factors.data() + k * nf, r + 64, static_cast<std::size_t>(8 * nf));
            }
        });
    });
    if (stop.stop_requested()) return common::stopped();
    out.kind = FastResult::Kind::Rows;
    return out;
}

}  // namespace zb::backup
