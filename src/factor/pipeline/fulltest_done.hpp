// The full test's done directory, "<cache_root>/postprocess_fulltest/done": one marker
// "<task_key>.json" per finished task. Python-free.
#pragma once

#include <string>

#include "core/error.hpp"
#include "factor/pipeline/fulltest_queue.hpp"

namespace zb::redo_r4 {

// The done directory, created; without `resume` whatever was there before is removed first.
Result<std::string> prepare_fulltest_done_dir(const std::string& cache_root, bool resume);

// Whether the task's marker is there (a link counts, and is not followed).
bool fulltest_marker_exists(const std::string& done_dir, const FulltestTaskRecord& task);

// Writes the task's marker through "<key>.json.tmp" and a rename; the error text, or "" on success.
std::string write_fulltest_marker(const std::string& done_dir, const FulltestTaskRecord& task);

}  // namespace zb::redo_r4
