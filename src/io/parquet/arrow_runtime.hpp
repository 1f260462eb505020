// Python-free; no Arrow header here, so callers need not pull Arrow in.
#pragma once
#include <string>

namespace zb::pq {

// Version text of the linked Arrow C++ library, e.g. "26.0.1".
std::string arrow_runtime_version();

}  // namespace zb::pq
