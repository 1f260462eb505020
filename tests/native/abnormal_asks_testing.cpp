// Test entries for the abnormal-interval feature rows, fed with hand-made snapshots.
#include "orderbook/abnormal_asks/interval_features.hpp"
#include "binding/binding.hpp"

using namespace zb::py;

// Builds order-book snapshots from two arrays, wraps the scalar arguments in one interval and
// returns its plain or ratio feature row as a float64 array. Arguments are parsed and validated
// before the arrays are indexed.
ZB_FUNCTION(abnormal_interval_features, 7,
            "Feature row (24 plain or 14 ratio values) of an interval at `level` with the given "
            "start/end times and count, over snapshots given as (n, 10) volume and price arrays.",
            "level", "start_time", "end_time", "count", "volumes", "prices", "ratio_mode") {
    int32_t level = 0;
    double start = 0.0, end = 0.0;
    uint64_t count = 0;
    ArrayRef<double, 2> volumes, prices;
    bool ratio = false;
    if (!call.arg<kind::I32>(0, level) || !call.arg<kind::Float>(1, start) || !call.arg<kind::Float>(2, end) ||
        !call.arg<kind::U64>(3, count) || !call.arg<kind::F64Arr2>(4, volumes) ||
        !call.arg<kind::F64Arr2>(5, prices) || !call.arg<kind::Bool>(6, ratio))
        return nullptr;
    if (level < 3 || level > 9) return raise(zb::value_error("level must lie in 3 ... 9"));
    const auto v = volumes.view2(), p = prices.view2();
    // The loop below takes its row count from volumes and reads ten columns of both arrays, so a
    // differing shape would index past the end of one.
    if (v.cols != 10 || p.cols != 10 || v.rows != p.rows) return raise(zb::value_error("need (n, 10) arrays"));
    std::vector<zb::asks::LevelSnapshot> snaps(static_cast<std::size_t>(v.rows));
    for (std::ptrdiff_t s = 0; s < v.rows; ++s) {
        auto& sn = snaps[static_cast<std::size_t>(s)];
        for (std::ptrdiff_t k = 0; k < 10; ++k) {
            sn.volume[static_cast<std::size_t>(k)] = v(s, k);
            sn.price[static_cast<std::size_t>(k)] = p(s, k);
        }
        // A snapshot's time is its row index: three rows get times 0, 1 and 2, so start_time and
        // end_time must be given on that scale to relate to them.
        sn.time = static_cast<double>(s);
    }
    const zb::asks::AbnormalInterval iv{0.0, level, start, end, count};
    if (ratio) {
        const auto f = zb::asks::ratio_feature_row(iv, snaps);
        return array(std::vector<double>(f.begin(), f.end()));
    }
    const auto f = zb::asks::plain_feature_row(iv, snaps);
    return array(std::vector<double>(f.begin(), f.end()));
}
