// The Arrow C++ runtime the module is linked against (the pyarrow wheel's own libraries).
#include "io/parquet/arrow_runtime.hpp"

#include <arrow/config.h>

namespace zb::pq {

std::string arrow_runtime_version() { return arrow::GetBuildInfo().version_string; }

}  // namespace zb::pq
