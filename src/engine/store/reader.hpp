// Readers of the backup file in its three forms: the record form (version 2), the older fixed
// form (2116-byte records) and the legacy chunked form. Python-free; the Python-facing builders
// of the results live in reader_py.hpp.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "engine/store/format.hpp"
#include "core/error.hpp"
#include "core/views.hpp"
#include "core/thread_pool.hpp"
#include "core/stop_token.hpp"
#include "core/stoppable_copy.hpp"

namespace zb::backup {

// The reader's error for a record-form file whose header counts no record.
inline constexpr const char* kNoRecordsText = "No records found in backup file";

// ---- filters and the completed-key set ------------------------------------------------------
inline std::size_t process_seed() {
    static const std::size_t seed = [] {
        std::random_device rd;
        return (static_cast<std::size_t>(rd()) << 32) ^ rd();
    }();
    return seed;
}

struct SeededIntHash {
    std::size_t operator()(int64_t v) const noexcept {
        uint64_t x = static_cast<uint64_t>(v) ^ process_seed();
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        return static_cast<std::size_t>(x);
    }
};
struct SeededStrHash {
    using is_transparent = void;  // a record's stored bytes are looked up without a copy
    std::size_t operator()(std::string_view s) const noexcept {
        return std::hash<std::string_view>{}(s) ^ process_seed();
    }
};
struct KeyHash {
    std::size_t operator()(const std::pair<int64_t, std::string>& k) const noexcept {
        std::size_t a = SeededIntHash{}(k.first), b = std::hash<std::string>{}(k.second);
        return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

using DateFilterSet = std::unordered_set<int64_t, SeededIntHash>;
using CodeFilterSet = std::unordered_set<std::string, SeededStrHash, std::equal_to<>>;
using CompletedKeySet = std::unordered_set<std::pair<int64_t, std::string>, KeyHash>;

// Bytes of the stored code text of a record, capped at the code field.
inline std::size_t stored_code_bytes(const uint8_t* rec) {
    return std::min<std::size_t>(rd_u32(rec + 28), kCodeBytes);
}

// The stored code bytes of a record (min(code length, 32) bytes at 32), as they stand.
inline std::string_view stored_code_view(const uint8_t* rec) {
    return std::string_view(reinterpret_cast<const char*>(rec + 32), stored_code_bytes(rec));
}

struct Filters {
    std::optional<DateFilterSet> dates;
    std::optional<CodeFilterSet> codes;
    // What the records keep of the codes longer than a record's code field: their first 32 bytes
    // (see add_cut_codes).
    CodeFilterSet cut_codes;
    bool any() const noexcept { return dates.has_value() || codes.has_value(); }
    bool pass_date(int64_t d) const { return !dates || dates->count(d) != 0; }
    // A legacy item's full code text.
    bool pass_code(const std::string& c) const { return !codes || codes->count(c) != 0; }
    // A record's stored code bytes (stored_code_view): it passes when they are the bytes the writer
    // keeps of a listed code. Bytes, not the text read back: two codes cut inside different
    // characters read back alike (each broken character as U+FFFD) but are stored apart.
    bool pass_stored_code(std::string_view stored) const {
        return !codes || codes->count(stored) != 0 || (!cut_codes.empty() && cut_codes.count(stored) != 0);
    }
};

// Records, keys or list items handled between two looks at the call's stop token in the key
// scans and the filter builds (some milliseconds of hashing).
inline constexpr std::size_t kKeyBlock = std::size_t{1} << 16;

// The date and code lists of a query, as the caller passed them (None: no filter).
struct FilterLists {
    std::optional<std::vector<int64_t>> dates;
    std::optional<std::vector<std::string>> codes;
};

// Adds `items` to `set` in blocks, the call's stop token looked at between them; false when it
// was set (the set then holds a part of the items).
template <class Set, class T>
inline bool insert_or_stop(Set& set, const std::vector<T>& items) {
    set.reserve(items.size());
    return common::blocks_or_stop(
        items.size(), common::current_stop_token(),
        [&](std::size_t a, std::size_t b) { set.insert(items.begin() + a, items.begin() + b); }, kKeyBlock);
}

// Adds to `f.cut_codes` the first 32 bytes of each code of `codes` longer than a record's code
// field (cut where the writer cuts, also inside a character), so that the record-form readers
// find the records of such codes, which keep only those bytes. Watched as insert_or_stop is;
// false when stopped.
template <class Codes>
inline bool add_cut_codes(Filters& f, const Codes& codes) {
    auto it = codes.begin();
    return common::blocks_or_stop(
        codes.size(), common::current_stop_token(),
        [&](std::size_t a, std::size_t b) {
            for (std::size_t i = a; i < b; ++i, ++it)
                if (it->size() > kCodeBytes) f.cut_codes.insert(it->substr(0, kCodeBytes));
        },
        kKeyBlock);
}

// The filter sets of `lists`, built watched: a list of millions of codes takes seconds to hash.
inline Result<Filters> build_filters(const FilterLists& lists) {
    Filters f;
    if (lists.dates && !insert_or_stop(f.dates.emplace(), *lists.dates)) return common::stopped();
    if (lists.codes && !insert_or_stop(f.codes.emplace(), *lists.codes)) return common::stopped();
    if (lists.codes && !add_cut_codes(f, *lists.codes)) return common::stopped();
    return f;
}

// ---- opening and mapping --------------------------------------------------------------------
enum class OpenStage { None, Missing, Open, Metadata, Map };

// A read-only file, mapped when it is at least 64 bytes long. Owns its descriptor and map.
class MappedFile {
public:
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() { close(); }

    // Runs metadata, open, metadata of the open file and (for `min_map` bytes or more) map, stopping
    // at the first failing stage; `err` is the errno of that stage.
    OpenStage open(const std::string& path, int& err, bool map = true, uint64_t min_map = kHeaderSize) {
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) {
            err = errno;
            return OpenStage::Missing;
        }
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            err = errno;
            return OpenStage::Open;
        }
        // The header is read before the length: a writer stores a record count only once the
        // records it covers are in the file, so a length taken after the count holds them all,
        // also while an append runs. A header still being created is read again.
        for (int attempt = 0;; ++attempt) {
            head_ok_ = read_head();
            if (::fstat(fd_, &st) != 0) {
                err = errno;
                return OpenStage::Metadata;
            }
            if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
                err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
                return OpenStage::Map;
            }
            size_ = static_cast<uint64_t>(st.st_size);
            if (head_ok_ || size_ < kHeaderSize || attempt >= 3) break;
        }
        if (!map || size_ < min_map || size_ == 0) return OpenStage::None;
        void* p = ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_SHARED, fd_, 0);
        if (p == MAP_FAILED) {
            err = errno;
            return OpenStage::Map;
        }
        data_ = static_cast<const uint8_t*>(p);
        if (!head_ok_ && size_ >= kHeaderSize) {
            std::memcpy(head_, data_, kHeaderSize);
            head_ok_ = true;
        }
        return OpenStage::None;
    }
    void close() noexcept {
        if (data_) ::munmap(const_cast<uint8_t*>(data_), static_cast<std::size_t>(size_));
        data_ = nullptr;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const noexcept { return fd_; }
    uint64_t size() const noexcept { return size_; }
    const uint8_t* data() const noexcept { return data_; }
    bool has_magic() const noexcept { return data_ && head_ok_ && std::memcmp(head_, kMagic, 8) == 0; }
    // The first 64 bytes as they were read when the file was opened (the map may hold a newer
    // count than its length covers).
    const uint8_t* head() const noexcept { return head_; }
    Header header() const noexcept { return parse_header(head_); }

private:
    bool read_head() noexcept {
        std::size_t got = 0;
        while (got < kHeaderSize) {
            ssize_t r = ::pread(fd_, head_ + got, kHeaderSize - got, static_cast<off_t>(got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }

    uint8_t head_[kHeaderSize] = {};
    bool head_ok_ = false;
    int fd_ = -1;
    uint64_t size_ = 0;
    const uint8_t* data_ = nullptr;
};

inline std::string err_text(int err) { return std::strerror(err); }

// An OSError of `prefix` and the system's text for `err`; a MemoryError with the same text when
// the system ran out of memory (ENOMEM) for it.
inline PendingPyError io_failure(const std::string& prefix, int err) {
    if (err == ENOMEM) return memory_error(prefix + err_text(err));
    return os_error(prefix + err_text(err));
}

// ---- the legacy chunked form ----------------------------------------------------------------
// Reads the whole file. `open_prefix`/`read_prefix` head the OSError texts.
inline Result<std::vector<uint8_t>> read_whole_file(const std::string& path, const char* open_prefix,
                                                   const char* read_prefix) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error(std::string(open_prefix) + err_text(errno));
    std::vector<uint8_t> data;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
    uint8_t buf[1 << 16];
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t reads = 0;; ++reads) {
        // every 256 reads (16 MiB) a look at the call's stop token
        if ((reads & 255) == 255 && stop.stop_requested()) {
            ::close(fd);
            return common::stopped();
        }
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return os_error(std::string(read_prefix) + err_text(e));
        }
        if (r == 0) break;
        data.insert(data.end(), buf, buf + r);
    }
    ::close(fd);
    return data;
}

