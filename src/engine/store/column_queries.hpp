// Column queries of the backup file: one factor column (factor-only, single-column, ultra-fast)
// and an inclusive range of columns. Values are read in place from the mapped records; only the
// wanted values of a kept record are copied. Python-free.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/store/reader.hpp"
#include "core/thread_pool.hpp"

namespace zb::backup {

// ---- open and check -------------------------------------------------------------------------
enum class Checked { Ok, Legacy, Empty };

struct OpenFile {
    MappedFile mf;
    Header h;
    uint64_t rs = 0;
    const uint8_t* rec(uint64_t i) const noexcept { return mf.data() + kHeaderSize + i * rs; }
};

inline std::string out_of_range_text(const char* what, uint64_t index, uint64_t nf) {
    return std::string(what) + std::to_string(index) + " 超出范围，因子列数为 " + std::to_string(nf);
}

// The open-and-check sequence of the column queries. `column_test(nf)` returns an error text
// or an empty string; it runs after the empty-file test.
template <class ColumnTest>
inline Result<Checked> open_and_check(const std::string& path, OpenFile& of, ColumnTest&& column_test) {
    int err = 0;
    switch (of.mf.open(path, err)) {
        case OpenStage::Missing: return file_not_found("备份文件不存在");
        case OpenStage::Open: return os_error("无法打开备份文件: " + err_text(err));
        case OpenStage::Metadata: return os_error("无法获取文件元数据: " + err_text(err));
        case OpenStage::Map: return os_error("无法映射文件到内存: " + err_text(err));
        case OpenStage::None: break;
    }
    if (of.mf.size() < kHeaderSize || !of.mf.has_magic()) {
        of.mf.close();
        return Checked::Legacy;
    }
    of.h = of.mf.header();
    if (of.h.count == 0) return Checked::Empty;
    std::string bad = column_test(uint64_t(of.h.factor_count));
    if (!bad.empty()) return value_error(std::move(bad));
    const uint64_t rs = kRecordBase + 8 * uint64_t(of.h.factor_count);
    if (of.h.record_size != rs)
        return value_error("记录大小不匹配: 文件头显示 " + std::to_string(of.h.record_size) + ", 计算得到 " +
                           std::to_string(rs) + ". 文件可能损坏.");
    uint64_t need = 0;
    if (!required_size(of.h.count, rs, need) || of.mf.size() < need) return value_error("备份文件似乎被截断了");
    of.rs = rs;
    return Checked::Ok;
}

inline auto single_column_test(uint64_t col) {
    return [col](uint64_t nf) { return col < nf ? std::string() : out_of_range_text("列索引 ", col, nf); };
}

// ---- gathered columns -----------------------------------------------------------------------
// Date, code text (fixed-width UCS4) and `width` values per kept record.
struct Gathered {
    std::size_t rows = 0;
    std::vector<int64_t> dates;
    std::vector<uint32_t> codes;
    std::size_t code_width = 1;
    std::size_t width = 0;
    std::vector<double> values;  // rows * width
};

// Gathers the records that pass `f` (all of them without filters), reading columns
// [c0, c0 + width) in place. Runs in the pool the caller runs in, in chunks of `chunk` records.
inline Result<Gathered> gather(const OpenFile& of, const Filters& f, uint64_t c0, uint64_t width, uint64_t chunk,
                               bool with_codes = true) {
    const uint64_t count = of.h.count;
    const common::StopToken stop = common::current_stop_token();
    std::vector<uint64_t> idx;
    if (f.any()) idx = kept_records(count, chunk, f, [&](uint64_t i) { return of.rec(i); });
    if (stop.stop_requested()) return common::stopped();
    const uint64_t rows = f.any() ? idx.size() : count;
    auto rec = [&](uint64_t k) { return of.rec(f.any() ? idx[static_cast<std::size_t>(k)] : k); };
    Gathered g;
    g.rows = static_cast<std::size_t>(rows);
    g.width = static_cast<std::size_t>(width);
    if (with_codes) g.code_width = widest_code(rows, chunk, rec);
    if (stop.stop_requested()) return common::stopped();
    if (!fits_in_memory(rows, 8 + (with_codes ? 4 * g.code_width : 0) + 8 * width))
        return memory_error("结果过大，无法分配内存");
    if (with_codes) {
        g.dates.resize(g.rows);
        g.codes.assign(g.rows * g.code_width, 0);
    }
    g.values.resize(g.rows * g.width);
    for_chunks(rows, chunk, [&](uint64_t, uint64_t cb, uint64_t ce) {
        for_copy_blocks(stop, cb, ce, [&](uint64_t b, uint64_t e) {
            for (uint64_t k = b; k < e; ++k) {
                const uint8_t* r = rec(k);
                if (with_codes) {
                    g.dates[k] = rd_i64(r);
                    uint32_t* dst = g.codes.data() + k * g.code_width;
                    utf8_decode_lossy(r + 32, stored_code_bytes(r), [&dst](uint32_t cp) { *dst++ = cp; });
                }
                std::memcpy(g.values.data() + k * width, r + 64 + 8 * c0, static_cast<std::size_t>(8 * width));
            }
        });
    });
    if (stop.stop_requested()) return common::stopped();
    return g;
}

inline std::size_t capped_pool(std::size_t cap) {
    std::size_t n = common::current_pool_size();
    return n < cap ? n : cap;
}

// `gather` of column `col` in a new pool of at most `cap` threads, in chunks of `chunk` records
// (by default max(1024, records / (8 × threads))).
inline Result<Gathered> gather_column_in_pool(const OpenFile& of, const Filters& f, uint64_t col, std::size_t cap,
                                              std::optional<uint64_t> chunk = std::nullopt,
                                              bool with_codes = true) {
    ZB_TRY(auto pool, common::build_pool(capped_pool(cap)));
    const uint64_t n = chunk ? *chunk : std::max<uint64_t>(1024, of.h.count / (pool.size() * 8));
    std::optional<Result<Gathered>> g;
    pool.run([&] { g.emplace(gather(of, f, col, 1, n, with_codes)); });
    return std::move(*g);
}

// ---- legacy column readers ------------------------------------------------------------------
struct LegacyColumn {
    std::vector<int64_t> dates;
    std::vector<std::string> codes;
    std::vector<double> values;
};

inline Result<LegacyColumn> read_legacy_column(const std::string& path, uint64_t col, const Filters& f) {
    ZB_TRY(LegacyItems li, read_legacy_items(path, f, "无法打开备份文件: ", "无法读取备份文件: "));
    if (li.file_empty) return value_error("备份文件为空");
    if (li.items.empty()) return value_error("备份文件中没有找到有效结果");
    const uint64_t k = li.items.front().facs.size();
    if (col >= k) return value_error(out_of_range_text("列索引 ", col, k));
    LegacyColumn out;
    out.dates.reserve(li.items.size());
    out.codes.reserve(li.items.size());
    out.values.reserve(li.items.size());
    for (auto& t : li.items) {
        out.dates.push_back(t.date);
        out.codes.push_back(std::move(t.code));
        out.values.push_back(col < t.facs.size() ? t.facs[static_cast<std::size_t>(col)] : std::nan(""));
    }
    return out;
}

struct LegacyRange {
    std::vector<int64_t> dates;
    std::vector<std::string> codes;
    std::vector<std::vector<double>> rows;
};

inline Result<LegacyRange> read_legacy_column_range(const std::string& path, uint64_t c0, uint64_t c1,
                                                   const Filters& f) {
    ZB_TRY(LegacyItems li, read_legacy_items(path, f, "无法打开备份文件: ", "无法读取备份文件: "));
    LegacyRange out;
    for (auto& t : li.items) {
        const uint64_t m = t.facs.size();
        if (c0 >= m) continue;
        const uint64_t last = std::min<uint64_t>(c1, m - 1);
        if (last < c0) continue;
        out.dates.push_back(t.date);
        out.codes.push_back(std::move(t.code));
        out.rows.emplace_back(t.facs.begin() + static_cast<std::ptrdiff_t>(c0),
                              t.facs.begin() + static_cast<std::ptrdiff_t>(last + 1));
    }
    return out;
}

// ---- the queries ----------------------------------------------------------------------------
// Factor-only: one value per kept record. Legacy files go to the legacy column reader.
inline Result<std::vector<double>> query_factor_column(const std::string& path, uint64_t col, const Filters& f) {
    OpenFile of;
    ZB_TRY(Checked c, open_and_check(path, of, single_column_test(col)));
    if (c == Checked::Legacy) {
        ZB_TRY(LegacyColumn lc, read_legacy_column(path, col, f));
        return std::move(lc.values);
    }
    if (c == Checked::Empty) return std::vector<double>{};
    ZB_TRY(Gathered g, gather_column_in_pool(of, f, col, 8, std::nullopt, false));
    return std::move(g.values);
}

// Single column with the kind of file it came from.
struct SingleColumn {
    bool legacy = false;
    Gathered g;          // record form
    LegacyColumn lc;     // legacy form
};

inline Result<SingleColumn> query_single_column_filtered(const std::string& path, uint64_t col, const Filters& f) {
    OpenFile of;
    SingleColumn out;
    ZB_TRY(Checked c, open_and_check(path, of, single_column_test(col)));
    if (c == Checked::Legacy) {
        out.legacy = true;
        ZB_TRY(out.lc, read_legacy_column(path, col, f));
        return out;
    }
    if (c == Checked::Empty) return out;
    ZB_TRY(out.g, gather_column_in_pool(of, f, col, 8));
    return out;
}

// Unfiltered single column: on the calling thread, or in a pool of min(N, 16) threads in chunks
// of 10,000 records.
inline Result<SingleColumn> query_single_column(const std::string& path, uint64_t col, bool single_thread) {
    OpenFile of;
    SingleColumn out;
    ZB_TRY(Checked c, open_and_check(path, of, single_column_test(col)));
    if (c == Checked::Legacy) {
        out.legacy = true;
        ZB_TRY(out.lc, read_legacy_column(path, col, Filters{}));
        return out;
    }
    if (c == Checked::Empty) return out;
    if (single_thread) {
        // One chunk of every record: it runs on the calling thread.
        ZB_TRY(out.g, gather(of, Filters{}, col, 1, of.h.count));
        return out;
    }
    ZB_TRY(out.g, gather_column_in_pool(of, Filters{}, col, 16, 10000));
    return out;
}

// Ultra-fast factor-only: a strided gather into the output, pieces of at least 4096 records.
inline Result<std::vector<double>> query_factor_only_ultra_fast(const std::string& path, uint64_t col) {
    OpenFile of;
    ZB_TRY(Checked c, open_and_check(path, of, single_column_test(col)));
    if (c == Checked::Legacy) {
        of.mf.close();
        return query_factor_column(path, col, Filters{});
    }
    if (c == Checked::Empty) return std::vector<double>{};
    ZB_TRY(auto pool, common::build_pool(capped_pool(16)));
    const uint64_t count = of.h.count;
    if (!fits_in_memory(count, 8)) return memory_error("结果过大，无法分配内存");
    std::vector<double> out(static_cast<std::size_t>(count), 0.0);
    const uint64_t chunk = std::max<uint64_t>(4096, (count + pool.size() - 1) / pool.size());
    pool.run([&] {
        for_chunks(count, chunk, [&](uint64_t, uint64_t b, uint64_t e) {
            for (uint64_t i = b; i < e; ++i) out[i] = rd_f64(of.rec(i) + 64 + 8 * col);
        });
    });
    return out;
}

// Column range [c0, c1] of the kept records, in the caller's pool.
struct RangeResult {
    enum class Kind { Rows, Empty, Legacy } kind = Kind::Empty;
    Gathered g;
    LegacyRange legacy;
};

inline Result<RangeResult> query_columns_range(const std::string& path, uint64_t c0, uint64_t c1, const Filters& f) {
    if (c1 < c0) return value_error("column_start must be <= column_end");
    OpenFile of;
    RangeResult out;
    auto test = [c0, c1](uint64_t nf) {
        if (c0 >= nf) return out_of_range_text("起始列索引 ", c0, nf);
        if (c1 >= nf) return out_of_range_text("结束列索引 ", c1, nf);
        return std::string();
    };
    ZB_TRY(Checked c, open_and_check(path, of, test));
    if (c == Checked::Legacy) {
        out.kind = RangeResult::Kind::Legacy;
        ZB_TRY(out.legacy, read_legacy_column_range(path, c0, c1, f));
        return out;
    }
    if (c == Checked::Empty) return out;
    auto r = in_current_pool([&] {
        const uint64_t chunk = std::max<uint64_t>(1024, of.h.count / (current_threads() * 8));
        return gather(of, f, c0, c1 - c0 + 1, chunk);
    });
    if (!r.ok()) return std::move(r.error());
    out.kind = RangeResult::Kind::Rows;
    out.g = std::move(r.value());
    return out;
}

}  // namespace zb::backup
