// Gap-percentile rows of every trade against the other trades of its volume run. Python-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"
#include "tick/gap_percentile/gap_percentile_row.hpp"
#include "tick/gap_percentile/group_rows.hpp"
#include "tick/gap_percentile/inputs.hpp"

namespace zb::gap {

// One row of 22 cells per trade; a trade's peers are the other trades of its maximal run of
// equal volume in input order (a NaN volume is a run of its own).
inline Result<NamedMatrix> trade_gap_percentile(const ArrayView1<double>& volume, const ArrayView1<double>& exchtime,
                                                const ArrayView1<double>& price, const ArrayView1<int32_t>& flag,
                                                uint64_t min_count, const std::string& use_flag) {
    const std::size_t n = volume.size();
    ZB_CHECK(peer::check_lengths(n, {{"exchtime", exchtime.size()}, {"price", price.size()}, {"flag", flag.size()}}));
    const std::vector<double> t = seconds_div_1e9(exchtime, n);
    const PeerFilter filter = parse_peer_filter(use_flag);
    NamedMatrix out{Matrix<double>(n, kRowCells, kNaN), {}};
    for (const auto& g : peer::build_volume_runs(volume, t, price, flag, n))
        fill_group_rows(g, filter, min_count, [&](uint64_t i) { return out.matrix.row_ptr(i); });
    out.names = gap_percentile_names();
    out.names.resize(kRowCells);
    return out;
}

}  // namespace zb::gap