// Chunk walk then tail scan; calls take(item) for every item in file order. The call's stop token
// is looked at between chunks and every 2^16 steps of the tail scan; false when it was set.
template <class Take>
inline bool legacy_walk(const uint8_t* p, std::size_t n, Take&& take) {
    const common::StopToken stop = common::current_stop_token();
    std::size_t pos = 0;
    std::vector<TaskResult> items;
    std::size_t used = 0;
    while (n - pos >= 8) {
        if (stop.stop_requested()) return false;
        uint64_t len = rd_u64(p + pos);
        if (len > n - pos - 8) break;
        if (!decode_task_result_list(p + pos + 8, static_cast<std::size_t>(len), items, used)) break;
        for (auto& t : items) take(std::move(t));
        pos += 8 + static_cast<std::size_t>(len);
    }
    for (std::size_t step = 0; pos < n; ++step) {
        if ((step & 0xFFFF) == 0 && stop.stop_requested()) return false;
        if (decode_task_result_list(p + pos, n - pos, items, used)) {
            for (auto& t : items) take(std::move(t));
            pos += used;
        } else {
            pos += std::min<std::size_t>(64, n - pos);
        }
    }
    return true;
}

// Every (date, full code) key of a legacy file, or the I/O error.
inline Result<CompletedKeySet> read_legacy_completed_keys(const std::string& path) {
    auto data = read_whole_file(path, "", "");
    if (!data.ok()) return std::move(data.error());
    CompletedKeySet keys;
    if (!legacy_walk(data->data(), data->size(), [&keys](TaskResult&& t) { keys.emplace(t.date, std::move(t.code)); }))
        return common::stopped();
    return keys;
}

