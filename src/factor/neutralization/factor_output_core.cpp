// Parquet output of the batch neutralization: one record batch of the dates and the residual
// columns, written to a temporary file that replaces the target only when it is complete.
#include "factor/neutralization/factor_output.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/util/compression.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string_view>

#include "core/process_seen.hpp"
#include "core/stop_token.hpp"
#include "core/thread_pool.hpp"
#include "io/parquet/parquet_arrow.hpp"

namespace zb::factorio {

namespace {

constexpr int64_t kMaxRowGroupRows = 200000;
constexpr int kColumnsPerWriteback = 256;

std::string errno_text(int e) { return std::strerror(e); }

// Removes the temporary file unless released (the rename consumed it).
class TempFileGuard {
public:
    explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
    ~TempFileGuard() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    void release() { path_.clear(); }

private:
    std::string path_;
};

// Creates a new file with a unique name beside `target` (O_EXCL: never an existing file):
// "." + the target's name + "." + the writer's process id + "-" + a random tag + ".tmp". The
// writer holds an exclusive advisory lock on it until the file is renamed or removed, so that
// the next run over the folder can tell a live writer's file from one a killed run left.
Result<std::pair<int, std::string>> create_temporary_beside(const std::string& target) {
    static std::atomic<std::uint64_t> sequence{0};
    const std::filesystem::path t(target);
    const std::string dir = t.has_parent_path() ? t.parent_path().string() : std::string(".");
    const std::string stem = "." + t.filename().string();
    std::random_device rd;
    int last = 0;
    for (int attempt = 0; attempt < 64; ++attempt) {
        const std::uint64_t tag = (static_cast<std::uint64_t>(rd()) << 20) ^ sequence.fetch_add(1);
        const std::string name = dir + "/" + stem + "." + std::to_string(::getpid()) + "-" + std::to_string(tag) + ".tmp";
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            last = errno;
            if (last != EEXIST) break;
            continue;
        }
        // Locked, and still the file the name gives: a cleaner that took the name away between
        // the two steps makes this try another name.
        struct stat by_fd {}, by_name {};
        const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        const bool same = ::fstat(fd, &by_fd) == 0 && ::lstat(name.c_str(), &by_name) == 0 &&
                          by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
        if (locked && same) return std::make_pair(fd, name);
        if (same) ::unlink(name.c_str());  // a cleaner holds it for a moment: give the name up
        ::close(fd);
        last = EEXIST;
    }
    return runtime_error("创建输出文件失败: " + errno_text(last));
}

// The process id in a temporary output's name, when `name` has the form written above for a
// factor file (".<something>.parquet.<pid>-<tag>.tmp").
std::optional<pid_t> temporary_writer_pid(const std::string& name) {
    constexpr std::string_view kTail = ".tmp", kExt = ".parquet.";
    if (name.size() < 1 + kExt.size() + 3 + kTail.size() || name[0] != '.' ||
        name.compare(name.size() - kTail.size(), kTail.size(), kTail) != 0)
        return std::nullopt;
    const std::size_t end = name.size() - kTail.size();
    std::size_t dash = end;
    while (dash > 0 && name[dash - 1] >= '0' && name[dash - 1] <= '9') --dash;
    if (dash == end || dash == 0 || name[dash - 1] != '-') return std::nullopt;
    std::size_t pid_end = dash - 1, pid_start = pid_end;
    while (pid_start > 0 && name[pid_start - 1] >= '0' && name[pid_start - 1] <= '9') --pid_start;
    if (pid_start == pid_end || pid_end - pid_start > 9 || pid_start < kExt.size() + 1) return std::nullopt;
    if (name.compare(pid_start - kExt.size(), kExt.size(), kExt) != 0) return std::nullopt;
    return static_cast<pid_t>(std::stoul(name.substr(pid_start, pid_end - pid_start)));
}

// Flushes the file's data and then its directory entry to stable storage.
bool sync_path(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;  // EINVAL: the file system keeps no such state
    ::close(fd);
    return ok;
}

}  // namespace

// Column k of the residual matrix (T x K, row-major) as a Float64 array, null where NaN.
static Result<std::shared_ptr<arrow::Array>> build_output_column(const std::vector<double>& residuals,
                                                                 std::size_t rows, std::size_t cols, std::size_t k) {
    std::string err;
    auto out = pq::float64_array_nan_as_null(residuals.data() + k, static_cast<int64_t>(rows),
                                             static_cast<std::ptrdiff_t>(cols), &err);
    if (!out) return runtime_error("创建RecordBatch失败: " + err);
    return out;
}

