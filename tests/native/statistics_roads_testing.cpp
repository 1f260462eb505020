// Test entries: the series statistics kernels on a chosen vector road (2 = AVX-512F, 1 = AVX2,
// 0 = the one-at-a-time twin the lanes replace), capped at the process's own road.
#include <algorithm>
#include <limits>

#include "binding/binding.hpp"
#include "core/simd_f64x4.hpp"
#include "series/statistics/dct_transform.hpp"
#include "series/statistics/rolling_volatility.hpp"
#include "series/statistics/vector_similarity.hpp"

using namespace zb::py;

namespace {

// Limits the requested road to 0 up to the process's own: 2 becomes 1 where AVX2 is the widest,
// and -3 becomes 0. The limit is applied in 64 bits before the cast, so a huge number cannot wrap
// into a small road.
int capped(int64_t road) { return static_cast<int>(std::clamp<int64_t>(road, 0, zb::common::simd_road())); }

}  // namespace

// Tests need this value to know which road really ran, because the entries below lower a road that
// is too wide without an error.
ZB_FUNCTION_NOARGS(simd_road, "The widest vector road of this process (2, 1 or 0; 0 with ZEMBRA_SCALAR=1).") {
    return to_py(static_cast<int64_t>(zb::common::simd_road()));
}

ZB_FUNCTION(rolling_variation_roads, 5,
            "rolling_volatility (stat 'volatility') or rolling_cv (stat 'cv'), min_periods 2, on the given road.",
            "prices", "lookback", "interval", "stat", "road") {
    ArrayRef<double, 1> x;
    uint64_t lookback = 0, interval = 0;
    std::string stat;
    int64_t road = 0;
    if (!call.arg<kind::F64Arr1>(0, x) || !call.arg<kind::U64>(1, lookback) || !call.arg<kind::U64>(2, interval) ||
        !call.arg<kind::Str>(3, stat) || !call.arg<kind::I64>(4, road))
        return nullptr;
    // Any text other than "cv" selects volatility, so a misspelled name does not raise.
    const auto which = stat == "cv" ? zb::stats::RollingStat::Cv : zb::stats::RollingStat::Volatility;
    return ret(zb::stats::rolling_variation(x.view(), lookback, interval, 2, which, capped(road)),
               [](auto&& v) { return array(std::move(v)); });
}

// Only the road is limited here; k goes to the transform unchecked, and a failure it reports comes
// back through ret.
ZB_FUNCTION(dct_columns_roads, 3, "dct_2d of a 2-D float64 matrix on the given road.", "matrix", "k", "road") {
    ArrayRef<double, 2> x;
    uint64_t k = 0;
    int64_t road = 0;
    if (!call.arg<kind::F64Arr2>(0, x) || !call.arg<kind::U64>(1, k) || !call.arg<kind::I64>(2, road)) return nullptr;
    return ret(zb::dct::dct_columns(x.view(), k, capped(road)), [](auto&& m) { return array(std::move(m)); });
}

ZB_FUNCTION(similarity_roads, 4, "vector_similarity_matrices' (P, C) on the given road.", "arr1", "arr2", "arr3",
            "road") {
    ArrayRef<double, 1> a, b, c;
    int64_t road = 0;
    if (!call.arg<kind::F64Arr1>(0, a) || !call.arg<kind::F64Arr1>(1, b) || !call.arg<kind::F64Arr1>(2, c) ||
        !call.arg<kind::I64>(3, road))
        return nullptr;
    auto v = zb::similarity::similarity_vectors(a.view(), b.view(), c.view(), true);
    // Inputs that the kernel refuses raise here, before the two n by n matrices are allocated.
    if (!v) return raise(v.error());
    // NaN-filled, so that an element a road misses shows up.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    zb::Matrix<double> P(v->n, v->n, nan), C(v->n, v->n, nan);
    // The fill takes C before P, while the returned tuple has P first. Both are matrices of the
    // same type and size, so swapping them would still compile.
    zb::similarity::similarity_fill(*v, C.data.data(), P.data.data(), capped(road));
    return tuple_steal({array(std::move(P)), array(std::move(C))});
}