// Items of a legacy file that pass the filters (codes compared by their full text).
struct LegacyItems {
    bool file_empty = false;
    std::vector<TaskResult> items;
};
inline Result<LegacyItems> read_legacy_items(const std::string& path, const Filters& f, const char* open_prefix,
                                            const char* read_prefix) {
    ZB_TRY(auto data, read_whole_file(path, open_prefix, read_prefix));
    LegacyItems out;
    out.file_empty = data.empty();
    if (!legacy_walk(data.data(), data.size(), [&](TaskResult&& t) {
            if (f.pass_date(t.date) && f.pass_code(t.code)) out.items.push_back(std::move(t));
        }))
        return common::stopped();
    return out;
}

// ---- the completed-key set ------------------------------------------------------------------
// What `open_keyed_records` found at a path.
enum class KeyedForm { Missing, Legacy, Records };

// Maps the file at `path` for a walk over its records' keys: for a record-form or fixed-form
// file, its header and record size, checked against the file's length.
inline Result<KeyedForm> open_keyed_records(const std::string& path, MappedFile& mf, Header& h, uint64_t& rs) {
    int err = 0;
    switch (mf.open(path, err)) {
        case OpenStage::Missing: return KeyedForm::Missing;
        case OpenStage::Open:
        case OpenStage::Metadata:
        case OpenStage::Map: return os_error(err_text(err));
        case OpenStage::None: break;
    }
    if (mf.size() < kHeaderSize || !mf.has_magic()) return KeyedForm::Legacy;
    h = mf.header();
    rs = h.version == 2 ? kRecordBase + 8 * uint64_t(h.factor_count) : kFixedRecordSize;
    uint64_t need = 0;
    if (!required_size(h.count, rs, need) || mf.size() < need) return value_error("Backup file appears to be truncated");
    return KeyedForm::Records;
}

