// Batch writer of the backup file (record form, version 2). Called by the pools' collector
// threads; touches no Python object. Python-free.
//
// Commit protocol: the records of a batch are written after the last committed record and
// flushed to the disk; only then is the header's record count rewritten and flushed. A crash at
// any point leaves the old count, the earlier records unchanged, and at most some bytes beyond
// the count, which readers ignore and the next append overwrites. Writes go through pwrite, so a
// full disk is an error value, never a fault in a mapped page. An exclusive advisory lock held
// for the call keeps two writers of one file apart: a second writer waits for it (a few seconds
// at most) and then appends after the first.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "engine/store/format.hpp"
#include "core/error.hpp"

namespace zb::backup {

// Fault injection for tests: called after the k-th record of the batch has reached the file
// (records are then written one by one); returning false makes the call fail there as an I/O
// error would.
struct WriteHooks {
    std::function<bool(std::size_t)> after_record;
};

// What one successful append did: results written, and results skipped because they carry
// another number of factors than the file's.
struct AppendStats {
    uint64_t written = 0;
    uint64_t skipped_length = 0;
    uint64_t skipped_factors = 0;  // the number of factors of the first result skipped
};

// How long an append waits for another writer's lock before it gives up.
inline constexpr int kLockWaitMs = 5000;

namespace detail {

inline PendingPyError io_error(int err) { return os_error(std::strerror(err)); }

class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

inline bool pwrite_all(int fd, const uint8_t* p, std::size_t n, uint64_t off, int& err) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
        if (w < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
        off += static_cast<uint64_t>(w);
    }
    return true;
}

inline bool pread_all(int fd, uint8_t* p, std::size_t n, uint64_t off, int& err) {
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
        if (r < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        if (r == 0) {
            err = EIO;
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
        off += static_cast<uint64_t>(r);
    }
    return true;
}

inline bool sync_data(int fd, int& err) {
    while (::fdatasync(fd) != 0) {
        if (errno == EINTR) continue;
        err = errno;
        return false;
    }
    return true;
}

// The folder that holds `path`'s entry.
inline std::string parent_dir(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

inline void sync_parent_dir(const std::string& path) {
    const std::string dir = parent_dir(path);
    int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        (void)::fsync(d);
        ::close(d);
    }
}

inline const char* too_small_text(bool date_only) {
    return date_only ? "File too small: " : "File is too small to contain valid header: ";
}

// The checks an append makes of an existing file before it writes anything, on its first
// `size` bytes (at least 64) read through `fd`. Returns the header, or the refusal.
inline Result<Header> checked_header(int fd, uint64_t size, uint64_t nf, uint64_t rs, const std::string& path) {
    int err = 0;
    uint8_t header[kHeaderSize];
    if (!pread_all(fd, header, kHeaderSize, 0, err)) return io_error(err);
    Header h = parse_header(header);
    if (!h.magic) return value_error("Not a record-form backup file (no ZMBACKUP magic), refusing to append: " + path);
    if (h.version != 2)
        return value_error("Backup file version " + std::to_string(h.version) +
                           " cannot be appended to (only version 2 is written): " + path);
    if (h.factor_count != nf)
        return value_error("Factor count mismatch: file has " + std::to_string(h.factor_count) + ", expected " +
                           std::to_string(nf));
    uint64_t committed_end = 0;
    if (!required_size(h.count, rs, committed_end) || size < committed_end)
        return value_error("Backup file appears to be truncated");
    return h;
}

// Takes the file's exclusive lock, waiting up to kLockWaitMs for another writer to finish.
inline Result<void> lock_for_append(int fd, const std::string& path) {
    for (int waited = 0;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return io_error(errno);
        if (waited >= kLockWaitMs) return os_error("Backup file is being written by another writer: " + path);
        ::usleep(10 * 1000);
        waited += 10;
    }
}

// Opens and locks the file, creating it when missing. The lock is taken on the file the path
// names once it is held: a file replaced or removed meanwhile is opened again.
inline Result<int> open_locked(const std::string& path) {
    for (int attempt = 0;; ++attempt) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return io_error(errno);
        if (auto l = lock_for_append(fd, path); !l.ok()) {
            ::close(fd);
            return l.error();
        }
        struct stat by_fd{}, by_path{};
        if (attempt >= 8 || (::fstat(fd, &by_fd) == 0 && ::stat(path.c_str(), &by_path) == 0 &&
                             by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino))
            return fd;
        ::close(fd);
    }
}

inline Result<void> append_impl(std::span<const TaskResult> batch, const std::string& path, uint64_t nf,
                                bool date_only, const WriteHooks* hooks, AppendStats* stats) {
    if (stats) *stats = AppendStats{};
    if (date_only && batch.empty()) return {};
    uint64_t rs = 0;
    if (!record_size_for(nf, rs))
        return value_error("Factor count too large for a backup record: " + std::to_string(nf));

    auto opened = open_locked(path);
    if (!opened.ok()) return opened.error();
    Fd fd(opened.value());
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return io_error(errno);
    int err = 0;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size == 0) {
        uint8_t header[kHeaderSize];
        write_header(header, 0, static_cast<uint32_t>(rs), static_cast<uint32_t>(nf));
        if (!pwrite_all(fd.get(), header, kHeaderSize, 0, err) || !sync_data(fd.get(), err)) {
            (void)::ftruncate(fd.get(), 0);
            return io_error(err);
        }
        sync_parent_dir(path);
        size = kHeaderSize;
    } else if (size < kHeaderSize) {
        return value_error(std::string(too_small_text(date_only)) + std::to_string(size) + " < 64");
    }
    auto checked = checked_header(fd.get(), size, nf, rs, path);
    if (!checked.ok()) return checked.error();
    const uint64_t count = checked.value().count;
    const uint64_t committed_end = kHeaderSize + count * rs;
    uint64_t final_end = 0;
    if (batch.size() > UINT64_MAX - count || !required_size(count + batch.size(), rs, final_end))
        return value_error("Backup file would exceed the largest size a record count can describe");

