// Writer of a neutralized factor file. Python-free and free of Arrow headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace zb::factorio {

// Writes "date" (Int64, not nullable) and one nullable Float64 column per code (column k of the
// T x K row-major residual matrix, NaN as null) to `target`, LZ4 (Hadoop framing), format version 1.0, write batches of 10,000 rows,
// row groups of up to 200,000 rows, the Arrow schema stored. The file is written under a unique
// temporary name in the target's directory and renamed over `target` only once complete; on any
// failure the temporary file is removed and an older `target` stays as it was.
Result<void> write_neutralized_file(const std::string& target, const std::vector<int64_t>& dates,
                                    const std::vector<std::string>& codes, const std::vector<double>& residuals);

// Removes from `output_dir` the temporary outputs (the hidden names of write_neutralized_file)
// that no live writer holds: those a killed run left behind. A live writer's files, in this
// process or another, are never touched. Failures are ignored: the folder is only tidied.
void remove_abandoned_temporaries(const std::string& output_dir);

}  // namespace zb::factorio
