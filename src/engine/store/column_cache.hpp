// Column-block cache of a backup file: a directory "<backup>.colblk_cache_v1" holding the factor
// columns in blocks ("blk_{j}.bin"), per-record dates and code ids ("meta.bin"), the codebook
// ("codes.bin") and, written last, "manifest.bin". Python-free.
//
// A build writes a whole new folder beside the cache and then puts it in the cache's place, the
// old folder removed after (see "building beside the old cache" below): a build that fails or is
// stopped leaves the old cache, or none, and no part of the new one.
//
// Builders and readers of one cache folder take turns through an advisory lock on the file
// "<cache folder>.lock" beside it (never inside it, where it would be a foreign entry): a build
// holds it exclusively from its validity test until its folder is in place, a read holds it
// shared from its validity test to its last byte, so no reader ever sees a cache being replaced
// and two builders never delete or write each other's files. A waiter polls every 10 ms, as the
// backup writer does, for as long as the holder needs, and gives up only when its call is stopped
// (Ctrl-C). Whoever releases the lock last removes the lock file.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "engine/store/format.hpp"
#include "engine/store/column_queries.hpp"
#include "engine/store/reader.hpp"
#include "core/error.hpp"
#include "core/stop_token.hpp"

namespace zb::colcache {

using backup::rd_u32;
using backup::rd_u64;
using backup::wr_u32;
using backup::wr_u64;

inline constexpr const char* kSuffix = ".colblk_cache_v1";
inline constexpr char kManifestMagic[8] = {'Z', 'M', 'C', 'L', 'B', 'K', 'V', '1'};
inline constexpr std::size_t kManifestSize = 56;

struct CacheManifest {
    char magic[8] = {};
    uint32_t version = 0;
    uint64_t source_len = 0;
    uint64_t source_mtime_secs = 0;
    uint32_t source_mtime_nanos = 0;
    uint64_t record_count = 0;
    uint32_t factor_count = 0;
    uint32_t record_size = 0;
    uint32_t block_cols = 0;
    uint32_t code_count = 0;
};

struct SourceStamp {
    uint64_t len = 0, secs = 0;
    uint32_t nanos = 0;
    bool operator==(const SourceStamp&) const = default;
};

using backup::err_text;
using backup::io_failure;
inline std::string join(const std::string& dir, const std::string& name) { return dir + "/" + name; }
inline std::string block_file_path(const std::string& dir, uint64_t j) {
    return join(dir, "blk_" + std::to_string(j) + ".bin");
}
inline uint64_t n_blocks(const CacheManifest& m) {
    return m.block_cols == 0 ? 0 : (uint64_t(m.factor_count) + m.block_cols - 1) / m.block_cols;
}
inline uint64_t block_width(const CacheManifest& m, uint64_t j) {
    uint64_t rest = uint64_t(m.factor_count) - j * m.block_cols;
    return rest < m.block_cols ? rest : m.block_cols;
}

inline void encode_manifest(const CacheManifest& m, uint8_t* p) {
    std::memcpy(p, m.magic, 8);
    wr_u32(p + 8, m.version);
    wr_u64(p + 12, m.source_len);
    wr_u64(p + 20, m.source_mtime_secs);
    wr_u32(p + 28, m.source_mtime_nanos);
    wr_u64(p + 32, m.record_count);
    wr_u32(p + 40, m.factor_count);
    wr_u32(p + 44, m.record_size);
    wr_u32(p + 48, m.block_cols);
    wr_u32(p + 52, m.code_count);
}

// The whole file; the OSError text is the system's alone.
inline Result<std::vector<uint8_t>> read_file(const std::string& path) {
    return backup::read_whole_file(path, "", "");
}

inline Result<CacheManifest> read_cache_manifest(const std::string& dir) {
    auto data = read_file(join(dir, "manifest.bin"));
    if (!data.ok()) return os_error("读取 manifest.bin 失败: " + data.error().message);
    const auto& d = data.value();
    if (d.size() < kManifestSize)
        return value_error("解析 manifest.bin 失败: 需要 56 字节，实际只有 " + std::to_string(d.size()) + " 字节");
    const uint8_t* p = d.data();
    CacheManifest m;
    std::memcpy(m.magic, p, 8);
    m.version = rd_u32(p + 8);
    m.source_len = rd_u64(p + 12);
    m.source_mtime_secs = rd_u64(p + 20);
    m.source_mtime_nanos = rd_u32(p + 28);
    m.record_count = rd_u64(p + 32);
    m.factor_count = rd_u32(p + 40);
    m.record_size = rd_u32(p + 44);
    m.block_cols = rd_u32(p + 48);
    m.code_count = rd_u32(p + 52);
    return m;
}

inline bool file_has_size(const std::string& path, uint64_t a, uint64_t b) {
    uint64_t want;
    if (__builtin_mul_overflow(a, b, &want)) return false;
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) == want;
}

