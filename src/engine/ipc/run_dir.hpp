// The private directory of one pool run (mkdtemp, mode 0700) that holds its worker scripts.
// Only the entries this run created are removed at its end, links are never followed.
//
// Its name is the kind's prefix, the pid of the run's process, "_" and mkdtemp's six characters
// ("zembra_pools_4242_Ab3xYz"). A run that was killed cannot remove its directory; the next run of
// the same kind does, when it creates its own: a directory of that kind whose owner is gone (no
// such process, a zombie, or a process started after the directory last changed, which got the
// pid again), that belongs to this user and holds nothing but the kind's worker scripts.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/ipc/frame_io.hpp"
#include "core/process_seen.hpp"

namespace zb::pools {

inline std::string run_dir_base() {
    const char* base = std::getenv("TMPDIR");
    return base && *base ? base : "/tmp";
}

// The owner pid in the name of a run directory of kind `prefix`, when the name has the form above.
inline std::optional<pid_t> run_dir_owner(std::string_view name, std::string_view prefix) {
    if (name.size() < prefix.size() + 1 + 1 + 6 || name.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string_view rest = name.substr(prefix.size());
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0 || digits > 9 || rest[0] == '0' || rest.size() != digits + 1 + 6 || rest[digits] != '_')
        return std::nullopt;
    for (char c : rest.substr(digits + 1))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return std::nullopt;
    return static_cast<pid_t>(std::strtol(std::string(rest.substr(0, digits)).c_str(), nullptr, 10));
}

// A worker script of the kind: `entry_prefix`, a number, ".py".
inline bool is_run_dir_entry(std::string_view name, std::string_view entry_prefix) {
    if (name.size() <= entry_prefix.size() + 3 || name.substr(0, entry_prefix.size()) != entry_prefix ||
        name.substr(name.size() - 3) != ".py")
        return false;
    for (char c : name.substr(entry_prefix.size(), name.size() - 3 - entry_prefix.size()))
        if (c < '0' || c > '9') return false;
    return true;
}

// Removes directory `name` of `base_fd` when every entry in it is a regular file named as a
// worker script of the kind; anything else leaves it as it is.
inline void remove_abandoned_run_dir(int base_fd, const char* name, const struct stat& seen,
                                     std::string_view entry_prefix) {
    const int fd = ::openat(base_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st{};
    const int list_fd = ::fstat(fd, &st) == 0 && st.st_dev == seen.st_dev && st.st_ino == seen.st_ino
                            ? ::dup(fd) : -1;
    DIR* d = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
    if (d == nullptr) {
        if (list_fd >= 0) ::close(list_fd);
        ::close(fd);
        return;
    }
    std::vector<std::string> entries;
    bool own = true;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat es{};
        if (!is_run_dir_entry(e->d_name, entry_prefix) || ::fstatat(fd, e->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(es.st_mode)) {
            own = false;
            break;
        }
        entries.emplace_back(e->d_name);
    }
    ::closedir(d);
    if (own) {
        for (const std::string& e : entries) (void)::unlinkat(fd, e.c_str(), 0);
        (void)::unlinkat(base_fd, name, AT_REMOVEDIR);  // fails, and leaves it, if anything came meanwhile
    }
    ::close(fd);
}

// Removes the run directories of kind `prefix` under `base` whose owner is gone (see above).
// Nothing of a live owner, of another user or of another form is touched; errors are ignored.
inline void remove_abandoned_run_dirs(const std::string& base, std::string_view prefix, std::string_view entry_prefix) {
    const int base_fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base_fd < 0) return;
    const int list_fd = ::dup(base_fd);
    DIR* d = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
    if (d == nullptr) {
        if (list_fd >= 0) ::close(list_fd);
        ::close(base_fd);
        return;
    }
    std::vector<std::pair<std::string, pid_t>> found;
    while (dirent* e = ::readdir(d))
        if (auto pid = run_dir_owner(e->d_name, prefix)) found.emplace_back(e->d_name, *pid);
    ::closedir(d);
    const pid_t self = ::getpid();
    const uid_t me = ::geteuid();
    for (const auto& [name, pid] : found) {
        if (pid == self) continue;
        struct stat st{};
        if (::fstatat(base_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me)
            continue;
        const double changed = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9;
        if (zb::common::owner_gone(pid, changed)) remove_abandoned_run_dir(base_fd, name.c_str(), st, entry_prefix);
    }
    ::close(base_fd);
}

class RunDir {
public:
    RunDir() = default;
    RunDir(const RunDir&) = delete;
    RunDir& operator=(const RunDir&) = delete;
    ~RunDir() { remove(); }

    // Creates the directory under $TMPDIR (or /tmp), first removing the abandoned ones of its
    // kind; `entry_prefix` heads the names of the kind's worker scripts. Returns 0 or an errno.
    int create(const char* prefix, const char* entry_prefix) {
        const std::string base = run_dir_base();
        remove_abandoned_run_dirs(base, prefix, entry_prefix);
        std::string tmpl = base + "/" + prefix + std::to_string(::getpid()) + "_XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) return errno;
        path_ = tmpl;
        return 0;
    }
    const std::string& path() const noexcept { return path_; }

    // Writes `text` to a new file `name` (mode 0600): an old file of that name made by this run
    // is removed first; creation is exclusive and does not follow links. Returns 0 or an errno.
    // The name is recorded before the file exists, so that remove() finds every file made.
    int write_file(const std::string& name, const std::string& text) {
        std::string p = path_ + "/" + name;
        {
            std::lock_guard<std::mutex> g(mu_);
            files_.insert(name);
        }
        ::unlink(p.c_str());
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return errno;
        bool ok = write_all(fd, text.data(), text.size());
        int e = errno;
        ::close(fd);
        return ok ? 0 : (e ? e : EIO);
    }
    // Removes a file this run made. Allocates nothing, so that it also works when memory ran out.
    void remove_file(const std::string& name) noexcept {
        std::lock_guard<std::mutex> g(mu_);
        auto it = files_.find(name);
        if (it == files_.end()) return;
        files_.erase(it);
        unlink_entry(name.c_str());
    }
    // Removes the run's files and the directory. Allocates nothing (also a destructor's work
    // while an out-of-memory failure unwinds).
    void remove() noexcept {
        if (path_.empty()) return;
        std::lock_guard<std::mutex> g(mu_);
        for (const auto& f : files_) unlink_entry(f.c_str());
        files_.clear();
        ::rmdir(path_.c_str());
        path_.clear();
    }

private:
    void unlink_entry(const char* name) noexcept {
        const int d = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (d < 0) return;
        ::unlinkat(d, name, 0);
        ::close(d);
    }

    std::string path_;
    std::mutex mu_;
    std::set<std::string> files_;
};

}  // namespace zb::pools
