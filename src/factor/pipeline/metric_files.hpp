// The candidate stage's metric files below "<cache_root>/metrics": per kind (rolled/neu at gap
// 1 and 5) a compact JSON summary of the candidate rows, and below "ic_ts" the IC matrix
// (dates x factors, float32 .npy), its column names (JSON) and its dates (int32 .npy). Files are
// created in place; a rerun rebuilds them from the stored results. Python-free.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "factor/pipeline/candidate_stage_metrics.hpp"
#include "factor/pipeline/task_result.hpp"

namespace zb::redo_r4 {

// A float64 as a JSON number: the fewest significant digits that read back to the value,
// positional when the leading digit stands at 10^-5 .. 10^15 (whole numbers end in ".0"),
// otherwise exponential ("1.23e-6", "1e16"); NaN and the infinities are "null".
std::string json_number(double x);

Result<void> write_summary_json(const std::filesystem::path& path, const std::vector<SummaryRowRecord>& rows);

Result<void> write_ic_time_series(const std::filesystem::path& matrix_path, const std::filesystem::path& names_path,
                                  const std::filesystem::path& dates_path,
                                  const std::unordered_map<std::string, IcRecord>& records);

// All twelve files, summaries first, then the IC triples, kinds in the order rolled_gap1,
// rolled_gap5, neu_gap1, neu_gap5; stops at the first failure.
Result<void> write_candidate_metrics(const std::filesystem::path& cache_root, const TailMetrics& metrics);

}  // namespace zb::redo_r4