inline bool check_cache_structure(const std::string& dir, const CacheManifest& m) {
    if (std::memcmp(m.magic, kManifestMagic, 8) != 0 || m.version != 1) return false;
    if (m.block_cols == 0) return false;
    if (!file_has_size(join(dir, "meta.bin"), m.record_count, 12)) return false;
    if (!file_has_size(join(dir, "codes.bin"), m.code_count, 36)) return false;
    for (uint64_t j = 0; j < n_blocks(m); ++j)
        if (!file_has_size(block_file_path(dir, j), block_width(m, j) * 8, m.record_count)) return false;
    return true;
}

inline Result<SourceStamp> read_source_stamp(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return io_failure("读取源文件元数据失败: ", errno);
    if (st.st_mtim.tv_sec < 0) return value_error("源文件时间戳无效: 修改时间早于 1970-01-01 UTC");
    return SourceStamp{uint64_t(st.st_size), uint64_t(st.st_mtim.tv_sec), uint32_t(st.st_mtim.tv_nsec)};
}

// nullopt: the cache is invalid.
inline Result<std::optional<CacheManifest>> validate_column_block_cache(const std::string& dir,
                                                                       const std::string& backup_file) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) return std::optional<CacheManifest>{};
    auto m = read_cache_manifest(dir);
    if (!m.ok()) return std::optional<CacheManifest>{};
    if (!check_cache_structure(dir, m.value())) return std::optional<CacheManifest>{};
    ZB_TRY(SourceStamp s, read_source_stamp(backup_file));
    const CacheManifest& v = m.value();
    if (v.source_len == s.len && v.source_mtime_secs == s.secs && v.source_mtime_nanos == s.nanos)
        return std::optional<CacheManifest>(v);
    return std::optional<CacheManifest>{};
}

struct HeaderInfo {
    uint64_t count = 0;
    uint32_t record_size = 0, factor_count = 0;
};
inline Result<HeaderInfo> check_backup_header_for_cache(uint64_t size, const uint8_t* h) {
    if (size < 64) return value_error("备份文件头部不足64字节");
    if (std::memcmp(h, backup::kMagic, 8) != 0) return value_error("仅支持 ZMBACKUP v2 格式构建列缓存");
    if (rd_u32(h + 8) != 2) return value_error("列缓存仅支持 ZMBACKUP v2 格式");
    HeaderInfo hi{rd_u64(h + 12), rd_u32(h + 20), rd_u32(h + 24)};
    uint64_t rs = 68 + 8 * uint64_t(hi.factor_count);
    if (hi.record_size != rs)
        return value_error("记录大小不匹配: 头部为 " + std::to_string(hi.record_size) + ", 计算为 " + std::to_string(rs));
    uint64_t need = 0;
    if (!backup::required_size(hi.count, rs, need) || size < need) return value_error("备份文件被截断，无法构建列缓存");
    return hi;
}

// The names a cache folder holds: its files and the manifest's temporary name.
inline bool own_entry(const std::string& n) {
    if (n == "manifest.bin" || n == "manifest.bin.tmp" || n == "meta.bin" || n == "codes.bin") return true;
    if (n.size() < 9 || n.compare(0, 4, "blk_") != 0 || n.compare(n.size() - 4, 4, ".bin") != 0) return false;
    for (std::size_t i = 4; i + 4 < n.size(); ++i)
        if (n[i] < '0' || n[i] > '9') return false;
    return true;
}

inline constexpr const char* kRemovePrefix = "删除旧缓存目录失败: ";

// The entries of the cache folder `dir` when it may be removed: a folder (not a link) that holds
// only the cache's own entries; else the error that says why not.
inline Result<std::vector<std::string>> removable_entries(const std::string& dir) {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return io_failure(kRemovePrefix, errno);
    if (S_ISLNK(st.st_mode)) return os_error(std::string(kRemovePrefix) + "缓存路径是符号链接，不会跟随删除");
    if (!S_ISDIR(st.st_mode)) return os_error(kRemovePrefix + err_text(ENOTDIR));
    DIR* d = ::opendir(dir.c_str());
    if (!d) return io_failure(kRemovePrefix, errno);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        names.push_back(n);
    }
    ::closedir(d);
    for (auto& n : names) {
        struct stat es{};
        if (!own_entry(n) || ::lstat(join(dir, n).c_str(), &es) != 0 || S_ISDIR(es.st_mode))
            return os_error(kRemovePrefix + std::string("目录中有不属于缓存的条目: ") + n);
    }
    return names;
}