// The (date, stored code text) pairs of a backup file; a missing file gives the empty set. A
// legacy file gives every key, whatever `dates` holds.
inline Result<CompletedKeySet> read_completed_keys(const std::string& path,
                                                  const std::optional<DateFilterSet>& dates = std::nullopt) {
    MappedFile mf;
    Header h;
    uint64_t rs = 0;
    auto form = open_keyed_records(path, mf, h, rs);
    if (!form.ok()) return form.error();
    if (form.value() == KeyedForm::Missing) return CompletedKeySet{};
    if (form.value() == KeyedForm::Legacy) {
        mf.close();
        return read_legacy_completed_keys(path);
    }
    CompletedKeySet keys;
    keys.reserve(static_cast<std::size_t>(h.count));
    const uint8_t* base = mf.data() + kHeaderSize;
    if (!common::blocks_or_stop(
            static_cast<std::size_t>(h.count), common::current_stop_token(),
            [&](std::size_t a, std::size_t b) {
                for (std::size_t i = a; i < b; ++i) {
                    const uint8_t* r = base + i * rs;
                    int64_t date = rd_i64(r);
                    if (dates && dates->count(date) == 0) continue;
                    keys.emplace(date, stored_code_text(r + 32, rd_u32(r + 28)));
                }
            },
            kKeyBlock))
        return common::stopped();
    return keys;
}

// The dates of the records of a backup file (those in `dates` when given), each once; a missing
// file gives the empty set. A legacy file gives the dates of all its keys, whatever `dates` holds.
// The same dates as those of read_completed_keys, without building the (date, code) pairs.
inline Result<std::unordered_set<int64_t>> read_completed_dates(
    const std::string& path, const std::optional<DateFilterSet>& dates = std::nullopt) {
    MappedFile mf;
    Header h;
    uint64_t rs = 0;
    auto form = open_keyed_records(path, mf, h, rs);
    if (!form.ok()) return form.error();
    std::unordered_set<int64_t> out;
    if (form.value() == KeyedForm::Missing) return out;
    if (form.value() == KeyedForm::Legacy) {
        mf.close();
        ZB_TRY(CompletedKeySet keys, read_legacy_completed_keys(path));
        for (const auto& k : keys) out.insert(k.first);
        return out;
    }
    const uint8_t* base = mf.data() + kHeaderSize;
    // Records of one date mostly come in runs: a date like the last one is not looked up again.
    bool have_last = false;
    int64_t last = 0;
    if (!common::blocks_or_stop(
            static_cast<std::size_t>(h.count), common::current_stop_token(),
            [&](std::size_t a, std::size_t b) {
                for (std::size_t i = a; i < b; ++i) {
                    int64_t date = rd_i64(base + i * rs);
                    if (have_last && date == last) continue;
                    have_last = true;
                    last = date;
                    if (dates && dates->count(date) == 0) continue;
                    out.insert(date);
                }
            },
            kKeyBlock))
        return common::stopped();
    return out;
}

