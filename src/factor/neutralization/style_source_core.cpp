// The batch neutralization loads its style data through the shared style loader.
#include "factor/neutralization/style_source.hpp"

#include "factor/style/style_loader.hpp"

namespace zb::factorio {

Result<styleio::StyleDataHandle> load_style_for_batch(const std::string& style_data_path) {
    // A path with an embedded NUL would name a different file at the system call; refuse it at
    // the first step of the load.
    if (style_data_path.find('\0') != std::string::npos)
        return runtime_error("获取文件元数据失败: file name contained an unexpected NUL byte");
    return styleio::load_style_data_shared(style_data_path);
}

}  // namespace zb::factorio
