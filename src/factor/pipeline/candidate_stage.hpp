// The candidate stage driver: loads the run-wide inputs once, restores the stored results,
// hands the pending sources to exactly `n_jobs` worker threads over two unbounded channels, and
// alone stores, logs and merges each result as it arrives; at the end it writes the metric files.
// Python-free: the entry converts the arguments and calls `run_candidate_stage` without the
// interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "factor/pipeline/candidate_worker.hpp"
#include "io/npy/npy_format.hpp"
#include "factor/pipeline/task_result.hpp"

namespace zb::redo_r4 {

// The converted arguments of one run, in the order of the Python signature.
struct CandidateStageParams {
    std::vector<std::string> factor_names;
    std::vector<std::string> factor_paths;
    std::vector<int32_t> dates;
    std::vector<std::string> stocks;
    std::vector<uint64_t> windows;
    bool fold = false;
    uint64_t n_jobs = 0;
    uint64_t min_valid = 0;
    std::string cache_root;
    std::string style_data_path;
    std::string ret_gap1_path;
    std::string ret_sum_gap1_path;
    std::string ret_gap5_path;
    std::string ret_sum_gap5_path;
    std::string restrict_path;
    std::string index_ret_path;
    int32_t backtest_start = 0;
    CandidateThresholds thresholds;
};

// The argument checks, in order (ValueError): the three of the signature's rules, then every
// source name must be usable as a file stem in one folder (no "/", no NUL).
Result<void> validate_candidate_params(const CandidateStageParams& p);

// Reads the six input arrays into `into`, in the order ret_gap1, ret_sum_gap1, ret_gap5,
// ret_sum_gap5, restrict, index_ret; the first failure is "读取 <name>.npy 失败: " and the
// reader's text. Shapes are not compared with each other or with dates and stocks.
Result<void> read_candidate_arrays(const CandidateStageParams& p, CandidateSharedInputs& into);

// The inputs and thresholds of `p` without the arrays and the style data.
CandidateSharedInputs candidate_inputs_from(const CandidateStageParams& p);

// The body every worker thread runs over its own ends of the two channels; it holds its share of
// the run-wide inputs and touches no Python object.
using CandidateWorkerBody = std::function<void(CandidateJobReceiver, CandidateOutcomeSender)>;
// Loads the run-wide inputs (style data, arrays) and builds the worker body over them.
using StagePrepare = std::function<Result<CandidateWorkerBody>(const CandidateStageParams&)>;

struct CandidateStageCounts {
    std::size_t processed = 0;
    std::size_t restored = 0;
    std::size_t rolled_gap1 = 0, rolled_gap5 = 0, neu_gap1 = 0, neu_gap5 = 0;
};

// The whole run after validation; every failure is a RuntimeError with the driver's text.
// After the first failure (or Ctrl-C, the caller's stop token) no further source is handed out:
// the workers leave the source in hand at their next check of the run's stop flag, a source that
// still finishes meanwhile is stored as it arrives, and every worker has ended before the error
// returns; no metric files are written.
Result<CandidateStageCounts> run_candidate_stage(const CandidateStageParams& p, const StagePrepare& prepare);

// The run of the module: the style data of `style_data_path`, the six arrays and the candidate
// computation of each source.
Result<CandidateWorkerBody> prepare_candidate_stage(const CandidateStageParams& p);

// Console lines (without the leading carriage return's flush): the start line and the progress
// line after k of P pending sources, R restored, `elapsed` seconds since the start.
std::string candidate_start_line(const std::string& time, std::size_t pending, std::size_t total, std::size_t restored);
std::string candidate_progress_line(const std::string& time, std::size_t k, std::size_t pending, std::size_t restored,
                                    double elapsed);
// The local time as "%Y-%m-%d %H:%M:%S".
std::string local_time_text();

}  // namespace zb::redo_r4