// The whole-code hashes and the code bytes stored under each of `wanted` (date, stored code
// text) keys, each once, for the record and fixed forms (a legacy file keeps whole codes, so it
// yields none). A key without a record is absent from the result.
struct StoredCodes {
    std::vector<uint64_t> hashes;
    std::vector<std::string> bytes;  // min(code length, 32) bytes as they stand
};
using StoredHashes = std::unordered_map<std::pair<int64_t, std::string>, StoredCodes, KeyHash>;
inline Result<StoredHashes> read_stored_code_hashes(const std::string& path, const CompletedKeySet& wanted) {
    StoredHashes out;
    if (wanted.empty()) return out;
    MappedFile mf;
    Header h;
    uint64_t rs = 0;
    auto form = open_keyed_records(path, mf, h, rs);
    if (!form.ok()) return form.error();
    if (form.value() != KeyedForm::Records) return out;
    const uint8_t* base = mf.data() + kHeaderSize;
    if (!common::blocks_or_stop(
            static_cast<std::size_t>(h.count), common::current_stop_token(),
            [&](std::size_t a, std::size_t b) {
                for (std::size_t i = a; i < b; ++i) {
                    const uint8_t* r = base + i * rs;
                    // Only a code cut at the record's 32 bytes can stand for another one.
                    if (rd_u32(r + 28) < kCodeBytes) continue;
                    std::pair<int64_t, std::string> key{rd_i64(r), stored_code_text(r + 32, rd_u32(r + 28))};
                    if (!wanted.count(key)) continue;
                    auto& v = out[std::move(key)];
                    const uint64_t hash = rd_u64(r + 8);
                    if (std::find(v.hashes.begin(), v.hashes.end(), hash) == v.hashes.end()) v.hashes.push_back(hash);
                    const std::string_view bytes = stored_code_view(r);
                    if (std::find(v.bytes.begin(), v.bytes.end(), bytes) == v.bytes.end()) v.bytes.emplace_back(bytes);
                }
            },
            kKeyBlock))
        return common::stopped();
    return out;
}

// ---- parallel helpers -----------------------------------------------------------------------
// Runs f() in the pool the caller runs in: the process-wide default pool for an ordinary thread.
template <class F>
inline decltype(auto) in_current_pool(F&& f) {
    if (common::detail::current_pool_slot() != 0) return std::forward<F>(f)();
    return common::default_pool().run(std::forward<F>(f));
}

inline uint64_t current_threads() { return static_cast<uint64_t>(std::max<std::size_t>(1, common::current_pool_size())); }

// Runs body(chunk_index, begin, end) over [0, n) cut into chunks of `chunk` indices, in the
// current pool. Once the call's stop token is set the chunks not yet begun are skipped (the
// caller drops its result then).
template <class Body>
inline void for_chunks(uint64_t n, uint64_t chunk, Body&& body) {
    if (n == 0) return;
    const common::StopToken stop = common::current_stop_token();
    uint64_t nchunks = (n + chunk - 1) / chunk;
    if (!common::scheduler_usable()) {
        for (uint64_t c = 0; c != nchunks && !stop.stop_requested(); ++c)
            body(c, c * chunk, std::min(n, c * chunk + chunk));
        return;
    }
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, nchunks, 1), [&](const tbb::blocked_range<uint64_t>& r) {
        for (uint64_t c = r.begin(); c != r.end(); ++c) {
            if (stop.stop_requested()) return;
            uint64_t b = c * chunk, e = std::min(n, b + chunk);
            body(c, b, e);
        }
    });
}

// Records copied between two polls of the call's stop token inside one chunk.
inline constexpr uint64_t kCopyBlock = 4096;

// Sizes `v` to n zeroed elements, a block at a time, polling `stop` between blocks (a large
// result is megabytes of fresh pages). False when stopped: v is then shorter than n.
template <class T>
inline bool zeroed_in_blocks(std::vector<T>& v, std::size_t n, const common::StopToken& stop) {
    constexpr std::size_t kBlock = std::size_t{1} << 20;
    v.clear();
    v.reserve(n);
    while (v.size() < n) {
        if (stop.stop_requested()) return false;
        v.resize(std::min(n, v.size() + kBlock));
    }
    return true;
}

// Runs rows(b, e) over [begin, end) in blocks of kCopyBlock, polling `stop` between blocks.
template <class Rows>
inline void for_copy_blocks(const common::StopToken& stop, uint64_t begin, uint64_t end, Rows&& rows) {
    for (uint64_t b = begin; b < end; b += kCopyBlock) {
        if (stop.stop_requested()) return;
        rows(b, std::min(end, b + kCopyBlock));
    }
}

