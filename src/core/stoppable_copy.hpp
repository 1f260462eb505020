// A copy of a strided view into a vector that looks at the call's stop token between blocks of
// 2^20 elements (core/stop_token.hpp), for kernels that copy columns of tens of millions of
// values. Python-free.
//
//   std::vector<double> v;
//   if (!copy_or_stop(view, v)) return stopped();
#pragma once

#include <cstddef>
#include <vector>

#include "core/stop_token.hpp"
#include "core/views.hpp"

namespace zb::common {

// False when the token was set before the copy ended (`out` then holds a part of it).
template <class T>
bool copy_or_stop(const ArrayView1<T>& v, std::vector<T>& out) {
    constexpr std::ptrdiff_t kBlock = std::ptrdiff_t{1} << 20;
    const StopToken stop = current_stop_token();
    out.resize(v.size());
    for (std::ptrdiff_t a = 0; a < v.len; a += kBlock) {
        if (stop.stop_requested()) return false;
        const std::ptrdiff_t b = a + kBlock < v.len ? a + kBlock : v.len;
        for (std::ptrdiff_t i = a; i < b; ++i) out[static_cast<std::size_t>(i)] = v[i];
    }
    return true;
}

}  // namespace zb::common