Result<void> write_neutralized_file(const std::string& target, const std::vector<int64_t>& dates,
                                    const std::vector<std::string>& codes, const std::vector<double>& residuals) {
    const std::size_t rows = dates.size();
    const std::size_t k_count = codes.size();

    // Record batch: "date" then the residual columns in code order.
    arrow::FieldVector fields;
    fields.reserve(k_count + 1);
    fields.push_back(arrow::field("date", arrow::int64(), /*nullable=*/false));
    for (const auto& c : codes) fields.push_back(arrow::field(c, arrow::float64(), /*nullable=*/true));
    auto schema = arrow::schema(std::move(fields));

    std::vector<std::shared_ptr<arrow::Array>> columns(k_count + 1);
    {
        std::string err;
        columns[0] = pq::int64_array(dates.data(), static_cast<int64_t>(rows), &err);
        if (!columns[0]) return runtime_error("创建RecordBatch失败: " + err);
    }
    const common::StopToken stop = common::current_stop_token();
    std::vector<std::optional<PendingPyError>> column_errors(k_count);
    common::parallel_for_index_or_stop(0, k_count, [&](std::size_t k) {
        try {
            auto built = build_output_column(residuals, rows, k_count, k);
            if (built.ok()) columns[k + 1] = std::move(built.value());
            else column_errors[k] = std::move(built.error());
        } catch (const std::bad_alloc&) {
            column_errors[k] = memory_error("内存不足");
        }
    });
    if (stop.stop_requested()) return common::stopped();  // some columns were never built
    for (auto& e : column_errors)
        if (e) return std::move(*e);
    auto batch = arrow::RecordBatch::Make(schema, static_cast<int64_t>(rows), std::move(columns));
    if (arrow::Status st = batch->Validate(); !st.ok()) return runtime_error("创建RecordBatch失败: " + pq::status_text(st));

    // The file: a fresh temporary beside the target.
    ZB_TRY(auto created, create_temporary_beside(target));
    const int fd = created.first;
    const std::string temp = created.second;
    TempFileGuard guard(temp);
    auto stream = arrow::io::FileOutputStream::Open(fd);  // owns fd from here on
    if (!stream.ok()) {
        ::close(fd);
        return runtime_error("创建输出文件失败: " + pq::status_text(stream.status()));
    }
    std::shared_ptr<arrow::io::FileOutputStream> sink = *stream;

    parquet::WriterProperties::Builder props;
    props.compression(arrow::Compression::LZ4_HADOOP)
        ->version(parquet::ParquetVersion::PARQUET_1_0)
        ->write_batch_size(10000)
        ->max_row_group_length(kMaxRowGroupRows);
    parquet::ArrowWriterProperties::Builder arrow_props;
    arrow_props.store_schema();

    auto opened = parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(), sink, props.build(),
                                                   arrow_props.build());
    if (!opened.ok()) {
        (void)sink->Close();
        return runtime_error("创建Arrow写入器失败: " + pq::status_text(opened.status()));
    }
    std::unique_ptr<parquet::arrow::FileWriter> writer = std::move(*opened);
    // The batch goes in as a one-chunk table: the writer then fills each column of a row group
    // in turn instead of keeping every column writer of a wide file buffered at once, which
    // costs a multiple of the data in memory and time. Row groups stay at 200,000 rows.
    auto table = arrow::Table::FromRecordBatches(schema, {batch});
    if (!table.ok()) {
        (void)writer->Close();
        (void)sink->Close();
        return runtime_error("写入数据失败: " + pq::status_text(table.status()));
    }
    // Row group by row group and column by column, as WriteTable itself goes, with a look at the
    // stop token before each column chunk; a stopped file is never renamed into place.
    const std::shared_ptr<arrow::Table>& whole = *table;
    const int64_t total_rows = whole->num_rows();
    for (int64_t offset = 0; offset == 0 || offset < total_rows; offset += kMaxRowGroupRows) {
        const int64_t size = std::min<int64_t>(kMaxRowGroupRows, total_rows - offset);
        arrow::Status st = writer->NewRowGroup();
        for (int c = 0; st.ok() && c < whole->num_columns(); ++c) {
            if (stop.stop_requested()) break;
            st = writer->WriteColumnChunk(whole->column(c), offset, size);
            // Writeback starts as the file grows, so the flush at the end has little to wait for.
            if (c % kColumnsPerWriteback == kColumnsPerWriteback - 1)
                (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        }
        if (!st.ok() || stop.stop_requested()) {
            (void)writer->Close();
            (void)sink->Close();
            if (st.ok()) return common::stopped();
            return runtime_error("写入数据失败: " + pq::status_text(st));
        }
    }
    if (arrow::Status st = writer->Close(); !st.ok()) {
        (void)sink->Close();
        return runtime_error("关闭写入器失败: " + pq::status_text(st));
    }
    if (arrow::Status st = sink->Close(); !st.ok()) return runtime_error("关闭写入器失败: " + pq::status_text(st));
    if (!sync_path(temp, O_RDONLY)) return runtime_error("关闭写入器失败: " + errno_text(errno));

    // Only a complete file takes the real name.
    if (::rename(temp.c_str(), target.c_str()) != 0) return runtime_error("创建输出文件失败: " + errno_text(errno));
    guard.release();
    const std::filesystem::path t(target);
    (void)sync_path(t.has_parent_path() ? t.parent_path().string() : std::string("."), O_RDONLY | O_DIRECTORY);
    return Unit{};
}

void remove_abandoned_temporaries(const std::string& output_dir) {
    DIR* d = ::opendir(output_dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
        if (temporary_writer_pid(e->d_name)) names.emplace_back(e->d_name);
    ::closedir(d);
    for (const std::string& name : names) {
        const std::string path = output_dir + "/" + name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat by_fd {}, by_name {};
        // A writer holds its file's lock for as long as it lives; the kernel lets go of it when the
        // writer dies. Taken here, it proves no live writer of this build has the file.
        bool abandoned = ::fstat(fd, &by_fd) == 0 && S_ISREG(by_fd.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (abandoned) {
            // The named process may still be writing it without a lock (an older build), or be
            // about to take the lock it has just created the file for: it is left alone unless it
            // is gone, or started after the file was last written (its id was given again).
            const pid_t pid = *temporary_writer_pid(name);
            if (pid <= 0) {
                abandoned = false;
            } else {
                const double written = static_cast<double>(by_fd.st_mtim.tv_sec) + by_fd.st_mtim.tv_nsec * 1e-9;
                abandoned = zb::common::owner_gone(pid, written);
            }
        }
        if (abandoned && ::lstat(path.c_str(), &by_name) == 0 && by_fd.st_dev == by_name.st_dev &&
            by_fd.st_ino == by_name.st_ino)
            (void)::unlink(path.c_str());
        ::close(fd);
    }
}

}  // namespace zb::factorio
