// The header row of a CSV file as a column index: names must be UTF-8, the last duplicate wins,
// and a missing column is a ValueError naming the file and the field. Python-free.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/utf8.hpp"

namespace zb::csv {

using HeaderIndex = std::unordered_map<std::string, std::size_t>;

inline const char* utf8_error_text(const std::string& s) {
    (void)s;
    return "invalid utf-8 sequence";
}

inline Result<HeaderIndex> read_header_index(const std::vector<std::string>& header, std::size_t count,
                                             const std::string& path) {
    HeaderIndex idx;
    for (std::size_t i = 0; i < count; ++i) {
        if (!common::utf8_valid(header[i]))
            return value_error("CSV列名UTF-8解析失败: file=" + path + ", index=" + std::to_string(i) +
                               ", err=" + utf8_error_text(header[i]));
        idx[header[i]] = i;  // the last duplicate wins
    }
    return idx;
}

inline Result<std::size_t> find_column(const HeaderIndex& idx, const char* name, const std::string& path) {
    auto it = idx.find(name);
    if (it == idx.end()) return value_error(std::string("CSV缺少字段: file=") + path + ", field=" + name);
    return it->second;
}

}  // namespace zb::csv
