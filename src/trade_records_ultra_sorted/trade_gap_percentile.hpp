// Gap-percentile rows of every trade against the other trades of its volume run. Python-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "binding/error.hpp"
#include "binding/views.hpp"
#include "order_records_ultra_sorted/gap_percentile_row.hpp"
#include "order_records_ultra_sorted/group_rows.hpp"
#include "order_records_ultra_sorted/inputs.hpp"

namespace zb::gap {

// One row of 22 cells per trade; a trade's peers are the other trades of its maximal run of
// equal volume in input order (a NaN volume is a run of its own).
inline Result<NamedMatrix> trade_gap_percentile(const ArrayView1<double>& volume, const ArrayView1<double>& exchtime,
                                                const ArrayView1<double>& price, const ArrayView1<int32_t>& flag,
                                                uint64_t min_count, const std::string& use_flag) {
    const std::size_t n = volume.size();
    ZB_CHECK(check_lengths(n, {{"exchtime", exchtime.size()}, {"price", price.size()}, {"flag", flag.size()}}));
    const std::vector<double> t = seconds_div_1e9(exchtime, n);
    const PeerFilter filter = parse_peer_filter(use_flag);
    std::vector<uint8_t> sides(n);
    for (std::size_t i = 0; i < n; ++i) sides[i] = side_of_flag(flag[static_cast<std::ptrdiff_t>(i)]);

    NamedMatrix out{Matrix<double>(n, kRowCells, kNaN), {}};
    const double* p = price.data;
    std::size_t start = 0;
    while (start < n) {
        std::size_t end = start + 1;
        const double v = volume[static_cast<std::ptrdiff_t>(start)];
        while (end < n && volume[static_cast<std::ptrdiff_t>(end)] == v) ++end;
        const GroupMembers g{t.data() + start, p + start, sides.data() + start, end - start};
        fill_group_rows(g, filter, min_count, [&](std::size_t a) { return out.matrix.row_ptr(start + a); });
        start = end;
    }
    out.names = gap_percentile_names();
    out.names.resize(kRowCells);
    return out;
}

}  // namespace zb::gap
