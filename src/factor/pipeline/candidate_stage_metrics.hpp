// The candidate stage's memory across runs and within a run: the accumulator of every finished
// source's candidate rows and IC series, the completed-sources log, and the resume scan that
// tells the stored sources from the pending ones. Python-free; driver thread only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "factor/pipeline/task_result.hpp"

namespace zb::redo_r4 {

// Candidate rows in merge order, and the IC series of each derived factor by name (a later
// record of the same name replaces the earlier one).
struct TailMetrics {
    std::vector<SummaryRowRecord> summary_rolled_gap1;
    std::vector<SummaryRowRecord> summary_rolled_gap5;
    std::vector<SummaryRowRecord> summary_neu_gap1;
    std::vector<SummaryRowRecord> summary_neu_gap5;
    std::unordered_map<std::string, IcRecord> ic_rolled_gap1;
    std::unordered_map<std::string, IcRecord> ic_rolled_gap5;
    std::unordered_map<std::string, IcRecord> ic_neu_gap1;
    std::unordered_map<std::string, IcRecord> ic_neu_gap5;
};

// The result file of a source: "<task_results_dir>/<source>.msgpack", the name used unchanged.
inline std::filesystem::path task_result_path(const std::filesystem::path& task_results_dir, const std::string& source) {
    return task_results_dir / (source + ".msgpack");
}

inline TailMetrics new_tail_metrics() { return TailMetrics{}; }

// Appends the four summary lists and inserts the four IC lists of `result` (consumed); the
// source name and derived-factor count are not kept.
void merge_tail_task_result(TailMetrics& metrics, TailTaskResult&& result);

// Appends `source` and a line feed to the log at `log_path`, creating its directory and the file
// as needed. Fails with "创建日志目录失败: ", "打开 completed log 失败: " or
// "写 completed log 失败: " and the OS error.
Result<void> append_completed_source(const std::filesystem::path& log_path, const std::string& source);

// A source still to compute: its name and its factor file.
struct PendingSource {
    std::string name;
    std::string path;
};

struct ResumeState {
    std::size_t restored = 0;              // one per restored position
    std::vector<PendingSource> pending;    // input order
};

// Loads every stored result that decodes (merging it into `metrics`, in input order) and lists
// the other positions as pending. A result file that is missing or unreadable makes its source
// pending, silently. `names` and `paths` have the same length.
ResumeState scan_stored_results(const std::vector<std::string>& names, const std::vector<std::string>& paths,
                                const std::filesystem::path& task_results_dir, TailMetrics& metrics);

}  // namespace zb::redo_r4
