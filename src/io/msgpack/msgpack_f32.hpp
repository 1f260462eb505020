// Float 32 values for the MessagePack writer of msgpack.hpp: the marker ca and the four
// big-endian bytes of the IEEE-754 single value, NaN and infinities with their bit patterns.
#pragma once

#include <cstdint>
#include <cstring>

#include "io/msgpack/msgpack.hpp"

namespace zb::pools::mp {

inline void write_f32(Writer& w, float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    auto& out = w.bytes();
    out.push_back(0xca);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(b >> s));
}

}  // namespace zb::pools::mp