// Removes a cache directory: only the cache's own entries, never through a link.
inline Result<void> remove_cache_dir(const std::string& dir) {
    ZB_TRY(std::vector<std::string> names, removable_entries(dir));
    for (auto& n : names)
        if (::unlink(join(dir, n).c_str()) != 0) return io_failure(kRemovePrefix, errno);
    if (::rmdir(dir.c_str()) != 0) return io_failure(kRemovePrefix, errno);
    return {};
}

// ---- building beside the old cache ----------------------------------------------------------
// A build writes into the sibling folder "<cache>.build-<pid>" and puts it in the cache's place
// only once it is whole: readers see the old cache or the new one, never a part of either, and a
// build that fails or is stopped leaves the old cache (or none) as it was. Where the two folders
// cannot be exchanged in one step, the old one is first moved aside to "<cache>.old-<pid>".
inline constexpr const char* kBuildTag = ".build-";
inline constexpr const char* kAsideTag = ".old-";

inline std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}
inline std::string base_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
inline std::string sibling(const std::string& dir, const char* tag) {
    return dir + tag + std::to_string(static_cast<long>(::getpid()));
}

// Whether `name` is "<base><tag><digits>".
inline bool is_sibling_name(const std::string& name, const std::string& base, const char* tag) {
    const std::string head = base + tag;
    if (name.size() <= head.size() || name.compare(0, head.size(), head) != 0) return false;
    for (std::size_t i = head.size(); i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

// Removes the folders that builds of `dir` left behind when their process was killed. Called
// under the folder's exclusive lock, which every running build holds, so each such folder is a
// leftover; one that holds anything but the cache's own entries stays.
inline void remove_left_builds(const std::string& dir) {
    const std::string parent = parent_of(dir), base = base_of(dir);
    DIR* d = ::opendir(parent.c_str());
    if (!d) return;
    std::vector<std::string> left;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (is_sibling_name(n, base, kBuildTag) || is_sibling_name(n, base, kAsideTag)) left.push_back(n);
    }
    ::closedir(d);
    for (auto& n : left) (void)remove_cache_dir(parent == "/" ? "/" + n : join(parent, n));
}

// Flushes a folder's entries (names made, renamed or removed) to the disk; best effort.
inline void sync_dir(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// The folder a build writes into; removed again (its own entries only) unless it was put in place.
class BuildFolder {
public:
    explicit BuildFolder(std::string path) : path_(std::move(path)) {}
    BuildFolder(const BuildFolder&) = delete;
    BuildFolder& operator=(const BuildFolder&) = delete;
    ~BuildFolder() {
        if (made_) (void)remove_cache_dir(path_);
    }
    Result<void> make() {
        // Named: the folder is not the cache's own, and something may stand at its name.
        if (::mkdir(path_.c_str(), 0755) != 0) return io_failure("创建缓存目录失败: " + path_ + ": ", errno);
        made_ = true;
        return {};
    }
    const std::string& path() const noexcept { return path_; }
    void placed() noexcept { made_ = false; }

private:
    std::string path_;
    bool made_ = false;
};

// Puts the whole new cache `fresh` in the place of `dir`. `old` is the metadata of the folder
// found there (nullopt: there was none): the new folder takes its mode and, where this process
// may give it, its owner, and the old folder is removed once it is out of the way.
inline Result<void> put_in_place(BuildFolder& fresh, const std::string& dir, const std::optional<struct stat>& old) {
    const std::string& tmp = fresh.path();
    if (old) {
        (void)::chmod(tmp.c_str(), old->st_mode & 07777);
        if (old->st_uid != ::geteuid() || old->st_gid != ::getegid())
            (void)::lchown(tmp.c_str(), old->st_uid, old->st_gid);  // refused unless permitted: ours kept
    }
    sync_dir(tmp);
    const std::string parent = parent_of(dir);
    if (!old) {
        if (::rename(tmp.c_str(), dir.c_str()) != 0) return io_failure("创建缓存目录失败: ", errno);
        fresh.placed();
        sync_dir(parent);
        return {};
    }
    std::string gone = tmp;  // after an exchange the build's name holds the old folder
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return io_failure(kRemovePrefix, errno);
        // No exchange on this file system: the old folder goes aside, then the new one in.
        gone = sibling(dir, kAsideTag);
        if (::rename(dir.c_str(), gone.c_str()) != 0) return io_failure(kRemovePrefix, errno);
        if (::rename(tmp.c_str(), dir.c_str()) != 0) {
            const int err = errno;
            (void)::rename(gone.c_str(), dir.c_str());
            return io_failure("创建缓存目录失败: ", err);
        }
    }
    fresh.placed();
    sync_dir(parent);
    return remove_cache_dir(gone);
}

// A file written through a buffer of its own; errors keep errno.
class BufferedFile {
public:
    BufferedFile() = default;
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;
    ~BufferedFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool open(const std::string& path, std::size_t cap) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd_ < 0) {
            err = errno;
            return false;
        }
        buf_.reserve(cap);
        cap_ = cap;
        return true;
    }
    bool write(const uint8_t* p, std::size_t n) {
        if (buf_.size() + n > cap_ && !flush_buffer()) return false;
        if (n > cap_) return write_all(p, n);
        buf_.insert(buf_.end(), p, p + n);
        return true;
    }
    bool flush() { return flush_buffer() && sync(); }
    // Writes a whole filled chunk past the buffer (after what the buffer holds) and starts its
    // writeback, so the final flush has little left to wait for.
    bool write_chunk(const uint8_t* p, std::size_t n) {
        if (!flush_buffer() || !write_all(p, n)) return false;
        (void)::sync_file_range(fd_, static_cast<off_t>(written_ - n), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
        return true;
    }
    int err = 0;

private:
    bool write_all(const uint8_t* p, std::size_t n) {
        while (n > 0) {
            ssize_t w = ::write(fd_, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                err = errno;
                return false;
            }
            p += w;
            n -= std::size_t(w);
            written_ += std::size_t(w);
        }
        return true;
    }
    bool flush_buffer() {
        bool ok = write_all(buf_.data(), buf_.size());
        buf_.clear();
        return ok;
    }
    bool sync() {
        if (::fdatasync(fd_) != 0) {
            err = errno;
            return false;
        }
        return true;
    }
    int fd_ = -1;
    std::size_t cap_ = 0;
    std::size_t written_ = 0;
    std::vector<uint8_t> buf_;
};