// Records that pass the filters, in file order. `date_of(i)` and `code_of(i)` read record i.
template <class DateOf, class CodeOf>
inline std::vector<uint64_t> kept_indices(uint64_t count, uint64_t chunk, const Filters& f, DateOf&& date_of,
                                          CodeOf&& code_of) {
    uint64_t nchunks = count == 0 ? 0 : (count + chunk - 1) / chunk;
    std::vector<std::vector<uint64_t>> parts(static_cast<std::size_t>(nchunks));
    const common::StopToken stop = common::current_stop_token();
    for_chunks(count, chunk, [&](uint64_t c, uint64_t cb, uint64_t ce) {
        auto& out = parts[static_cast<std::size_t>(c)];
        // a lookup in a set of millions of codes misses the cache: the token is looked at within
        // the chunk too
        for_copy_blocks(stop, cb, ce, [&](uint64_t b, uint64_t e) {
            for (uint64_t i = b; i < e; ++i) {
                if (!f.pass_date(date_of(i))) continue;
                if (f.codes && !f.pass_stored_code(code_of(i))) continue;
                out.push_back(i);
            }
        });
    });
    std::size_t total = 0;
    for (auto& p : parts) total += p.size();
    std::vector<uint64_t> idx;
    idx.reserve(total);
    for (auto& p : parts) idx.insert(idx.end(), p.begin(), p.end());
    return idx;
}

// The same over records in the record layout (date at 0, code length at 28, code at 32);
// `rec(i)` is record i. Codes are compared by their stored bytes (Filters::pass_stored_code).
template <class Rec>
inline std::vector<uint64_t> kept_records(uint64_t count, uint64_t chunk, const Filters& f, Rec&& rec) {
    return kept_indices(
        count, chunk, f, [&](uint64_t i) { return rd_i64(rec(i)); },
        [&](uint64_t i) { return stored_code_view(rec(i)); });
}

// The widest stored code text of `rows` records, in code points, and at least 1; `rec(k)` is
// the k-th record. Counted chunk by chunk in the current pool.
template <class Rec>
inline std::size_t widest_code(uint64_t rows, uint64_t chunk, Rec&& rec) {
    uint64_t nchunks = rows == 0 ? 0 : (rows + chunk - 1) / chunk;
    std::vector<std::size_t> widths(static_cast<std::size_t>(nchunks), 0);
    for_chunks(rows, chunk, [&](uint64_t c, uint64_t b, uint64_t e) {
        std::size_t w = 0;
        for (uint64_t k = b; k < e; ++k) {
            const uint8_t* r = rec(k);
            w = std::max(w, count_code_points(r + 32, stored_code_bytes(r)));
        }
        widths[static_cast<std::size_t>(c)] = w;
    });
    std::size_t width = 1;
    for (auto w : widths) width = std::max(width, w);
    return width;
}

// False when `n` elements of `size` bytes could never be held (more than the physical memory).
inline bool fits_in_memory(uint64_t n, uint64_t size) {
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(n, size, &bytes)) return false;
    long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return true;
    return bytes / static_cast<uint64_t>(page) <= static_cast<uint64_t>(pages);
}

// ---- opening for the row readers ------------------------------------------------------------
// The form `open_record_file` found: a mapped file with the record header, a legacy (or too
// short) file, already closed again, or no file.
enum class RecordFile { Mapped, Legacy, Missing };

// Opens and maps `path` for the row readers, with their OSError texts.
inline Result<RecordFile> open_record_file(const std::string& path, MappedFile& mf) {
    int err = 0;
    switch (mf.open(path, err)) {
        case OpenStage::Missing: return RecordFile::Missing;
        case OpenStage::Open: return io_failure("Failed to open backup file: ", err);
        case OpenStage::Metadata: return io_failure("Failed to get file metadata: ", err);
        case OpenStage::Map: return io_failure("Failed to memory map file: ", err);
        case OpenStage::None: break;
    }
    if (mf.size() < kHeaderSize || !mf.has_magic()) {
        mf.close();
        return RecordFile::Legacy;
    }
    return RecordFile::Mapped;
}

// The legacy items of `path` for the row readers, with their OSError texts.
inline Result<LegacyItems> row_reader_legacy_items(const std::string& path, const Filters& f) {
    return read_legacy_items(path, f, "Failed to open backup file: ", "Failed to read backup file: ");
}