    // Records go in pieces of about 4 MiB, straight after the last committed record, each encoded
    // in place in the piece buffer.
    // A record larger than a piece is written from its own values on a little-endian host, with
    // no buffer of its size: a caller short of memory can still store the results it holds.
    constexpr std::size_t kPieceBytes = std::size_t(4) << 20;
    const bool direct = !hooks && rs > kPieceBytes && std::endian::native == std::endian::little;
    const std::size_t per_piece = hooks ? 1 : std::max<std::size_t>(1, kPieceBytes / rs);
    const std::size_t piece_records = std::min<std::size_t>(per_piece, batch.size() ? batch.size() : 1);
    std::unique_ptr<uint8_t[]> buf(direct ? nullptr : new (std::nothrow) uint8_t[piece_records * rs]);
    if (!buf && !direct) return memory_error("写入备份批次时无法分配写缓冲区");
    std::size_t in_piece = 0;
    uint64_t off = committed_end;
    uint64_t written = 0;
    auto fail = [&](PendingPyError e) -> Result<void> {
        // Give back what was reserved past the commit point; the header still holds the old count.
        (void)::ftruncate(fd.get(), static_cast<off_t>(committed_end));
        return e;
    };
    auto flush_piece = [&]() -> bool {
        if (in_piece == 0) return true;
        const std::size_t bytes = in_piece * rs;
        if (!pwrite_all(fd.get(), buf.get(), bytes, off, err)) return false;
        off += bytes;
        in_piece = 0;
        return true;
    };
    uint64_t skipped = 0, skipped_factors = 0;
    for (const TaskResult& t : batch) {
        if (t.facs.size() != nf) {
            if (skipped++ == 0) skipped_factors = t.facs.size();
            std::fprintf(stderr, "WARNING: Record size mismatch: got %zu, expected %llu, skipping\n",
                         kRecordBase + 8 * t.facs.size(), static_cast<unsigned long long>(rs));
            continue;
        }
        if (direct) {
            uint8_t head[64], tail[4];
            encode_task_result_ends(t, head, tail);
            if (!pwrite_all(fd.get(), head, sizeof head, off, err) ||
                !pwrite_all(fd.get(), reinterpret_cast<const uint8_t*>(t.facs.data()), 8 * t.facs.size(), off + 64,
                            err) ||
                !pwrite_all(fd.get(), tail, sizeof tail, off + rs - 4, err))
                return fail(io_error(err));
            off += rs;
            ++written;
            continue;
        }
        encode_task_result_into(t, buf.get() + in_piece * rs);
        ++in_piece;
        ++written;
        if (in_piece >= piece_records) {
            if (!flush_piece()) return fail(io_error(err));
            if (hooks && hooks->after_record && !hooks->after_record(static_cast<std::size_t>(written)))
                return fail(os_error("injected write failure after " + std::to_string(written) + " records"));
        }
    }
    if (!flush_piece()) return fail(io_error(err));