// The code table of a build: ids in order of first appearance for `CodeKey` = (32 stored code
// bytes, capped length), in an open-addressing table of ids over the id-ordered key list.
class CodeTable {
public:
    static constexpr std::size_t kKey = 33;
    // The id of the key at `code` (32 bytes) with length `len`, a new one when it is first seen.
    uint32_t id(const uint8_t* code, uint8_t len) {
        if ((count() + 1) * 2 > slots_.size()) grow();
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = hash(code, len) & mask;; at = (at + 1) & mask) {
            uint32_t s = slots_[at];
            if (s == 0) {
                const uint32_t fresh = static_cast<uint32_t>(count());
                keys_.resize(keys_.size() + kKey);
                std::memcpy(keys_.data() + fresh * kKey, code, 32);
                keys_[fresh * kKey + 32] = len;
                slots_[at] = fresh + 1;
                return fresh;
            }
            const uint8_t* k = keys_.data() + std::size_t(s - 1) * kKey;
            if (k[32] == len && std::memcmp(k, code, 32) == 0) return s - 1;
        }
    }
    std::size_t count() const noexcept { return keys_.size() / kKey; }
    // The 32 code bytes of id k; its length is key(k)[32].
    const uint8_t* key(std::size_t k) const noexcept { return keys_.data() + k * kKey; }

private:
    static uint64_t hash(const uint8_t* code, uint8_t len) noexcept {
        uint64_t h = 0x9E3779B97F4A7C15ull ^ len;
        for (int w = 0; w < 4; ++w) h = (h ^ backup::rd_u64(code + 8 * w)) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
        h *= 0xC4CEB9FE1A85EC53ull;
        return h ^ (h >> 29);
    }
    void grow() {
        std::vector<uint32_t> old(slots_.empty() ? 0 : slots_.size() * 2, 0);
        if (old.empty()) old.assign(1024, 0);
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t k = 0; k < count(); ++k) {
            std::size_t at = hash(key(k), key(k)[32]) & mask;
            while (slots_[at] != 0) at = (at + 1) & mask;
            slots_[at] = static_cast<uint32_t>(k + 1);
        }
    }
    std::vector<uint32_t> slots_;
    std::vector<uint8_t> keys_;
};

inline Result<void> write_cache_manifest(const std::string& dir, const CacheManifest& m) {
    uint8_t b[kManifestSize];
    encode_manifest(m, b);
    const std::string tmp = join(dir, "manifest.bin.tmp");
    BufferedFile f;
    if (!f.open(tmp, kManifestSize) || !f.write(b, kManifestSize) || !f.flush())
        return io_failure("写入 manifest.bin 失败: ", f.err);
    if (::rename(tmp.c_str(), join(dir, "manifest.bin").c_str()) != 0)
        return io_failure("写入 manifest.bin 失败: ", errno);
    return {};
}

