// Copies and zero-filled vectors of tens of millions of elements that look at the call's stop
// token between blocks of 2^20 elements (core/stop_token.hpp). The vector grows block by block,
// so even the first touch of its pages (a large share of the time for fresh memory) is watched.
// Python-free.
//
//   std::vector<double> v;
//   if (!copy_or_stop(view, v)) return stopped();
#pragma once

#include <cstddef>
#include <vector>

#include "core/stop_token.hpp"
#include "core/views.hpp"

namespace zb::common {

inline constexpr std::ptrdiff_t kStoppableBlock = std::ptrdiff_t{1} << 20;

// False when the token was set before the copy ended (`out` then holds a part of it).
template <class T>
bool copy_or_stop(const ArrayView1<T>& v, std::vector<T>& out) {
    const StopToken stop = current_stop_token();
    out.clear();
    out.reserve(v.size());
    for (std::ptrdiff_t a = 0; a < v.len; a += kStoppableBlock) {
        if (stop.stop_requested()) return false;
        const std::ptrdiff_t b = a + kStoppableBlock < v.len ? a + kStoppableBlock : v.len;
        if (v.contiguous()) {
            out.insert(out.end(), v.data + a, v.data + b);
        } else {
            for (std::ptrdiff_t i = a; i < b; ++i) out.push_back(v[i]);
        }
    }
    return true;
}

// `out` becomes n value-initialized elements (zeros); false when the token was set first.
template <class T>
bool zeroed_or_stop(std::size_t n, std::vector<T>& out) {
    const StopToken stop = current_stop_token();
    out.clear();
    out.reserve(n);
    for (std::size_t a = 0; a < n; a += static_cast<std::size_t>(kStoppableBlock)) {
        if (stop.stop_requested()) return false;
        const std::size_t b = a + static_cast<std::size_t>(kStoppableBlock);
        out.resize(b < n ? b : n);
    }
    return true;
}

}  // namespace zb::common
