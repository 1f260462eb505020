// ChaCha keystream (any even round count; the permutation analysis uses 12) with a 32-byte key,
// a 64-bit block counter from 0 and a zero nonce, and the uniform index draw built on it.
// Python-free.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zb::perm {

inline uint32_t rotl32(uint32_t v, int c) noexcept { return (v << c) | (v >> (32 - c)); }

inline void quarter_round(std::array<uint32_t, 16>& x, int a, int b, int c, int d) noexcept {
    x[a] += x[b]; x[d] = rotl32(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = rotl32(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = rotl32(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = rotl32(x[b] ^ x[c], 7);
}

// The block function: `rounds` rounds (two per double round) over the input state, then the input
// added word by word.
inline std::array<uint32_t, 16> chacha_block(const std::array<uint32_t, 16>& in, int rounds) noexcept {
    std::array<uint32_t, 16> x = in;
    for (int r = 0; r < rounds; r += 2) {
        quarter_round(x, 0, 4, 8, 12);
        quarter_round(x, 1, 5, 9, 13);
        quarter_round(x, 2, 6, 10, 14);
        quarter_round(x, 3, 7, 11, 15);
        quarter_round(x, 0, 5, 10, 15);
        quarter_round(x, 1, 6, 11, 12);
        quarter_round(x, 2, 7, 8, 13);
        quarter_round(x, 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; ++i) x[i] += in[i];
    return x;
}

// Keystream words in order: block 0 words 0..15, block 1, ... (words 12/13 hold the counter).
class ChaChaStream {
public:
    ChaChaStream(const uint8_t (&key)[32], int rounds) noexcept : rounds_(rounds) {
        state_[0] = 0x61707865u;
        state_[1] = 0x3320646eu;
        state_[2] = 0x79622d32u;
        state_[3] = 0x6b206574u;
        for (int i = 0; i < 8; ++i)
            state_[4 + i] = uint32_t(key[4 * i]) | uint32_t(key[4 * i + 1]) << 8 | uint32_t(key[4 * i + 2]) << 16 |
                            uint32_t(key[4 * i + 3]) << 24;
        for (int i = 12; i < 16; ++i) state_[i] = 0;
    }
    uint32_t next_word() noexcept {
        if (pos_ == 16) {
            block_ = chacha_block(state_, rounds_);
            if (++state_[12] == 0) ++state_[13];  // 64-bit block counter
            pos_ = 0;
        }
        return block_[pos_++];
    }
    // Two consecutive words, the first as the low half.
    uint64_t next_u64() noexcept {
        const uint64_t lo = next_word();
        const uint64_t hi = next_word();
        return lo | (hi << 32);
    }
    // Uniform index in 0 .. n-1 (n >= 1) by a 128-bit multiply with a rejection zone.
    uint64_t index(uint64_t n) noexcept {
        const uint64_t zone = (n << __builtin_clzll(n)) - 1;
        for (;;) {
            const unsigned __int128 p = static_cast<unsigned __int128>(next_u64()) * n;
            if (static_cast<uint64_t>(p) <= zone) return static_cast<uint64_t>(p >> 64);
        }
    }

private:
    std::array<uint32_t, 16> state_{};
    std::array<uint32_t, 16> block_{};
    int rounds_;
    int pos_ = 16;
};

}  // namespace zb::perm