// The lock of one cache folder (see the top of this file). A folder whose lock file cannot be
// created (a read-only place) is used without a lock, as it always was. Where the lock's folder
// is writable, a lock path that cannot be opened as a file of its own (a folder, a link, a pipe
// stands there) is an error naming it: going on without the lock would let a read meet a
// rebuild.
class CacheLock {
public:
    CacheLock() = default;
    CacheLock(CacheLock&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
    CacheLock& operator=(CacheLock&& o) noexcept {
        if (this != &o) {
            release();
            fd_ = o.fd_;
            path_ = std::move(o.path_);
            o.fd_ = -1;
        }
        return *this;
    }
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;
    ~CacheLock() { release(); }

    static std::string path_for(const std::string& dir) {
        std::size_t end = dir.size();
        while (end > 1 && dir[end - 1] == '/') --end;
        return dir.substr(0, end) + ".lock";
    }

    // Takes the lock of `dir` (LOCK_SH or LOCK_EX), waiting for the holder; fails when the
    // calling call is stopped meanwhile, or when the lock path in a writable folder is no file
    // that can be locked.
    static Result<CacheLock> take(const std::string& dir, int mode) {
        CacheLock l;
        l.path_ = path_for(dir);
        const common::StopToken stop = common::current_stop_token();
        for (;;) {
            // Not blocking: a pipe at the path would wait for a writer.
            constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
            int fd = ::open(l.path_.c_str(), kFlags | O_CREAT, 0644);
            if (fd < 0 && (errno == EACCES || errno == EPERM)) {
                // Another user's lock file in a shared folder with the sticky bit may refuse
                // O_CREAT (protected_regular) and still be opened as it is.
                fd = ::open(l.path_.c_str(), kFlags);
                if (fd < 0 && errno == ENOENT) errno = EACCES;
            }
            if (fd < 0) {
                const int err = errno;
                if (err == EINTR) continue;
                if (folder_writable(l.path_)) return unusable(l.path_, err);
                l.path_.clear();  // no lock file here: nobody can take turns through it
                return l;
            }
            struct stat fs{};
            if (::fstat(fd, &fs) != 0 || !S_ISREG(fs.st_mode)) {
                const int err = S_ISDIR(fs.st_mode) ? EISDIR : EINVAL;
                ::close(fd);
                return unusable(l.path_, err);
            }
            for (;;) {
                if (::flock(fd, mode | LOCK_NB) == 0) break;
                if (errno == EINTR) continue;
                if (errno != EWOULDBLOCK) {
                    ::close(fd);
                    l.path_.clear();
                    return l;
                }
                if (stop.stop_requested()) {
                    ::close(fd);
                    return common::stopped();
                }
                ::usleep(10 * 1000);
            }
            // The lock counts only on the file the path still names: the last holder removes it,
            // and a waiter that got the removed file tries again on the new one.
            if (names_file(l.path_, fd)) {
                l.fd_ = fd;
                return l;
            }
            ::close(fd);
        }
    }

    // Whether the lock is held (false where no lock file could be made).
    bool held() const noexcept { return fd_ >= 0; }

    void release() noexcept {
        if (fd_ < 0) return;
        // Alone with the file (no other holder, shared or not): remove it before letting go.
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0 && names_file(path_, fd_)) ::unlink(path_.c_str());
        ::close(fd_);
        fd_ = -1;
    }

private:
    // Whether this process may make entries in the folder that holds `path`.
    static bool folder_writable(const std::string& path) noexcept {
        return ::faccessat(AT_FDCWD, parent_of(path).c_str(), W_OK | X_OK, AT_EACCESS) == 0;
    }
    // The error of a lock path that cannot be used (`err` what opening it said).
    static PendingPyError unusable(const std::string& path, int err) {
        const std::string text = "无法打开缓存锁文件 " + path + ": ";
        struct stat ls{};
        if (err == ELOOP && ::lstat(path.c_str(), &ls) == 0 && S_ISLNK(ls.st_mode))
            return os_error(text + "路径是符号链接，不会跟随");
        if (err == EINVAL) return os_error(text + "不是普通文件");
        return io_failure(text, err);
    }
    // Whether `path` (not followed) still names the file open at `fd`.
    static bool names_file(const std::string& path, int fd) noexcept {
        struct stat by_fd{}, by_path{};
        return ::fstat(fd, &by_fd) == 0 && ::lstat(path.c_str(), &by_path) == 0 && by_fd.st_dev == by_path.st_dev &&
               by_fd.st_ino == by_path.st_ino;
    }

    int fd_ = -1;
    std::string path_;
};

struct BuildResult {
    std::string cache_dir;
    CacheManifest manifest;
    bool rebuilt = false;
};

inline std::string cache_dir_for(const std::string& backup_file) { return backup_file + kSuffix; }

