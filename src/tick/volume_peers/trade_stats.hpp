// Volume-peer price statistics over trade records: groups are input-order runs of equal volume.
// Python-free.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"
#include "tick/volume_peers/peer_kernels.hpp"
#include "tick/peer_model/peer_model.hpp"

namespace zb::peer {

// Turns four parallel trade columns into two matrices with one row per trade and kLevels columns.
// The entry points map a use_flag text to a PeerFilter, then pass it with a kernel and a time
// conversion to trade_peer_stats. That function checks the lengths, converts the times, starts
// from all-NaN matrices, splits the trades into volume runs and has the kernel handle one run
// after another. The length of volume sets the row count.
struct TradeInputs {
    ArrayView1<double> volume;
    ArrayView1<int64_t> exchtime;
    ArrayView1<double> price;
    ArrayView1<int32_t> flag;
};

// The two forms are not interchangeable: 1e-9 has no exact binary form, so the product can differ
// from the quotient in its last bits.
enum class TimeScale { DivideBy1e9, TimesMinus9 };

// Reads n elements of t, so lengths must be checked first. The cast to double rounds beyond 2^53:
// near 1.7e18 neighbouring doubles lie 256 apart.
inline std::vector<double> seconds(ArrayView1<int64_t> t, std::size_t n, TimeScale s) {
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double v = static_cast<double>(t[static_cast<std::ptrdiff_t>(i)]);
        out[i] = s == TimeScale::DivideBy1e9 ? v / 1e9 : v * 1e-9;
    }
    return out;
}

// "same" / "diff" exactly; the rest maps to `other`.
inline PeerFilter map_use_flag(std::string_view u, PeerFilter ignore, PeerFilter other) {
    if (u == "same") return PeerFilter::Same;
    if (u == "diff") return PeerFilter::Diff;
    if (u == "ignore") return ignore;
    return other;
}

inline PeerPriceStats nan_stats(std::size_t rows) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {Matrix<double>(rows, kLevels, nan), Matrix<double>(rows, kLevels, nan)};
}

inline Result<void> check_trade_inputs(const TradeInputs& in) {
    return check_lengths(in.volume.size(), {{"exchtime", in.exchtime.size()},
                                            {"price", in.price.size()},
                                            {"flag", in.flag.size()}});
}

enum class TradeKernel { TwoPass, OnePass };

inline Result<PeerPriceStats> trade_peer_stats(const TradeInputs& in, uint64_t min_count, PeerFilter f,
                                               TradeKernel kernel, TimeScale scale) {
    ZB_CHECK(check_trade_inputs(in));
    const std::size_t n = in.volume.size();
    const std::vector<double> t = seconds(in.exchtime, n, scale);
    PeerPriceStats out = nan_stats(n);
    // Off still passes the length check above, so mismatched columns are an error and matching
    // ones give n rows of NaN.
    if (f == PeerFilter::Off) return out;
    const auto groups = build_volume_runs(in.volume, t, in.price, in.flag, n);
    PeerWorkspace ws;
    for (const auto& g : groups) {
        if (kernel == TradeKernel::TwoPass) two_pass_group(g, f, min_count, SideField::TradeFlag, ws, out);
        else one_pass_group(g, f, min_count, SideField::TradeFlag, ws, out);
    }
    return out;
}

// calculate_trade_price_statistics_by_volume: "ignore" and every other text mean All.
inline Result<PeerPriceStats> trade_stats_plain(const TradeInputs& in, uint64_t min_count, std::string_view use_flag) {
    return trade_peer_stats(in, min_count, map_use_flag(use_flag, PeerFilter::All, PeerFilter::All),
                            TradeKernel::TwoPass, TimeScale::DivideBy1e9);
}
// _optimized / _ultra_fast: "ignore" means All, any other text Off.
inline Result<PeerPriceStats> trade_stats_optimized(const TradeInputs& in, uint64_t min_count,
                                                    std::string_view use_flag) {
    // "Same" with a capital matches nothing, so it ends as Off and yields only NaN, whereas
    // trade_stats_plain would use All.
    return trade_peer_stats(in, min_count, map_use_flag(use_flag, PeerFilter::All, PeerFilter::Off),
                            TradeKernel::TwoPass, TimeScale::DivideBy1e9);
}
// _v3: only "same" and "diff" compute anything.
inline Result<PeerPriceStats> trade_stats_v3(const TradeInputs& in, uint64_t min_count, std::string_view use_flag) {
    // Here even "ignore" maps to Off and returns the NaN matrices before a kernel runs.
    return trade_peer_stats(in, min_count, map_use_flag(use_flag, PeerFilter::Off, PeerFilter::Off),
                            TradeKernel::OnePass, TimeScale::TimesMinus9);
}

}  // namespace zb::peer
