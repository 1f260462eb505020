// Records shared by the agent simulations and the agent trading features: the trade record and
// the millisecond-or-nanosecond timestamp rule, with the saturating int64 helpers both use.
// Python-free.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace zb::agents {

inline constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

inline int64_t sat_add(int64_t a, int64_t b) noexcept {
    int64_t out;
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kI64Max : kI64Min;
    return out;
}
inline int64_t sat_sub(int64_t a, int64_t b) noexcept {
    int64_t out;
    if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kI64Max : kI64Min;
    return out;
}
inline int64_t sat_mul(int64_t a, int64_t b) noexcept {
    int64_t out;
    if (__builtin_mul_overflow(a, b, &out)) return ((a < 0) != (b < 0)) ? kI64Min : kI64Max;
    return out;
}
// Milliseconds to nanoseconds, saturating at the int64 limits.
inline int64_t ms_to_ns(int64_t ms) noexcept { return sat_mul(ms, 1'000'000); }

// One executed agent trade.
struct AgentTrade {
    int64_t timestamp = 0;
    uint64_t market_index = 0;
    double volume = 0.0;
    double price = 0.0;
    int32_t direction = 0;  // 66 buy, 83 sell
};

// Caller timestamps in milliseconds or nanoseconds, returned in nanoseconds.
// Values whose largest magnitude exceeds 1e14 are already nanoseconds (as milliseconds they would
// lie beyond the year 5000); otherwise a range above 99,999,999,999 or a smallest positive step
// (over the first 20,000 steps) above 999,999 means nanoseconds, and anything else is milliseconds,
// multiplied by 1,000,000 with saturation. A single value up to 1e14 is milliseconds.
template <class Seq>
std::vector<int64_t> normalize_timestamps_to_ns(const Seq& ts, std::size_t n) {
    std::vector<int64_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = ts[i];
    if (n == 0) return out;
    constexpr int64_t kNsMagnitude = 100'000'000'000'000;  // 1e14
    bool nanoseconds = false;
    for (std::size_t i = 0; i < n; ++i)
        if (out[i] > kNsMagnitude || out[i] < -kNsMagnitude) nanoseconds = true;
    if (!nanoseconds && n >= 2) {
        int64_t lo = out[0], hi = out[0];
        for (std::size_t i = 0; i < n; ++i) {
            if (out[i] < lo) lo = out[i];
            if (out[i] > hi) hi = out[i];
        }
        int64_t min_step = kI64Max;
        const std::size_t last = n - 1 < 20000 ? n - 1 : 20000;
        for (std::size_t j = 1; j <= last; ++j) {
            const int64_t d = sat_sub(out[j], out[j - 1]);
            if (d > 0 && d < min_step) min_step = d;
        }
        const int64_t range = sat_sub(hi, lo);
        nanoseconds = range > 99'999'999'999 || min_step > 999'999;
    }
    if (!nanoseconds)
        for (auto& v : out) v = ms_to_ns(v);
    return out;
}

}  // namespace zb::agents