// The build itself; the caller holds the folder's lock exclusively (`locked`: false where no lock
// file could be made).
inline Result<BuildResult> build_column_block_cache_locked(const std::string& backup_file, uint32_t block_cols,
                                                          bool force_rebuild, bool locked) {
    BuildResult out;
    out.cache_dir = cache_dir_for(backup_file);
    const std::string& dir = out.cache_dir;
    const common::StopToken stop = common::current_stop_token();
    if (!force_rebuild) {
        ZB_TRY(auto valid, validate_column_block_cache(dir, backup_file));
        if (valid) {
            out.manifest = *valid;
            return out;
        }
    }
    // The folder in place is tested first: one that could not be removed afterwards (a link, a
    // file, foreign entries) is refused before anything is built.
    std::optional<struct stat> old;
    struct stat ds{};
    if (::lstat(dir.c_str(), &ds) == 0) {
        ZB_CHECK(removable_entries(dir));
        old = ds;
    }
    if (locked) remove_left_builds(dir);
    BuildFolder fresh(sibling(dir, kBuildTag));
    if (!locked) (void)remove_cache_dir(fresh.path());  // this process's own leftover, if any
    ZB_CHECK(fresh.make());
    const std::string& tmp = fresh.path();
    // The stamp is taken before the data is read: the records read are then at least those the
    // stamped file held, and a backup file appended to meanwhile gets a manifest that its next
    // validation rejects, while this call still answers from the records it read.
    ZB_TRY(SourceStamp before, read_source_stamp(backup_file));

    backup::MappedFile mf;
    int err = 0;
    switch (mf.open(backup_file, err)) {
        case backup::OpenStage::Missing:
        case backup::OpenStage::Open: return io_failure("无法打开备份文件: ", err);
        case backup::OpenStage::Metadata:
        case backup::OpenStage::Map: return io_failure("无法映射备份文件: ", err);
        case backup::OpenStage::None: break;
    }
    ZB_TRY(HeaderInfo hi, check_backup_header_for_cache(mf.size(), mf.head()));
    CacheManifest m;
    std::memcpy(m.magic, kManifestMagic, 8);
    m.version = 1;
    m.record_count = hi.count;
    m.factor_count = hi.factor_count;
    m.record_size = hi.record_size;
    m.block_cols = block_cols;

    // The scan goes in chunks of records: each output file's 16 MiB buffer is filled in place for a
    // chunk (dates and ids, or each record's run of factor bytes of the block), then written whole.
    const uint64_t nb = n_blocks(m);
    const std::size_t buffer_bytes = std::size_t(16) << 20;
    const uint64_t widest = std::max<uint32_t>(1, std::min<uint32_t>(block_cols, hi.factor_count));
    const uint64_t chunk = std::max<uint64_t>(1, buffer_bytes / std::max<uint64_t>(12, 8 * widest));
    BufferedFile meta;
    if (!meta.open(join(tmp, "meta.bin"), 0)) return io_failure("创建 meta.bin 失败: ", meta.err);
    std::vector<std::unique_ptr<BufferedFile>> blocks;
    for (uint64_t j = 0; j < nb; ++j) {
        blocks.push_back(std::make_unique<BufferedFile>());
        if (!blocks.back()->open(block_file_path(tmp, j), 0))
            return io_failure("创建块文件 blk_" + std::to_string(j) + ".bin 失败: ", blocks.back()->err);
    }
    const uint64_t rows = std::min<uint64_t>(chunk, std::max<uint64_t>(1, hi.count));
    std::unique_ptr<uint8_t[]> meta_buf(new (std::nothrow) uint8_t[rows * 12]);
    std::vector<std::unique_ptr<uint8_t[]>> block_buf(nb);
    if (!meta_buf) return memory_error("构建列缓存时无法分配写缓冲区");
    for (uint64_t j = 0; j < nb; ++j) {
        block_buf[j].reset(new (std::nothrow) uint8_t[rows * 8 * block_width(m, j)]);
        if (!block_buf[j]) return memory_error("构建列缓存时无法分配写缓冲区");
    }
    ::madvise(const_cast<uint8_t*>(mf.data()), static_cast<std::size_t>(mf.size()), MADV_SEQUENTIAL);
    CodeTable codes_seen;
    const uint8_t* base = mf.data() + backup::kHeaderSize;
    // A chunk holds at least one record, and a record may hold many factors: the scan also looks
    // every kStopEveryWork factors copied, the writes and flushes per file.
    common::StopEvery copied(stop);
    for (uint64_t b = 0; b < hi.count; b += rows) {
        if (stop.stop_requested()) return common::stopped();  // the build's folder goes, the old cache stays
        const uint64_t e = std::min<uint64_t>(hi.count, b + rows);
        for (uint64_t i = b; i < e; ++i) {
            if (copied.after(std::size_t{1} + hi.factor_count)) return common::stopped();
            const uint8_t* r = base + i * hi.record_size;
            const uint8_t len = static_cast<uint8_t>(std::min<uint32_t>(rd_u32(r + 28), 32));
            uint8_t* me = meta_buf.get() + (i - b) * 12;
            std::memcpy(me, r, 8);
            wr_u32(me + 8, codes_seen.id(r + 32, len));
            const uint8_t* f = r + 64;
            for (uint64_t j = 0; j < nb; ++j) {
                const uint64_t w = block_width(m, j);
                uint8_t* dst = block_buf[j].get() + (i - b) * 8 * w;
                for (uint64_t k = 0; k < w; ++k) std::memcpy(dst + 8 * k, f + 8 * k, 8);
                f += 8 * w;
            }
        }
        if (!meta.write_chunk(meta_buf.get(), std::size_t(e - b) * 12))
            return io_failure("写入 meta.bin 失败: ", meta.err);
        for (uint64_t j = 0; j < nb; ++j) {
            if (stop.stop_requested()) return common::stopped();
            if (!blocks[j]->write_chunk(block_buf[j].get(), std::size_t((e - b) * 8 * block_width(m, j))))
                return io_failure("写入块文件 blk_" + std::to_string(j) + ".bin 失败: ", blocks[j]->err);
        }
    }
    block_buf.clear();
    meta_buf.reset();
    if (!meta.flush()) return io_failure("刷新 meta.bin 失败: ", meta.err);
    for (uint64_t j = 0; j < nb; ++j) {
        if (stop.stop_requested()) return common::stopped();  // a flush waits for the disk
        if (!blocks[j]->flush())
            return io_failure("刷新块文件 blk_" + std::to_string(j) + ".bin 失败: ", blocks[j]->err);
    }
    blocks.clear();
    if (stop.stop_requested()) return common::stopped();  // after the flushes, which wait for the disk
    BufferedFile codes;
    if (!codes.open(join(tmp, "codes.bin"), std::size_t(4) << 20))
        return io_failure("创建 codes.bin 失败: ", codes.err);
    for (std::size_t k = 0; k < codes_seen.count(); ++k) {
        uint8_t e[36];
        wr_u32(e, codes_seen.key(k)[32]);
        std::memcpy(e + 4, codes_seen.key(k), 32);
        if (!codes.write(e, 36)) return io_failure("写入 codes.bin 失败: ", codes.err);
    }
    if (!codes.flush()) return io_failure("刷新 codes.bin 失败: ", codes.err);
    m.code_count = uint32_t(codes_seen.count());
    ZB_TRY(SourceStamp after, read_source_stamp(backup_file));
    (void)after;
    m.source_len = before.len;
    m.source_mtime_secs = before.secs;
    m.source_mtime_nanos = before.nanos;
    ZB_CHECK(write_cache_manifest(tmp, m));
    mf.close();
    // The last look: a call stopped from here on has replaced the cache.
    if (stop.stop_requested()) return common::stopped();
    ZB_CHECK(put_in_place(fresh, dir, old));
    out.manifest = m;
    out.rebuilt = true;
    return out;
}

