// The splitmix64 finaliser: a bijection of 64-bit keys whose every input bit reaches the low
// bits, for open-addressing tables indexed by the low bits. Python-free.
#pragma once

#include <cstdint>

namespace zb::common {

inline uint64_t mix64(uint64_t h) noexcept {
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    return h ^ (h >> 31);
}

}  // namespace zb::common