    if (written > 0) {
        // Records reach the disk before the count that covers them.
        if (!sync_data(fd.get(), err)) return fail(io_error(err));
        uint8_t cnt[8];
        wr_u64(cnt, count + written);
        if (!pwrite_all(fd.get(), cnt, 8, 12, err)) return fail(io_error(err));
        if (!sync_data(fd.get(), err)) return io_error(err);
    }
    uint64_t exact = committed_end + written * rs;
    if (::fstat(fd.get(), &st) != 0) return io_error(errno);
    if (static_cast<uint64_t>(st.st_size) != exact && ::ftruncate(fd.get(), static_cast<off_t>(exact)) != 0)
        return io_error(errno);
    if (stats) *stats = AppendStats{written, skipped, skipped_factors};
    return {};
}

}  // namespace detail

// The checks an append would make before it writes, made without writing: a missing file
// must be creatable (its folder exists and can be written), an existing one must open for
// writing and be a record-form file with `nf` factors, or empty. Nothing is created or changed.
// The refusals are the append's own errors; an operating-system error names the path.
inline Result<void> check_backup_appendable(const std::string& path, uint64_t nf, bool date_only) {
    uint64_t rs = 0;
    if (!record_size_for(nf, rs))
        return value_error("Factor count too large for a backup record: " + std::to_string(nf));
    auto os_refusal = [&](int e) -> PendingPyError {
        std::string text = std::string(std::strerror(e)) + ": '" + path + "'";
        return e == ENOENT ? file_not_found(std::move(text)) : os_error(std::move(text));
    };
    if (path.empty()) return os_refusal(ENOENT);
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (e != ENOENT) return os_refusal(e);
        if (path.back() == '/') return os_refusal(EISDIR);  // names a folder, not a file
        // A new file: its folder must exist and take a new entry.
        const std::string dir = detail::parent_dir(path);
        struct stat ds{};
        if (::stat(dir.c_str(), &ds) != 0) return os_refusal(errno);
        if (!S_ISDIR(ds.st_mode)) return os_refusal(ENOTDIR);
        if (::access(dir.c_str(), W_OK | X_OK) != 0) return os_refusal(errno);
        return {};
    }
    detail::Fd guard(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return os_refusal(errno);
    if (S_ISDIR(st.st_mode)) return os_refusal(EISDIR);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size == 0) return {};
    if (size < kHeaderSize) return value_error(std::string(detail::too_small_text(date_only)) + std::to_string(size) + " < 64");
    auto checked = detail::checked_header(fd, size, nf, rs, path);
    if (!checked.ok()) return checked.error();
    return {};
}

// Appends `batch` to the backup file at `path` with `nf` factors per record, creating the file
// (with its header) when it is missing or empty. An empty batch still creates the header.
inline Result<void> append_backup_batch(std::span<const TaskResult> batch, const std::string& path, uint64_t nf,
                                        const WriteHooks* hooks = nullptr, AppendStats* stats = nullptr) {
    return detail::append_impl(batch, path, nf, false, hooks, stats);
}

// The date-only pool's twin: an empty batch returns at once without touching the file.
inline Result<void> append_backup_batch_date_only(std::span<const TaskResult> batch, const std::string& path,
                                                  uint64_t nf, const WriteHooks* hooks = nullptr,
                                                  AppendStats* stats = nullptr) {
    return detail::append_impl(batch, path, nf, true, hooks, stats);
}

}  // namespace zb::backup
