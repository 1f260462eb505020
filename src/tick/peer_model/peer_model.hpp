// Shared model of the volume-peer price statistics: volume groups, the peer filter, the level
// table, the nearest-k rule, the column names and the NaN-aware total order used by every sort
// of possibly-NaN keys. Python-free.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"

namespace zb::peer {

inline constexpr int32_t kBuyFlag = 66;   // 'B'
inline constexpr int32_t kSellFlag = 83;  // 'S'
inline constexpr std::size_t kLevels = 10;
inline constexpr std::array<double, kLevels> kLevelFractions = {0.01, 0.02, 0.03, 0.04, 0.05,
                                                                0.1,  0.2,  0.3,  0.4,  0.5};
inline constexpr std::array<const char*, kLevels> kLevelLabels = {"1%",  "2%",  "3%",  "4%",  "5%",
                                                                  "10%", "20%", "30%", "40%", "50%"};

enum class PeerFilter { Same, Diff, All, Off };

// Records of one volume value (or one volume bucket): parallel member vectors plus the local
// positions of the buy and sell members.
template <class Time = double>
struct VolumeGroup {
    std::vector<uint64_t> indices;
    std::vector<Time> times;
    std::vector<double> prices;
    std::vector<int32_t> flags;
    std::vector<uint64_t> buy_positions;
    std::vector<uint64_t> sell_positions;
    double volume = 0.0;

    std::size_t size() const noexcept { return indices.size(); }
};

// Means and population standard deviations, one row per record and one column per level.
struct PeerPriceStats {
    Matrix<double> means;
    Matrix<double> stds;
};

inline std::vector<std::string> volume_peer_stat_names() {
    std::vector<std::string> names;
    names.reserve(2 * kLevels);
    for (const char* l : kLevelLabels) names.push_back(std::string("价格均值_") + l);
    for (const char* l : kLevelLabels) names.push_back(std::string("价格标准差_") + l);
    return names;
}

// float64 -> unsigned 64-bit count with saturation: negative or NaN gives 0.
inline uint64_t saturate_to_count(double x) noexcept {
    if (!(x > 0.0)) return 0;
    if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(x);
}

// k = min(n, max(1, ceil(p * n))) with the product in float64.
inline uint64_t nearest_k_count(double p, uint64_t n) noexcept {
    uint64_t k0 = saturate_to_count(std::ceil(p * static_cast<double>(n)));
    uint64_t k = k0 < 1 ? 1 : k0;
    return k < n ? k : n;
}

// "at least min_count + 1 entries", written so that it cannot wrap.
inline bool more_than(std::size_t len, uint64_t min_count) noexcept {
    return static_cast<uint64_t>(len) > min_count;
}

// Strict weak order on doubles with every NaN after every number (all NaN equivalent);
// -0.0 and 0.0 are equivalent, as they compare equal.
inline bool total_less(double a, double b) noexcept {
    return !std::isnan(a) && (std::isnan(b) || a < b);
}
template <class T>
inline bool key_less(T a, T b) noexcept {
    if constexpr (std::is_floating_point_v<T>) return total_less(static_cast<double>(a), static_cast<double>(b));
    else return a < b;
}

inline bool is_buy(int32_t flag) noexcept { return flag == kBuyFlag; }

// Maximal runs of consecutive records of equal volume, in input order (NaN never joins a run).
inline std::vector<VolumeGroup<double>> build_volume_runs(ArrayView1<double> volume, const std::vector<double>& times,
                                                          ArrayView1<double> price, ArrayView1<int32_t> flag,
                                                          std::size_t n) {
    std::vector<VolumeGroup<double>> groups;
    std::size_t start = 0;
    auto close = [&](std::size_t end) {
        VolumeGroup<double> g;
        g.volume = volume[static_cast<std::ptrdiff_t>(start)];
        std::size_t m = end - start;
        g.indices.reserve(m);
        g.times.reserve(m);
        g.prices.reserve(m);
        g.flags.reserve(m);
        for (std::size_t i = start; i < end; ++i) {
            auto ii = static_cast<std::ptrdiff_t>(i);
            uint64_t local = g.indices.size();
            g.indices.push_back(i);
            g.times.push_back(times[i]);
            g.prices.push_back(price[ii]);
            g.flags.push_back(flag[ii]);
            if (flag[ii] == kBuyFlag) g.buy_positions.push_back(local);
            else if (flag[ii] == kSellFlag) g.sell_positions.push_back(local);
        }
        groups.push_back(std::move(g));
    };
    for (std::size_t i = 1; i < n; ++i) {
        if (!(volume[static_cast<std::ptrdiff_t>(i)] == volume[static_cast<std::ptrdiff_t>(start)])) {
            close(i);
            start = i;
        }
    }
    if (n > 0) close(n);
    return groups;
}

// The shared validation tail: an empty `volume`, then every other array at least as long as it.
struct NamedLength {
    const char* name;
    std::size_t len;
};
inline Result<void> check_lengths(std::size_t n, std::initializer_list<NamedLength> others) {
    if (n == 0) return value_error("输入数组不能为空");
    for (const auto& o : others)
        if (o.len < n)
            return value_error(std::string(o.name) + " 的长度 (" + std::to_string(o.len) + ") 小于 volume 的长度 (" +
                               std::to_string(n) + ")");
    return {};
}

}  // namespace zb::peer
