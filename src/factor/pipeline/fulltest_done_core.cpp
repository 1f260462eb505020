// The full test's done directory: one marker per finished task, so a later call resumes where
// this one ended; a fresh start removes the directory without following any link in it.
#include "factor/pipeline/fulltest_done.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "engine/ipc/frame_io.hpp"
#include "factor/pipeline/fulltest_message_text.hpp"
#include "io/json/json_string.hpp"

namespace zb::redo_r4 {

// Keeps one small JSON marker per finished task, whose presence under its task key is what counts
// as done; the content is not read back here. prepare_fulltest_done_dir has to run first, because
// write_fulltest_marker does not create the directory. The removal helpers return 0 or an errno
// value, which prepare_fulltest_done_dir turns into message text.
std::string fulltest_marker_json(const FulltestTaskRecord& t) {
    std::string out = "{\n  \"factor_name\": ";
    json::append_string_ascii(out, t.factor_name);
    out += ",\n  \"gap\": " + std::to_string(t.gap) + ",\n  \"stage\": ";
    json::append_string_ascii(out, t.stage);
    out += ",\n  \"task_key\": ";
    json::append_string_ascii(out, t.task_key);
    out += "\n}";
    return out;
}

namespace {

bool exists_nofollow(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

int remove_entry_at(int dirfd, const char* name) {
    struct stat st{};
    // The entry itself is examined, not a link's target, so a link is unlinked like a plain file
    // and what it points to stays. An entry that is already gone counts as removed.
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT ? 0 : errno;
    int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    // On success d owns fd and closedir closes it; on failure fd still has to be closed here.
    DIR* d = ::fdopendir(fd);
    if (!d) {
        int e = errno;
        ::close(fd);
        return e;
    }
    // Names are gathered before anything is deleted, since removing entries during readdir can
    // disturb the listing.
    std::vector<std::string> names;
    // readdir returns null both at the end and on error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    while (dirent* ent = ::readdir(d)) {
        if (std::strcmp(ent->d_name, ".") != 0 && std::strcmp(ent->d_name, "..") != 0) names.emplace_back(ent->d_name);
        errno = 0;
    }
    int e = errno;
    for (const auto& n : names) {
        if (e) break;
        e = remove_entry_at(::dirfd(d), n.c_str());
    }
    ::closedir(d);
    if (e) return e;
    return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

int remove_tree_nofollow(const std::string& path) {
    if (path.empty()) return ENOENT;
    return remove_entry_at(AT_FDCWD, path.c_str());
}

std::string write_fulltest_marker(const std::string& done_dir, const FulltestTaskRecord& task) {
    const std::string text = fulltest_marker_json(task);
    const std::string target = done_dir + "/" + task.task_key + ".json";
    // The rename within one directory replaces the marker in one step, so a half-written file
    // never bears the name fulltest_marker_exists looks for.
    const std::string tmp = target + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return "写入 fulltest done 失败: " + err_text(errno);
    bool ok = pools::write_all(fd, text.data(), text.size());
    int e = errno;
    // A close failure matters only if the write went well; otherwise the earlier error is the one
    // to report.
    if (::close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (!ok) return "写入 fulltest done 失败: " + err_text(e ? e : EIO);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return "原子替换 fulltest done 失败: " + err_text(errno);
    return std::string();
}

Result<std::string> prepare_fulltest_done_dir(const std::string& cache_root, bool resume) {
    const std::string done_dir = (std::filesystem::path(cache_root) / "postprocess_fulltest" / "done").string();
    if (!resume && exists_nofollow(done_dir)) {
        if (int e = remove_tree_nofollow(done_dir)) return runtime_error("删除旧 fulltest 恢复目录失败: " + err_text(e));
    }
    std::error_code ec;
    std::filesystem::create_directories(done_dir, ec);
    if (ec) return runtime_error("创建 fulltest done 目录失败: " + ec.message());
    struct stat st{};
    // stat follows links, unlike the existence check above, so on resume a link to a directory is
    // accepted.
    if (::stat(done_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return runtime_error("创建 fulltest done 目录失败: " + err_text(ENOTDIR));
    return done_dir;
}

bool fulltest_marker_exists(const std::string& done_dir, const FulltestTaskRecord& task) {
    return exists_nofollow(done_dir + "/" + task.task_key + ".json");
}

}  // namespace zb::redo_r4
