// Test entry: the correlation-matrix and rolling-correlation kernels with a pool build that fails.
#include "binding/binding.hpp"
#include "core/thread_pool.hpp"
#include "dependence/correlation/fast_correlation.hpp"
#include "dependence/correlation/fast_correlation_v2.hpp"
#include "dependence/correlation/rolling_correlation_mean.hpp"

using namespace zb::py;

// These entries let a test push a correlation kernel down one chosen path, such as a failing pool
// build, the sweep, a lane width or the one-pair loop, and compare what comes back. Arguments are
// converted first, path numbers are clamped to the range the kernels are given, and ret turns the
// kernel's result into an array or a raised error. Kernel names are compared with one spelling
// only, so any other text selects the alternative kernel.
ZB_FUNCTION(correlation_failing_pool, 4,
            "Runs one of the kernels 'matrix', 'matrix_v2', 'rolling_mean' (window 3) after injecting a "
            "pool-build failure carrying io_text; max_workers picks whether a pool is built.",
            "which", "data", "max_workers", "io_text") {
    std::string which, text;
    ArrayRef<double, 2> data;
    uint64_t workers = 0;
    if (!call.arg<kind::Str>(0, which) || !call.arg<kind::F64Arr2>(1, data) || !call.arg<kind::U64>(2, workers) ||
        !call.arg<kind::Str>(3, text))
        return nullptr;
    // The failure has to be armed before the kernel call, because the pool is built inside the
    // kernel. The text travels with it so that a test can recognise it in the raised error.
    zb::common::inject_pool_build_failure({zb::common::PoolBuildErrorKind::ThreadStartFailed, text});
    // The rolling kernel is called with window size and min_periods both 3; it returns a vector,
    // while the other two return a matrix, hence the separate return.
    if (which == "rolling_mean")
        return ret(zb::stats::rolling_correlation_stat(data.view(), 3, 3, workers, zb::stats::WindowCorrStat::Mean),
                   [](auto&& v) { return array(std::move(v)); });
    auto r = which == "matrix" ? zb::stats::fast_correlation_matrix(data.view(), "pearson", 1, workers)
                               : zb::stats::fast_correlation_matrix_v2(data.view(), "pearson", 1, workers);
    return ret(std::move(r), [](auto&& m) { return array(std::move(m)); });
}

ZB_FUNCTION(correlation_matrix_roads, 4,
            "Runs the kernel 'matrix' or 'matrix_v2' (pearson, min_periods 1 unless given) with the many-pair "
            "sweep for NaN-free columns and the pairwise lanes for the others (sweep=True; lane_road 2 or 1 "
            "caps the lanes at 8 or 4) or every pair on the one-pair loop (sweep=False).",
            "which", "data", "max_workers", "sweep", "min_periods", "lane_road") {
    std::string which;
    ArrayRef<double, 2> data;
    // The initial values of min_periods, and of lane_road below, are the defaults that stay when
    // the caller omits these optional arguments.
    uint64_t workers = 0, min_periods = 1;
    bool sweep = true;
    int64_t lane_road = 2;
    if (!call.arg<kind::Str>(0, which) || !call.arg<kind::F64Arr2>(1, data) || !call.arg<kind::U64>(2, workers) ||
        !call.arg<kind::Bool>(3, sweep) || !call.opt<kind::U64>(4, min_periods) ||
        !call.opt<kind::I64>(5, lane_road))
        return nullptr;
    // Clamps to 1 or 2, so 0 and -5 give 1 and 7 gives 2. The comparison is done on the 64-bit
    // value, so a huge number cannot wrap when it is narrowed to int.
    const int road = lane_road < 1 ? 1 : lane_road > 2 ? 2 : static_cast<int>(lane_road);
    auto r = which == "matrix"
                 ? zb::stats::fast_correlation_matrix(data.view(), "pearson", min_periods, workers, sweep, road)
                 : zb::stats::fast_correlation_matrix_v2(data.view(), "pearson", min_periods, workers, sweep, road);
    return ret(std::move(r), [](auto&& m) { return array(std::move(m)); });
}

ZB_FUNCTION(rolling_correlation_roads, 6,
            "Runs rolling_correlation_mean ('mean') or rolling_correlation_skew ('skew') on the window road "
            "(road 2: 8 lanes, 1: 4 lanes, 0: its scalar path, each capped at what the processor and "
            "ZEMBRA_SCALAR allow) or with the one-pair loop for every window (road -1).",
            "which", "data", "window_size", "min_periods", "max_workers", "road") {
    std::string which;
    ArrayRef<double, 2> data;
    uint64_t window = 0, min_periods = 0, workers = 0;
    int64_t road = 2;
    if (!call.arg<kind::Str>(0, which) || !call.arg<kind::F64Arr2>(1, data) || !call.arg<kind::U64>(2, window) ||
        !call.arg<kind::U64>(3, min_periods) || !call.arg<kind::U64>(4, workers) || !call.arg<kind::I64>(5, road))
        return nullptr;
    const auto stat = which == "mean" ? zb::stats::WindowCorrStat::Mean : zb::stats::WindowCorrStat::Skew;
    // The road is clamped to -1..2 before narrowing: -4 becomes -1, the one-pair loop, 0 stays the
    // scalar path and 9 becomes 2.
    return ret(zb::stats::rolling_correlation_stat(data.view(), window, min_periods, workers, stat,
                                                         road < -1 ? -1 : road > 2 ? 2 : static_cast<int>(road)),
               [](auto&& v) { return array(std::move(v)); });
}
