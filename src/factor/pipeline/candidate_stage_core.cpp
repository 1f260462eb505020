// Candidate stage driver.
#include "factor/pipeline/candidate_stage.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "core/forced_unwind.hpp"
#include "core/thread_start.hpp"
#include "core/stop_token.hpp"
#include "factor/pipeline/candidate_stage_metrics.hpp"
#include "factor/pipeline/metric_files.hpp"

namespace zb::redo_r4 {
namespace {

// Writes a console line to standard output at once. Text the process buffered in stdio (the
// style loader's status lines) goes out first, so the lines keep their order.
Result<void> console_write(const std::string& text) {
    std::fflush(stdout);
    const char* p = text.data();
    std::size_t n = text.size();
    while (n > 0) {
        ssize_t w = ::write(STDOUT_FILENO, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return runtime_error(std::string("刷新进度输出失败: ") + std::strerror(errno));
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

void split_hms(uint64_t t, std::string& out) {
    out += std::to_string(t / 3600);
    out += 'h';
    out += std::to_string((t % 3600) / 60);
    out += 'm';
    out += std::to_string(t % 60);
    out += 's';
}

// A source name in single quotes with its control characters escaped as Python writes them, so
// that a NUL or a line feed in the name shows in the message.
std::string quoted_name(const std::string& name) {
    std::string out = "'";
    for (unsigned char c : name) {
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n' || c == '\r' || c == '\t') {
            out += '\\';
            out += c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '\'';
    return out;
}

// A source name is the stem of a file in "task_results" (the name and ".msgpack"): it must not
// reach into another folder or be cut short by the system.
bool is_file_stem(const std::string& name) {
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

std::string local_time_text() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf, n);
}

std::string candidate_start_line(const std::string& time, std::size_t pending, std::size_t total, std::size_t restored) {
    return "\r[" + time + "] Redo R4 启动，待处理 " + std::to_string(pending) + "/" + std::to_string(total) +
           " 个原始因子，已恢复 " + std::to_string(restored) + " 个";
}

std::string candidate_progress_line(const std::string& time, std::size_t k, std::size_t pending, std::size_t restored,
                                    double elapsed) {
    const double frac = pending ? static_cast<double>(k) / static_cast<double>(pending) : 0.0;
    char pct[48];
    std::snprintf(pct, sizeof pct, "%.1f", 100.0 * frac);
    const double e = elapsed > 0.0 ? elapsed : 0.0;
    uint64_t remaining = 0;
    if (frac > 0.0) {
        const double total = e / frac;
        if (total > e) {
            const double r = std::trunc(total - e);
            remaining = r >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(r);
        }
    }
    std::string line = "\r[" + time + "] Redo R4 进度 " + std::to_string(k) + "/" + std::to_string(pending) + " (" +
                       pct + "%)，已恢复 " + std::to_string(restored) + " 个，已用";
    split_hms(static_cast<uint64_t>(e), line);
    line += "，预计剩余";
    split_hms(remaining, line);
    return line;
}

Result<void> validate_candidate_params(const CandidateStageParams& p) {
    if (p.factor_names.size() != p.factor_paths.size())
        return value_error("factor_names 和 factor_paths 长度必须一致");
    if (p.n_jobs == 0) return value_error("n_jobs 必须大于 0");
    if (p.thresholds.ic_more_important_gap5.has_value() != p.thresholds.ic_more_important_gap1.has_value())
        return value_error("ic_more_important_gap5 和 ic_more_important_gap1 必须同时有值或同时为 None");
    for (const std::string& name : p.factor_names)
        if (!is_file_stem(name))
            return value_error("factor_names 中的名称不能用作文件名 (不能含 \"/\" 或 NUL 字符): " +
                               quoted_name(name));
    return {};
}

CandidateSharedInputs candidate_inputs_from(const CandidateStageParams& p) {
    CandidateSharedInputs in;
    in.dates = p.dates;
    in.stocks = p.stocks;
    in.windows = p.windows;
    in.thresholds = p.thresholds;
    in.min_valid = p.min_valid;
    in.backtest_start = p.backtest_start;
    in.fold = p.fold;
    in.paths = {p.ret_gap1_path, p.ret_sum_gap1_path, p.ret_gap5_path, p.ret_sum_gap5_path, p.restrict_path,
                p.index_ret_path};
    return in;
}

Result<void> read_candidate_arrays(const CandidateStageParams& p, CandidateSharedInputs& into) {
    struct Input {
        const std::string* path;
        const char* prefix;
        MatrixF32* out;
    };
    const Input matrices[5] = {
        {&p.ret_gap1_path, "读取 ret_gap1.npy 失败: ", &into.ret_gap1},
        {&p.ret_sum_gap1_path, "读取 ret_sum_gap1.npy 失败: ", &into.ret_sum_gap1},
        {&p.ret_gap5_path, "读取 ret_gap5.npy 失败: ", &into.ret_gap5},
        {&p.ret_sum_gap5_path, "读取 ret_sum_gap5.npy 失败: ", &into.ret_sum_gap5},
        {&p.restrict_path, "读取 restrict.npy 失败: ", &into.restrict_},
    };
    for (const Input& in : matrices) {
        auto r = read_npy_f32(*in.path, 2);
        if (!r.ok()) return runtime_error(in.prefix + r.error().message);
        in.out->rows = r->shape[0];
        in.out->cols = r->shape[1];
        in.out->data = std::move(r->data);
    }
    auto r = read_npy_f32(p.index_ret_path, 1);
    if (!r.ok()) return runtime_error("读取 index_ret.npy 失败: " + r.error().message);
    into.index_ret = std::move(r->data);
    return {};
}

Result<CandidateStageCounts> run_candidate_stage(const CandidateStageParams& p, const StagePrepare& prepare) {
    const auto started = std::chrono::steady_clock::now();
    const std::filesystem::path cache_root(p.cache_root);
    const std::filesystem::path results_dir = cache_root / "task_results";
    const std::filesystem::path logs_dir = cache_root / "logs";
    const std::filesystem::path log_path = logs_dir / "completed_sources.txt";

    {
        std::error_code ec;
        std::filesystem::create_directories(results_dir, ec);
        if (ec) return runtime_error("创建 task_results 目录失败: " + ec.message());
        std::filesystem::create_directories(logs_dir, ec);
        if (ec) return runtime_error("创建 logs 目录失败: " + ec.message());
    }

    std::optional<CandidateWorkerBody> body;
    {
        auto prepared = prepare(p);
        if (!prepared.ok()) return runtime_error(std::move(prepared.error().message));
        body.emplace(std::move(prepared.value()));
    }

    TailMetrics metrics = new_tail_metrics();
    ResumeState resume = scan_stored_results(p.factor_names, p.factor_paths, results_dir, metrics);
    const std::size_t pending = resume.pending.size();
    const std::size_t restored = resume.restored;

    if (pending > 0) ZB_CHECK(console_write(candidate_start_line(local_time_text(), pending, p.factor_names.size(), restored)));

    auto [job_tx, job_rx] = channel::unbounded<StringPairMessage>();
    auto [outcome_tx, outcome_rx] = channel::unbounded<CandidateOutcome>();
    for (PendingSource& s : resume.pending) job_tx.send(StringPairMessage{std::move(s.name), std::move(s.path)});
    resume.pending.clear();
    job_tx.close();

    // The run's own stop flag: set when the run ends early (a failed source, Ctrl-C), it makes
    // every worker leave its source at the next check and take no further one.
    common::StopSource run_stop;
    const common::StopToken worker_token = run_stop.token();
    std::vector<zb::common::Thread> workers;
    std::string start_failure;
    try {
        workers.reserve(static_cast<std::size_t>(p.n_jobs));
    } catch (const std::exception& e) {
        start_failure = e.what();
    }
    for (uint64_t i = 0; start_failure.empty() && i < p.n_jobs; ++i) {
        try {
            workers.emplace_back([worker_token](const CandidateWorkerBody& run, CandidateJobReceiver jobs,
                                                CandidateOutcomeSender outcomes) {
                common::StopScope scope(worker_token);
                run(std::move(jobs), std::move(outcomes));
            }, *body, job_rx, outcome_tx);
        } catch (const std::exception& e) {
            start_failure = e.what();
        }
    }
    // The workers hold the only outcome senders and the only shares of the inputs now. The
    // driver keeps a job receiver: it takes the queued jobs away when the run ends early.
    outcome_tx.close();
    body.reset();

    std::size_t processed = 0;
    // Stores one finished source: its result file, then its line in the completed log.
    auto store = [&](const TailTaskResult& result) -> std::optional<PendingPyError> {
        std::string save_error;
        if (!save_tail_task_result(task_result_path(results_dir, result.source_factor), result, save_error))
            return runtime_error(std::move(save_error));
        auto logged = append_completed_source(log_path, result.source_factor);
        if (!logged.ok()) return std::move(logged.error());
        return std::nullopt;
    };

    // Ends the run early: the queued jobs are taken away, the workers leave their sources at
    // their next check of the stop flag, and a source that still finishes meanwhile is stored
    // as it arrives, so that the next run restores it. Returns once every worker has ended:
    // nothing of the call runs after it has returned.
    auto stop_and_join = [&](bool store_arrivals) {
        run_stop.request_stop();
        while (job_rx.recv()) {
        }
        job_rx.close();
        while (auto outcome = outcome_rx.recv()) {
            if (auto* done = std::get_if<TailTaskResult>(&*outcome); done && store_arrivals)
                if (store(*done)) store_arrivals = false;  // the first failure stays the run's error
        }
        for (zb::common::Thread& t : workers) {
            try {
                if (t.joinable()) t.join();
            } ZB_CATCH_ALL {
            }
        }
    };

    if (!start_failure.empty()) {
        stop_and_join(true);
        return runtime_error("启动 Redo R4 worker 线程失败: " + start_failure);
    }

    std::optional<PendingPyError> failure;
    bool store_failed = false;
    // Ctrl-C ends the run like a failure: what is saved stays, a resumed run does the rest.
    const common::StopToken stop = common::current_stop_token();
    for (;;) {
        if (stop.poll()) {
            failure = common::stopped();
            break;
        }
        if (!outcome_rx.wait_for(std::chrono::milliseconds(50))) continue;
        auto outcome = outcome_rx.recv();
        if (!outcome) break;
        if (auto* failed = std::get_if<CandidateFailure>(&*outcome)) {
            failure = runtime_error("处理因子 " + failed->source_name + " 失败: " + failed->error + "\n");
            break;
        }
        TailTaskResult result = std::move(std::get<TailTaskResult>(*outcome));
        if (auto e = store(result)) {
            failure = std::move(*e);
            store_failed = true;
            break;
        }
        merge_tail_task_result(metrics, std::move(result));
        ++processed;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        auto shown = console_write(candidate_progress_line(local_time_text(), processed, pending, restored, elapsed));
        if (!shown.ok()) {
            failure = std::move(shown.error());
            break;
        }
    }
    if (!failure && pending > 0) {
        auto ended = console_write("\n");
        if (!ended.ok()) failure = std::move(ended.error());
    }
    if (failure) {
        stop_and_join(!store_failed);
        return std::move(*failure);
    }
    bool join_failed = false;
    for (zb::common::Thread& t : workers) {
        try {
            t.join();
        } ZB_CATCH_ALL {
            join_failed = true;
        }
    }
    if (join_failed) return runtime_error("Redo R4 worker 线程 join 失败");

    auto written = write_candidate_metrics(cache_root, metrics);
    if (!written.ok()) return runtime_error(std::move(written.error().message));

    CandidateStageCounts counts;
    counts.processed = processed;
    counts.restored = restored;
    counts.rolled_gap1 = metrics.summary_rolled_gap1.size();
    counts.rolled_gap5 = metrics.summary_rolled_gap5.size();
    counts.neu_gap1 = metrics.summary_neu_gap1.size();
    counts.neu_gap5 = metrics.summary_neu_gap5.size();
    return counts;
}

}  // namespace zb::redo_r4