inline Result<BuildResult> build_column_block_cache(const std::string& backup_file, uint64_t block_cols_in,
                                                   bool force_rebuild) {
    if (block_cols_in == 0) return value_error("block_cols 必须大于 0");
    struct stat st{};
    if (::stat(backup_file.c_str(), &st) != 0) return file_not_found("备份文件不存在");
    const uint32_t block_cols = block_cols_in > UINT32_MAX ? UINT32_MAX : uint32_t(block_cols_in);
    ZB_TRY(CacheLock lock, CacheLock::take(cache_dir_for(backup_file), LOCK_EX));
    return build_column_block_cache_locked(backup_file, block_cols, force_rebuild, lock.held());
}

// A cache folder open for reading: valid when it was opened, and kept so (no build can start)
// for as long as this lives.
struct OpenCache {
    std::string dir;
    CacheManifest manifest;
    CacheLock lock;
};

inline Result<OpenCache> ensure_column_block_cache(const std::string& backup_file, bool build_if_missing) {
    struct stat st{};
    if (::stat(backup_file.c_str(), &st) != 0) return file_not_found("备份文件不存在");
    OpenCache out;
    out.dir = cache_dir_for(backup_file);
    {
        ZB_TRY(CacheLock shared, CacheLock::take(out.dir, LOCK_SH));
        ZB_TRY(auto valid, validate_column_block_cache(out.dir, backup_file));
        if (valid) {
            out.manifest = *valid;
            out.lock = std::move(shared);
            return out;
        }
    }
    if (!build_if_missing) return file_not_found("缓存不存在或已失效，请先构建缓存");
    // Built (unless another builder made it valid meanwhile) and read under the exclusive lock.
    ZB_TRY(CacheLock exclusive, CacheLock::take(out.dir, LOCK_EX));
    ZB_TRY(BuildResult b, build_column_block_cache_locked(backup_file, 32, false, exclusive.held()));
    out.manifest = b.manifest;
    out.lock = std::move(exclusive);
    return out;
}

