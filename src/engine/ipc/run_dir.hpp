// The private directory of one pool run (mkdtemp, mode 0700) that holds its worker scripts.
// Only the entries this run created are removed at its end, links are never followed.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "engine/ipc/frame_io.hpp"

namespace zb::pools {

class RunDir {
public:
    RunDir() = default;
    RunDir(const RunDir&) = delete;
    RunDir& operator=(const RunDir&) = delete;
    ~RunDir() { remove(); }

    // Creates the directory under $TMPDIR (or /tmp); returns 0 or an errno.
    int create(const char* prefix) {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) return errno;
        path_ = tmpl;
        return 0;
    }
    const std::string& path() const noexcept { return path_; }

    // Writes `text` to a new file `name` (mode 0600): an old file of that name made by this run
    // is removed first; creation is exclusive and does not follow links. Returns 0 or an errno.
    int write_file(const std::string& name, const std::string& text) {
        std::string p = path_ + "/" + name;
        ::unlink(p.c_str());
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return errno;
        {
            std::lock_guard<std::mutex> g(mu_);
            files_.insert(name);
        }
        bool ok = write_all(fd, text.data(), text.size());
        int e = errno;
        ::close(fd);
        return ok ? 0 : (e ? e : EIO);
    }
    void remove_file(const std::string& name) {
        std::lock_guard<std::mutex> g(mu_);
        if (files_.erase(name)) ::unlink((path_ + "/" + name).c_str());
    }
    void remove() {
        if (path_.empty()) return;
        std::lock_guard<std::mutex> g(mu_);
        for (const auto& f : files_) ::unlink((path_ + "/" + f).c_str());
        files_.clear();
        ::rmdir(path_.c_str());
        path_.clear();
    }

private:
    std::string path_;
    std::mutex mu_;
    std::set<std::string> files_;
};

}  // namespace zb::pools
