/*
 * Defines the batch style loader, which returns a runtime error for every path.
 */
#include "factor_neutralization_io_optimized/style_source.hpp"

namespace zb::factorio {

Result<styleio::StyleDataHandle> load_style_for_batch(const std::string& style_data_path) {
    return runtime_error("风格数据加载尚不可用");
}

}  // namespace zb::factorio