// Opening a given directory (the _from_cache_dir forms): structure only.
inline Result<OpenCache> open_cache_dir(const std::string& dir) {
    OpenCache out;
    out.dir = dir;
    // Taken first: a folder being rebuilt is waited for, not found missing.
    ZB_TRY(out.lock, CacheLock::take(dir, LOCK_SH));
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) return file_not_found("缓存目录不存在");
    if (!S_ISDIR(st.st_mode)) return value_error("cache_dir 必须是目录路径");
    ZB_TRY(out.manifest, read_cache_manifest(dir));
    if (!check_cache_structure(dir, out.manifest)) return value_error("缓存目录结构或文件大小无效，缓存可能损坏");
    return out;
}

struct CompactColumn {
    std::vector<int64_t> dates;
    std::vector<uint32_t> code_ids;
    std::vector<double> values;
};

inline Result<CompactColumn> read_compact_column(const std::string& dir, const CacheManifest& m, uint64_t col) {
    if (col >= m.factor_count) return value_error(backup::out_of_range_text("列索引 ", col, m.factor_count));
    const uint64_t j = col / m.block_cols, r = col % m.block_cols, w = block_width(m, j);
    backup::MappedFile meta, blk;
    int err = 0;
    // Opening: a file that cannot be opened is reported by name; mapping failures likewise.
    int fd = ::open(join(dir, "meta.bin").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return io_failure("打开 meta.bin 失败: ", errno);
    ::close(fd);
    fd = ::open(block_file_path(dir, j).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return io_failure("打开块文件失败: ", errno);
    ::close(fd);
    CompactColumn out;
    const uint64_t n = m.record_count;
    if (n == 0) return out;
    if (meta.open(join(dir, "meta.bin"), err, true, 1) != backup::OpenStage::None)
        return io_failure("映射 meta.bin 失败: ", err);
    if (blk.open(block_file_path(dir, j), err, true, 1) != backup::OpenStage::None)
        return io_failure("映射块文件失败: ", err);
    // The files may have changed since the structure test: never read past the maps.
    if (meta.size() / 12 < n || blk.size() / 8 / w < n)
        return value_error("缓存文件在读取时长度不足，缓存可能正被重建");
    if (!backup::fits_in_memory(n, 20)) return memory_error("结果过大，无法分配内存");
    out.dates.resize(n);
    out.code_ids.resize(n);
    out.values.resize(n);
    const uint8_t* mp = meta.data();
    const uint8_t* bp = blk.data();
    // Per chunk of rows: the column first, in a loop of its own (strided loads only), then the
    // dates and ids in one sequential pass over its part of "meta.bin". A one-column read from a
    // 32-wide block is bound by memory latency (one line per 256 bytes), so the chunks run in the
    // caller's pool: several threads keep more loads in flight. Each output element is one copy,
    // so the result does not depend on the cut.
    const uint8_t* col_at = bp + 8 * r;
    const std::size_t stride = static_cast<std::size_t>(8 * w);
    double* values = out.values.data();
    int64_t* dates = out.dates.data();
    uint32_t* ids = out.code_ids.data();
    auto rows = [&](uint64_t b, uint64_t e) {
        for (uint64_t i = b; i < e; ++i) values[i] = backup::rd_f64(col_at + i * stride);
        for (uint64_t i = b; i < e; ++i) {
            dates[i] = backup::rd_i64(mp + 12 * i);
            ids[i] = rd_u32(mp + 12 * i + 8);
        }
    };
    constexpr uint64_t kChunk = uint64_t(1) << 16;
    if (n <= kChunk || backup::current_threads() <= 1) {
        rows(0, n);
    } else {
        backup::in_current_pool([&] { backup::for_chunks(n, kChunk, [&](uint64_t, uint64_t b, uint64_t e) { rows(b, e); }); });
    }
    return out;
}

inline Result<std::vector<std::string>> read_codebook(const std::string& dir, const CacheManifest& m) {
    auto data = read_file(join(dir, "codes.bin"));
    if (!data.ok()) return os_error("读取 codes.bin 失败: " + data.error().message);
    const auto& d = data.value();
    if (d.size() != uint64_t(m.code_count) * 36) return value_error("codes.bin 大小不符合 manifest 记录，缓存可能损坏");
    std::vector<std::string> out(m.code_count);
    for (uint64_t k = 0; k < m.code_count; ++k)
        out[k] = backup::stored_code_text(d.data() + 36 * k + 4, rd_u32(d.data() + 36 * k));
    return out;
}

}  // namespace zb::colcache