// ---- the full read-back ---------------------------------------------------------------------
// The rows of `read_backup_as_array`: date, code as a number, timestamp, nf factors.
struct ReadBack {
    enum class Kind { Missing, Rows, Legacy } kind = Kind::Missing;
    Matrix<double> rows;   // Kind::Rows: (rows, nf + 3)
    LegacyItems legacy;    // Kind::Legacy: the items for the legacy dict
};

inline double code_number(const uint8_t* rec, bool fixed) {
    std::string text = stored_code_text(rec + 32, rd_u32(rec + 28));
    double v;
    if (parse_code_number(text, v)) return v;
    return fixed ? static_cast<double>(rd_u64(rec + 8)) : std::nan("");
}

inline Result<ReadBack> read_backup_rows_here(const std::string& path, const Filters& f) {
    ReadBack out;
    MappedFile mf;
    ZB_TRY(const RecordFile form, open_record_file(path, mf));
    if (form == RecordFile::Missing) return out;
    if (form == RecordFile::Legacy) {
        out.kind = ReadBack::Kind::Legacy;
        ZB_TRY(out.legacy, row_reader_legacy_items(path, f));
        return out;
    }
    Header h = mf.header();
    if (h.count == 0) return value_error(kNoRecordsText);
    const bool fixed = h.version != 2;
    const uint64_t nf = h.factor_count;
    const uint64_t rs = fixed ? kFixedRecordSize : kRecordBase + 8 * nf;
    uint64_t need = 0;
    if (!required_size(h.count, rs, need) || mf.size() < need) return value_error("Backup file appears to be truncated");
    const uint8_t* base = mf.data() + kHeaderSize;
    const uint64_t count = h.count;
    uint64_t chunk = std::max<uint64_t>(64, count / current_threads());

    const common::StopToken stop = common::current_stop_token();
    std::vector<uint64_t> idx;
    if (f.any()) idx = kept_records(count, chunk, f, [&](uint64_t i) { return base + i * rs; });
    if (stop.stop_requested()) return common::stopped();
    const uint64_t rows = f.any() ? idx.size() : count;
    const uint64_t width = nf + 3;
    uint64_t cells = 0;
    if (__builtin_mul_overflow(rows, width, &cells) || !fits_in_memory(cells, 8))
        return memory_error("结果过大，无法分配内存");
    out.kind = ReadBack::Kind::Rows;
    out.rows.rows = static_cast<std::size_t>(rows);
    out.rows.cols = static_cast<std::size_t>(width);
    if (!zeroed_in_blocks(out.rows.data, static_cast<std::size_t>(cells), stop)) return common::stopped();
    double* dst = out.rows.data.data();
    const uint64_t slots_cap = std::min<uint64_t>(kFixedSlots, nf);
    for_chunks(rows, chunk, [&](uint64_t, uint64_t cb, uint64_t ce) {
        for_copy_blocks(stop, cb, ce, [&](uint64_t b, uint64_t e) {
            for (uint64_t k = b; k < e; ++k) {
                uint64_t i = f.any() ? idx[static_cast<std::size_t>(k)] : k;
                const uint8_t* r = base + i * rs;
                double* row = dst + k * width;
                row[0] = static_cast<double>(rd_i64(r));
                row[1] = code_number(r, fixed);
                row[2] = static_cast<double>(rd_i64(r + 16));
                if (!fixed) {
                    std::memcpy(row + 3, r + 64, static_cast<std::size_t>(8 * nf));
                } else {
                    uint64_t slots = std::min<uint64_t>(rd_u32(r + 24), slots_cap);
                    std::memcpy(row + 3, r + 64, static_cast<std::size_t>(8 * slots));
                    for (uint64_t c = slots; c < nf; ++c) row[3 + c] = std::nan("");
                }
            }
        });
    });
    if (stop.stop_requested()) return common::stopped();
    return out;
}

// The full read-back in the caller's pool (the default pool for an ordinary thread).
inline Result<ReadBack> read_backup_rows(const std::string& path, const Filters& f) {
    return in_current_pool([&] { return read_backup_rows_here(path, f); });
}

}  // namespace zb::backup
