// Local correlation: for every row, the distance to (and the volume traded up to) the later and
// earlier non-overlapping windows whose prices are most and least correlated with the row's own
// window, and the least correlated window between the row and its most correlated one.
#pragma once

#include <cstdint>

#include "core/error.hpp"
#include "core/views.hpp"

namespace zb::stats {

// (n x 12 matrix, 12 column names). ValueError for unequal lengths or a window of 0.
Result<NamedMatrix> local_correlation(ArrayView1<double> prices, ArrayView1<double> volumes, uint64_t window_size);

}  // namespace zb::stats
