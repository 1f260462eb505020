// Process-wide cache of per-day clusterings. The batch functions keep their clusterings in
// per-call tables, so nothing fills this map; it exists so that it can be emptied.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "factor/themes/theme_clustering.hpp"

namespace zb::theme {

using DayClusterRecord = DayClustering;

struct ThemeClusterCache {
    std::mutex mutex;
    std::unordered_map<std::string, std::vector<DayClusterRecord>> map;

    static ThemeClusterCache& instance() {
        static ThemeClusterCache* cache = new ThemeClusterCache();  // lives until the process ends
        return *cache;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        map.clear();
    }
};

}  // namespace zb::theme
