// Run ids of equal consecutive values. Python-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"

namespace zb::tables {

// The largest id the int32 result holds.
inline constexpr int64_t kMaxSegmentId = INT32_MAX;

// ids[k]: 1 + the number of changes among v[0..k] (adjacent values that are not equal; NaN never
// equals, -0.0 == 0.0). An OverflowError with the count of segments when there are more than
// `max_id` (the int32 bound; lowered only by the tests).
inline Result<std::vector<int32_t>> segment_ids(const ArrayView1<double>& v, int64_t max_id = kMaxSegmentId) {
    std::vector<int32_t> ids(v.size());
    if (ids.empty()) return ids;
    int64_t id = 1;
    ids[0] = 1;
    std::ptrdiff_t k = 1;
    for (; k < v.len; ++k) {
        if (v[k - 1] != v[k]) {
            if (id == max_id) break;
            ++id;
        }
        ids[static_cast<std::size_t>(k)] = static_cast<int32_t>(id);
    }
    if (k == v.len) return ids;
    // Count the segments left, for the message.
    int64_t count = id;
    for (; k < v.len; ++k) count += v[k - 1] != v[k];
    return PendingPyError{ErrKind::OverflowError, "段数 " + std::to_string(count) + " 超出 int32 段号的上限 " +
                                                      std::to_string(max_id)};
}

}  // namespace zb::tables
