// Loops over tens of millions of elements that look at the call's stop token between blocks
// (core/stop_token.hpp), so that the loop inside a block is the plain one: `blocks_or_stop`, and on
// it copies and zero-filled vectors that grow block by block of 2^20 elements, so that even the
// first touch of their pages (a large share of the time for fresh memory) is watched. Python-free.
//
//   if (!blocks_or_stop(n, stop, [&](std::size_t a, std::size_t b) { ... }, 1 << 16)) return stopped();
//   std::vector<double> v;
//   if (!copy_or_stop(view, v)) return stopped();
#pragma once

#include <cstddef>
#include <vector>

#include "core/stop_token.hpp"
#include "core/views.hpp"

namespace zb::common {

inline constexpr std::size_t kStoppableBlock = std::size_t{1} << 20;

// body(a, b) over [0, n) in blocks of `block` elements, the token looked at before each block.
// False when the token was set (the blocks before it have run).
template <class Body>
bool blocks_or_stop(std::size_t n, const StopToken& stop, Body&& body, std::size_t block = kStoppableBlock) {
    for (std::size_t a = 0; a < n; a += block) {
        if (stop.stop_requested()) return false;
        body(a, n - a < block ? n : a + block);
    }
    return true;
}

// False when the token was set before the copy ended (`out` then holds a part of it).
template <class T>
bool copy_or_stop(const ArrayView1<T>& v, std::vector<T>& out) {
    out.clear();
    out.reserve(v.size());
    return blocks_or_stop(v.size(), current_stop_token(), [&](std::size_t a, std::size_t b) {
        if (v.contiguous()) {
            out.insert(out.end(), v.data + a, v.data + b);
        } else {
            for (std::size_t i = a; i < b; ++i) out.push_back(v[static_cast<std::ptrdiff_t>(i)]);
        }
    });
}

// `out` becomes n value-initialized elements (zeros); false when the token was set first.
template <class T>
bool zeroed_or_stop(std::size_t n, std::vector<T>& out) {
    out.clear();
    out.reserve(n);
    return blocks_or_stop(n, current_stop_token(), [&](std::size_t, std::size_t b) { out.resize(b); });
}

}  // namespace zb::common
