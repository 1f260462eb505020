// Where the batch neutralization takes its style data from. Python-free.
#pragma once

#include <string>

#include "core/error.hpp"
#include "factor/style/style_data.hpp"

namespace zb::factorio {

// Loads the style file once for a whole batch; the handle is shared read-only by every task.
Result<styleio::StyleDataHandle> load_style_for_batch(const std::string& style_data_path);

}  // namespace zb::factorio
