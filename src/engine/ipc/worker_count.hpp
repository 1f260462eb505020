// The largest worker count a pool accepts, and its refusal. Every pool checks `n_jobs` with it
// before anything starts, so that a mistyped count never creates thousands of threads and
// child interpreters.
#pragma once

#include <cstdint>
#include <optional>

#include "core/error.hpp"

namespace zb::pools {

inline constexpr uint64_t kMaxWorkers = 4096;

// ValueError for a worker count above kMaxWorkers; nothing for an acceptable one.
inline std::optional<PendingPyError> worker_count_error(uint64_t n_jobs) {
    if (n_jobs <= kMaxWorkers) return std::nullopt;
    return value_error("n_jobs过大（最多4096个工作进程）");
}

}  // namespace zb::pools
