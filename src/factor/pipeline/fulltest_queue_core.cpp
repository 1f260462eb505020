// The full-test queue: its keys, files and lines, the pipe documents, the worker threads and the
// driver. The child processes, frames, MessagePack, the private script directory and the UTF-8
// decoder are the worker pools' own.
#include "factor/pipeline/fulltest_queue.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/stop_token.hpp"
#include "core/utf8.hpp"
#include "engine/ipc/channels.hpp"
#include "engine/ipc/child_process.hpp"
#include "engine/ipc/frame_io.hpp"
#include "io/msgpack/msgpack.hpp"
#include "engine/ipc/pool_log.hpp"
#include "engine/pools/queue/queue_worker.hpp"
#include "engine/ipc/run_dir.hpp"
#include "engine/pools/simple/simple_pool.hpp"

namespace zb::redo_r4 {

namespace pl = zb::pools;
namespace mp = zb::pools::mp;

// ---------------------------------------------------------------------------------------------
// Keys, buckets, task list
// ---------------------------------------------------------------------------------------------

uint64_t BucketCounts::get(std::string_view bucket) const noexcept {
    for (const auto& e : entries)
        if (e.first == bucket) return e.second;
    return 0;
}

std::string fulltest_task_key(std::string_view stage, int32_t gap, std::string_view factor_name) {
    std::string key;
    key.reserve(stage.size() + factor_name.size() + 16);
    key += stage;
    key += "_gap";
    key += std::to_string(gap);
    key += '_';
    for (unsigned char c : factor_name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') key += char(c);
        else if ((c & 0xC0) != 0x80) key += '_';  // one "_" per character: continuation bytes add none
    }
    return key;
}

std::optional<std::string_view> fulltest_bucket(std::string_view stage, int32_t gap) {
    if (gap == 5 && stage == "raw") return std::string_view("g5-raw");
    if (gap == 5 && stage == "neu") return std::string_view("g5-neu");
    if (gap == 1 && stage == "raw") return std::string_view("g1-raw");
    if (gap == 1 && stage == "neu") return std::string_view("g1-neu");
    return std::nullopt;
}

void count_fulltest_bucket(BucketCounts& counts, std::string_view stage, int32_t gap) {
    auto b = fulltest_bucket(stage, gap);
    if (!b) return;
    for (auto& e : counts.entries)
        if (e.first == *b) {
            ++e.second;
            return;
        }
    counts.entries.emplace_back(std::string(*b), 1);
}

std::vector<std::string> fulltest_factor_list(const std::vector<std::string>& gap5,
                                              const std::vector<std::string>& gap1) {
    std::vector<std::string> out;
    std::set<std::string_view> seen;
    for (const auto* list : {&gap5, &gap1})
        for (const auto& name : *list)
            if (seen.insert(name).second) out.push_back(name);
    return out;
}

std::vector<FulltestTaskRecord> fulltest_task_list(const std::vector<std::string>& gap5,
                                                   const std::vector<std::string>& gap1) {
    const std::set<std::string_view> in5(gap5.begin(), gap5.end()), in1(gap1.begin(), gap1.end());
    std::vector<FulltestTaskRecord> tasks;
    for (const auto& name : fulltest_factor_list(gap5, gap1)) {
        for (int32_t gap : {5, 1}) {
            if (!(gap == 5 ? in5 : in1).count(name)) continue;
            for (const char* stage : {"raw", "neu"})
                tasks.push_back(FulltestTaskRecord{fulltest_task_key(stage, gap, name), name, stage, gap});
        }
    }
    return tasks;
}

namespace {

// The longest file name most file systems take (the temporary marker is the longest one).
constexpr std::size_t kMaxFileName = 255;
constexpr std::string_view kTmpSuffix = ".json.tmp";

// Python's repr-like quoting for messages: the name between double quotes.
std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

std::optional<PendingPyError> fulltest_task_list_error(const std::vector<FulltestTaskRecord>& tasks) {
    std::unordered_map<std::string_view, const FulltestTaskRecord*> by_key;
    for (const auto& t : tasks) {
        if (t.task_key.size() + kTmpSuffix.size() > kMaxFileName)
            return value_error("因子 " + in_quotes(t.factor_name) + " 的 fulltest 任务键过长（" +
                               std::to_string(t.task_key.size()) + " 字节），done 标记文件名不能超过 " +
                               std::to_string(kMaxFileName) + " 字节");
        auto [it, fresh] = by_key.emplace(t.task_key, &t);
        if (!fresh && it->second->factor_name != t.factor_name)
            return value_error("因子 " + in_quotes(it->second->factor_name) + " 与 " + in_quotes(t.factor_name) +
                               " 的 fulltest 任务键相同 (" + t.task_key + ")，它们会共用一个 done 标记");
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// JSON texts and the worker script
// ---------------------------------------------------------------------------------------------

namespace {

void hex4(std::string& out, uint32_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xFFFFu);
    out += buf;
}

// A JSON string as Python's json module writes it: ensure_ascii (markers) escapes everything
// outside the printable ASCII range as \uXXXX (astral characters as a surrogate pair); without
// it (the configuration) only quote, backslash and control characters are escaped.
void json_string(std::string& out, std::string_view s, bool ensure_ascii) {
    out += '"';
    auto control = [&](uint32_t c) {
        switch (c) {
            case '\b': out += "\\b"; return;
            case '\f': out += "\\f"; return;
            case '\n': out += "\\n"; return;
            case '\r': out += "\\r"; return;
            case '\t': out += "\\t"; return;
            default: hex4(out, c);
        }
    };
    if (!ensure_ascii) {
        for (unsigned char c : s) {
            if (c == '"') out += "\\\"";
            else if (c == '\\') out += "\\\\";
            else if (c < 0x20) control(c);
            else out += char(c);
        }
    } else {
        common::utf8_decode_lossy(reinterpret_cast<const uint8_t*>(s.data()), s.size(), [&](uint32_t cp) {
            if (cp == '"') out += "\\\"";
            else if (cp == '\\') out += "\\\\";
            else if (cp < 0x20) control(cp);
            else if (cp < 0x7F) out += char(cp);
            else if (cp < 0x10000) hex4(out, cp);
            else {
                uint32_t v = cp - 0x10000;
                hex4(out, 0xD800 + (v >> 10));
                hex4(out, 0xDC00 + (v & 0x3FF));
            }
        });
    }
    out += '"';
}

}  // namespace

std::string fulltest_marker_json(const FulltestTaskRecord& t) {
    std::string out = "{\n  \"factor_name\": ";
    json_string(out, t.factor_name, true);
    out += ",\n  \"gap\": " + std::to_string(t.gap) + ",\n  \"stage\": ";
    json_string(out, t.stage, true);
    out += ",\n  \"task_key\": ";
    json_string(out, t.task_key, true);
    out += "\n}";
    return out;
}

std::string fulltest_worker_config_json(const FulltestSettings& s, const std::vector<std::string>& names) {
    std::string out;
    auto member = [&](const char* key, std::string_view value) {
        out += out.empty() ? "{" : ",";
        json_string(out, key, false);
        out += ':';
        json_string(out, value, false);
    };
    member("ver", s.ver);
    member("temp_root", s.temp_root);
    member("source_dir", s.source_dir);
    out += ",\"factor_names\":[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ',';
        json_string(out, names[i], false);
    }
    out += ']';
    member("start_date", s.start_date);
    member("backtest_start_date", s.backtest_start_date);
    member("end_date", s.end_date);
    member("style_data_path", s.style_data_path);
    out += ",\"min_valid\":" + std::to_string(s.min_valid);
    member("index_name", s.index_name);
    out += '}';
    return out;
}

std::string fulltest_worker_script(std::string_view project_root) {
    // The root as a bytes literal decoded like the environment: any byte sequence survives.
    std::string lit = "b\"";
    for (unsigned char c : project_root) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            lit += char(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            lit += buf;
        }
    }
    lit += '"';
    return "#!/usr/bin/env python3\n"
           "import os\n"
           "import sys\n"
           "\n"
           "project_root = os.environ.get(\"REDO_R4_PROJECT_ROOT\", os.fsdecode(" + lit + "))\n"
           "if project_root not in sys.path:\n"
           "    sys.path.insert(0, project_root)\n"
           "\n"
           "from vellum_kit.redo_r4 import run_redo_r4_fulltest_worker\n"
           "\n"
           "if __name__ == \"__main__\":\n"
           "    run_redo_r4_fulltest_worker()\n";
}

// ---------------------------------------------------------------------------------------------
// Console lines
// ---------------------------------------------------------------------------------------------

namespace {

std::string hms(uint64_t s) {
    return std::to_string(s / 3600) + "h" + std::to_string((s % 3600) / 60) + "m" + std::to_string(s % 60);
}

}  // namespace

std::string fulltest_start_line(const std::string& time_text, uint64_t pending, uint64_t total, uint64_t restored) {
    return "\r[" + time_text + "] Fulltest 启动，待处理 " + std::to_string(pending) + "/" + std::to_string(total) +
           " 个任务，已恢复 " + std::to_string(restored) + " 个";
}

std::string fulltest_progress_line(const std::string& time_text, uint64_t processed, uint64_t restored,
                                   uint64_t total, std::chrono::nanoseconds elapsed, const BucketCounts& counts) {
    const uint64_t done = processed + restored;
    const double fraction = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
    char pct[64];
    std::snprintf(pct, sizeof pct, "%.1f", fraction * 100.0);
    const int64_t ns = elapsed.count() < 0 ? 0 : elapsed.count();
    const uint64_t whole_secs = static_cast<uint64_t>(ns) / 1000000000u;
    const double e = static_cast<double>(whole_secs) + static_cast<double>(static_cast<uint64_t>(ns) % 1000000000u) / 1e9;
    const double f = fraction == 0.0 ? 1.0 : fraction;
    const double estimate = e / f;
    uint64_t remaining = 0;
    if (estimate > e) {
        const double d = estimate - e;
        remaining = d >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(d);
    }
    return "\r[" + time_text + "] Fulltest 进度 " + std::to_string(done) + "/" + std::to_string(total) + " (" + pct +
           "%)，已恢复 " + std::to_string(restored) + " 个，g5-raw " + std::to_string(counts.get("g5-raw")) +
           "，g5-neu " + std::to_string(counts.get("g5-neu")) + "，g1-raw " + std::to_string(counts.get("g1-raw")) +
           "，g1-neu " + std::to_string(counts.get("g1-neu")) + "，已用" + hms(whole_secs) + "s，预计剩余" +
           hms(remaining) + "s";
}

// ---------------------------------------------------------------------------------------------
// Pipe documents
// ---------------------------------------------------------------------------------------------

Result<std::vector<uint8_t>> encode_fulltest_task(const FulltestTaskRecord& t) {
    for (const std::string* s : {&t.task_key, &t.factor_name, &t.stage})
        if (s->size() > 0xFFFFFFFFull) return runtime_error("序列化 fulltest 任务失败: string exceeds 4 GiB");
    mp::Writer w;
    w.bytes().reserve(48 + t.task_key.size() + t.factor_name.size() + t.stage.size());
    w.map_header(4);
    w.str("task_key");
    w.str(t.task_key);
    w.str("factor_name");
    w.str(t.factor_name);
    w.str("stage");
    w.str(t.stage);
    w.str("gap");
    w.integer(t.gap);
    return w.take();
}

bool decode_fulltest_worker_result(const uint8_t* data, std::size_t size, RedoR4FulltestWorkerResult& out,
                                   std::string& err) {
    static const std::vector<const char*> fields{"ok", "task_key", "factor_name", "stage", "gap", "error"};
    static const std::vector<bool> optional{false, false, false, false, false, true};
    mp::Reader r(data, size);
    out = RedoR4FulltestWorkerResult{};
    bool ok = mp::read_record_with_optional(r, "RedoR4FulltestWorkerResult", fields, optional, 1, [&](std::size_t f) {
        switch (f) {
            case 0: {
                mp::Marker m;
                if (!r.marker(m)) return false;
                if (m.kind != mp::Kind::Bool) return r.fail("invalid type: " + r.describe(m) + ", expected a boolean");
                out.ok = m.b;
                return true;
            }
            case 1: return r.read_text(out.task_key);
            case 2: return r.read_text(out.factor_name);
            case 3: return r.read_text(out.stage);
            case 4: {
                int64_t g = 0;
                if (!r.read_i64(g)) return false;
                if (g < INT32_MIN || g > INT32_MAX)
                    return r.fail("invalid value: integer `" + std::to_string(g) + "`, expected i32");
                out.gap = static_cast<int32_t>(g);
                return true;
            }
            default: {
                mp::Marker m;
                if (!r.marker(m)) return false;
                if (m.kind == mp::Kind::Nil) {
                    out.error.reset();
                    return true;
                }
                if (m.kind != mp::Kind::Str && m.kind != mp::Kind::Bin)
                    return r.fail("invalid type: " + r.describe(m) + ", expected a string");
                std::string_view sv;
                if (!r.payload(m, sv)) return false;
                if (!mp::utf8_valid(sv)) return r.fail("invalid value: string with invalid UTF-8, expected a string");
                out.error = std::string(sv);
                return true;
            }
        }
    });
    if (!ok) err = r.error();
    return ok;
}

namespace {

// Relay lines of different workers never interleave: each is one write under this lock.
std::mutex& stderr_lock() {
    static std::mutex mu;
    return mu;
}

}  // namespace

void relay_fulltest_worker_stderr(int fd, std::size_t index, bool verbose) noexcept {
    const std::string prefix = "[Redo R4 Fulltest][worker " + std::to_string(index) + "] ";
    pl::relay_lines(fd, verbose, [&](std::string_view line) {
        std::string text = prefix + pl::utf8_lossy(line) + "\n";
        std::lock_guard<std::mutex> g(stderr_lock());
        pl::write_all(2, text.data(), text.size());
    });
    ::close(fd);
}

// ---------------------------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------------------------

namespace {

int remove_entry_at(int dirfd, const char* name) {
    struct stat st{};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT ? 0 : errno;
    int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        int e = errno;
        ::close(fd);
        return e;
    }
    std::vector<std::string> names;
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

bool exists_nofollow(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string err_text(int e) { return std::strerror(e); }

}  // namespace

int remove_tree_nofollow(const std::string& path) {
    if (path.empty()) return ENOENT;
    return remove_entry_at(AT_FDCWD, path.c_str());
}

namespace {

// Writes the marker through "<key>.json.tmp" and a rename; the error text, or "" on success.
std::string write_marker(const std::string& done_dir, const FulltestTaskRecord& task) {
    const std::string text = fulltest_marker_json(task);
    const std::string target = done_dir + "/" + task.task_key + ".json";
    const std::string tmp = target + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return "写入 fulltest done 失败: " + err_text(errno);
    bool ok = pl::write_all(fd, text.data(), text.size());
    int e = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (!ok) return "写入 fulltest done 失败: " + err_text(e ? e : EIO);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return "原子替换 fulltest done 失败: " + err_text(errno);
    return std::string();
}

// Writes a console line to fd 1 at once; false with errno set when it cannot be written.
bool console_line(const std::string& text) { return pl::write_all(1, text.data(), text.size()); }

// ---------------------------------------------------------------------------------------------
// Worker threads
// ---------------------------------------------------------------------------------------------

// What a worker thread hands the driver: a reply to the task it sent, or an error text.
struct FulltestResultMessage {
    bool failed = false;
    std::string error;
    FulltestTaskRecord task;
    RedoR4FulltestWorkerResult reply;
};

using ResultChannel = pl::ResultChannel<FulltestResultMessage>;

class FulltestTaskQueue {
public:
    explicit FulltestTaskQueue(std::deque<FulltestTaskRecord> q) : q_(std::move(q)) {}
    std::optional<FulltestTaskRecord> take() {
        std::lock_guard<std::mutex> g(mu_);
        if (q_.empty()) return std::nullopt;
        FulltestTaskRecord t = std::move(q_.front());
        q_.pop_front();
        return t;
    }

private:
    std::mutex mu_;
    std::deque<FulltestTaskRecord> q_;
};

// What every worker thread shares with the driver; the driver outlives every worker thread.
struct WorkerShared {
    FulltestTaskQueue* queue = nullptr;
    ResultChannel* channel = nullptr;
    std::atomic<bool>* stop = nullptr;
    std::atomic<bool>* drop = nullptr;  // Ctrl-C: the tasks in hand are dropped, their children killed
    pl::RunDir* dir = nullptr;
    std::string python_path;
    std::string script;
    std::vector<std::string> env;
    std::chrono::milliseconds exit_grace{60000};
    bool verbose = false;
};

// The end of one worker's child: the stop frame, both protocol pipes closed (a child still
// writing meets a broken pipe instead of a full one), the exit awaited for the grace period,
// then a kill; the child is always reaped. The relay gets a moment to pass on the last lines.
void shut_down_child(pl::Child& c, std::chrono::milliseconds grace, const std::shared_ptr<simple::RelayDone>& relay_done,
                     std::thread& relay) noexcept {
    pl::send_stop_frame(c.in);
    c.close_in();
    c.close_out();
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (!pl::child_has_exited(c.pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!pl::child_has_exited(c.pid)) ::kill(c.pid, SIGKILL);
    pl::reap(c.pid);
    c.pid = -1;
    c.close_err();
    try {
        if (relay.joinable()) {
            // A process the child left behind may hold its standard error open: the relay then goes on alone.
            if (relay_done->wait_for(std::chrono::seconds(2))) relay.join();
            else relay.detach();
        }
    } catch (...) {
    }
}

void worker_body(std::size_t n, WorkerShared& sh) {
    auto fail = [&](std::string text) {
        sh.stop->store(true);
        FulltestResultMessage m;
        m.failed = true;
        m.error = std::move(text);
        sh.channel->send(std::move(m));
    };

    // 1-2: the script and the child.
    const std::string script_name = "redo_r4_fulltest_worker_" + std::to_string(n) + ".py";
    if (int e = sh.dir->write_file(script_name, sh.script)) {
        fail("创建 fulltest worker 脚本失败: " + err_text(e));
        return;
    }
    pl::Child child;
    if (int e = pl::spawn_child(sh.python_path, {sh.dir->path() + "/" + script_name}, sh.env, child)) {
        sh.dir->remove_file(script_name);
        fail("启动 fulltest worker 失败: " + err_text(e));
        return;
    }

    // 3: the relay owns the child's standard error.
    auto relay_done = std::make_shared<simple::RelayDone>();
    std::thread relay;
    try {
        const int fd = child.err;
        const bool verbose = sh.verbose;
        relay = std::thread([fd, n, verbose, relay_done] {
            pl::block_all_signals();
            relay_fulltest_worker_stderr(fd, n, verbose);
            relay_done->mark();
        });
        child.err = -1;
    } catch (...) {
        pl::discard_child(child);
        sh.dir->remove_file(script_name);
        fail("启动 fulltest worker 失败: stderr relay thread could not start");
        return;
    }

    // Whatever happens below, the child is stopped and reaped and the script removed.
    struct Cleanup {
        pl::Child& c;
        WorkerShared& sh;
        const std::string& script;
        std::shared_ptr<simple::RelayDone>& done;
        std::thread& relay;
        ~Cleanup() {
            shut_down_child(c, sh.drop->load() ? std::chrono::milliseconds(0) : sh.exit_grace, done, relay);
            sh.dir->remove_file(script);
        }
    } cleanup{child, sh, script_name, relay_done, relay};

    // 4-5: one task at a time; the stop flag is read only between tasks.
    if (sh.stop->load()) return;
    const pid_t pid = child.pid;
    // A child that has exited while a process it started keeps its output open would never
    // deliver the end of the stream: its exit ends the read instead.
    auto child_gone = [&] { return sh.drop->load() || (pl::child_has_exited(pid) && !pl::readable_now(child.out)); };
    for (;;) {
        std::optional<FulltestTaskRecord> task = sh.queue->take();
        if (!task) return;
        auto doc = encode_fulltest_task(*task);
        if (!doc.ok()) {
            fail(doc.error().message);
            return;
        }
        if (!pl::send_frame(child.in, doc.value())) {
            fail("发送 fulltest 任务失败: " + err_text(errno ? errno : EIO));
            return;
        }
        std::vector<uint8_t> buf;
        bool at_length = false;
        const pl::IoStatus st = pl::read_reply_frame(child.out, buf, child_gone, at_length);
        if (st != pl::IoStatus::Ok) {
            const std::string why =
                st == pl::IoStatus::Aborted ? "worker process exited, its output still held open" : pl::io_status_text(st);
            fail(std::string(at_length ? "读取 fulltest worker 结果长度失败: " : "读取 fulltest worker 结果失败: ") + why);
            return;
        }
        FulltestResultMessage m;
        std::string err;
        if (!decode_fulltest_worker_result(buf.data(), buf.size(), m.reply, err)) {
            fail("解析 fulltest worker 结果失败: " + err);
            return;
        }
        if (m.reply.task_key != task->task_key) {
            fail("解析 fulltest worker 结果失败: 回复的 task_key " + in_quotes(m.reply.task_key) + " 与发送的任务 " +
                 in_quotes(task->task_key) + " 不符");
            return;
        }
        if (!m.reply.ok) {
            fail("fulltest 任务 " + m.reply.task_key + " 失败: " + (m.reply.error ? *m.reply.error : "未知错误"));
            return;
        }
        m.task = std::move(*task);
        if (!sh.channel->send(std::move(m))) {
            sh.stop->store(true);
            return;
        }
        if (sh.stop->load()) return;
    }
}

// The body of one worker thread: it ends having released its sending end, its child reaped.
void fulltest_worker_loop(std::size_t n, WorkerShared& sh) noexcept {
    pl::block_all_signals();  // the process's signals go to the interpreter's thread; EPIPE here
    try {
        worker_body(n, sh);
    } catch (const std::exception& e) {
        sh.stop->store(true);
        try {
            FulltestResultMessage m;
            m.failed = true;
            m.error = std::string("fulltest worker 内部错误: ") + e.what();
            sh.channel->send(std::move(m));
        } catch (...) {
        }
    } catch (...) {
        sh.stop->store(true);
    }
    sh.channel->sender_done();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The driver
// ---------------------------------------------------------------------------------------------

Result<FulltestOutcome> run_fulltest_queue(const FulltestSettings& s) {
    // 1: the clock.
    const auto t0 = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::steady_clock::now() - t0; };

    // 2: the done directory.
    const std::string done_dir = (std::filesystem::path(s.cache_root) / "postprocess_fulltest" / "done").string();
    if (!s.resume && exists_nofollow(done_dir)) {
        if (int e = remove_tree_nofollow(done_dir)) return runtime_error("删除旧 fulltest 恢复目录失败: " + err_text(e));
    }
    {
        std::error_code ec;
        std::filesystem::create_directories(done_dir, ec);
        if (ec) return runtime_error("创建 fulltest done 目录失败: " + ec.message());
        struct stat st{};
        if (::stat(done_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return runtime_error("创建 fulltest done 目录失败: " + err_text(ENOTDIR));
    }

    // 3-4: factor list and task list.
    const std::vector<std::string> factors = fulltest_factor_list(s.gap5_selected, s.gap1_selected);
    std::vector<FulltestTaskRecord> tasks = fulltest_task_list(s.gap5_selected, s.gap1_selected);
    if (auto e = fulltest_task_list_error(tasks)) return *e;
    const uint64_t total = tasks.size();

    // 5: resume.
    FulltestOutcome out;
    std::deque<FulltestTaskRecord> queue;
    for (auto& t : tasks) {
        if (s.resume && exists_nofollow(done_dir + "/" + t.task_key + ".json")) {
            ++out.restored;
            count_fulltest_bucket(out.buckets, t.stage, t.gap);
        } else {
            queue.push_back(std::move(t));
        }
    }
    const uint64_t pending = queue.size();

    // 6: the start line.
    if (!console_line(fulltest_start_line(pl::local_time_text(false), pending, total, out.restored)))
        return runtime_error("刷新 fulltest 启动进度失败: " + err_text(errno));

    auto progress = [&]() -> bool {
        return console_line(
            fulltest_progress_line(pl::local_time_text(false), out.processed, out.restored, total, elapsed(), out.buckets));
    };

    // 7: nothing to run.
    if (pending == 0) {
        if (!progress()) return runtime_error("刷新 fulltest 进度失败: " + err_text(errno));
        console_line("\n");
        return out;
    }

    // 8: the workers.
    pl::RunDir dir;
    if (int e = dir.create("zembra_fulltest_")) return runtime_error("创建 fulltest worker 脚本失败: " + err_text(e));
    const uint64_t count = std::min<uint64_t>(std::max<uint64_t>(total, 1), s.fulltest_jobs);
    FulltestTaskQueue task_queue(std::move(queue));
    ResultChannel channel(static_cast<std::size_t>(count));
    std::atomic<bool> stop{false}, drop{false};
    WorkerShared shared;
    shared.queue = &task_queue;
    shared.channel = &channel;
    shared.stop = &stop;
    shared.drop = &drop;
    shared.dir = &dir;
    shared.python_path = s.python_path;
    shared.script = fulltest_worker_script(s.project_root);
    shared.exit_grace = s.exit_grace;
    shared.verbose = s.verbose;
    {
        std::vector<std::string> env = pl::child_environment(true);
        const std::pair<std::string, std::string> set[] = {{"REDO_R4_PROJECT_ROOT", s.project_root},
                                                            {"PYTHONPATH", s.project_root},
                                                            {"REDO_R4_FULLTEST_WORKER_CONFIG",
                                                             fulltest_worker_config_json(s, factors)}};
        std::vector<std::string> kept;
        kept.reserve(env.size() + 3);
        for (auto& v : env) {
            bool replaced = false;
            for (const auto& [name, value] : set)
                if (v.size() > name.size() && v.compare(0, name.size(), name) == 0 && v[name.size()] == '=')
                    replaced = true;
            if (!replaced) kept.push_back(std::move(v));
        }
        for (const auto& [name, value] : set) kept.push_back(name + "=" + value);
        shared.env = std::move(kept);
    }

    std::string failure;
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        try {
            workers.emplace_back(fulltest_worker_loop, static_cast<std::size_t>(i), std::ref(shared));
        } catch (const std::exception& e) {
            // The threads not started give up their sending ends; the started ones see the stop.
            stop.store(true);
            for (uint64_t j = i; j < count; ++j) channel.sender_done();
            failure = std::string("创建 fulltest worker 线程失败: ") + e.what();
            break;
        }
    }

    // 9: collect until every queued task is recorded. Any failure stops the queue; the workers
    // then finish the task in hand, and what they still deliver is not recorded.
    // Ctrl-C is such a failure, except that the tasks in hand are dropped (their children killed).
    const common::StopToken interrupt = common::current_stop_token();
    while (failure.empty() && out.processed < pending) {
        if (interrupt.poll()) {
            drop.store(true);
            failure = common::stopped().message;
            break;
        }
        if (!channel.wait_for(std::chrono::milliseconds(50))) continue;
        std::optional<FulltestResultMessage> m = channel.recv();
        if (!m) {
            failure = "fulltest worker 通道提前关闭";
            break;
        }
        if (m->failed) {
            failure = std::move(m->error);
            break;
        }
        failure = write_marker(done_dir, m->task);
        if (!failure.empty()) break;
        count_fulltest_bucket(out.buckets, m->task.stage, m->task.gap);
        ++out.processed;
        if (!progress()) failure = "刷新 fulltest 进度失败: " + err_text(errno);
    }
    if (!failure.empty()) {
        stop.store(true);
        channel.receiver_done();
    }

    // 10: every worker has sent its stop frame and reaped its child.
    for (auto& w : workers) w.join();
    dir.remove();
    console_line("\n");
    if (!failure.empty()) return runtime_error(std::move(failure));
    return out;
}

}  // namespace zb::redo_r4
