// The calling thread's own random generator: xoshiro256** over 64-bit words, created on the
// thread's first draw and seeded from the operating system's entropy source (getrandom). It is
// never seeded from Python; `seed_thread_random` exists for C++ unit tests only. Python-free.
//
//   uint64_t w = zb::common::thread_random_word();
//   double u = zb::common::thread_uniform();   // (w >> 11) * 2^-53, in [0, 1)
#pragma once

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <thread>

#include "core/forced_unwind.hpp"

namespace zb::common {

class ThreadRandom {
public:
    ThreadRandom() noexcept { reseed_from_entropy(); }

    uint64_t next() noexcept {
        const uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }

    // Deterministic state from one word (test hook).
    void seed(uint64_t seed) noexcept {
        uint64_t x = seed;
        for (auto& w : s_) w = splitmix64(x);
    }

private:
    static uint64_t rotl(uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }
    static uint64_t splitmix64(uint64_t& x) noexcept {
        uint64_t z = (x += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    void reseed_from_entropy() noexcept {
        unsigned char* p = reinterpret_cast<unsigned char*>(s_);
        std::size_t got = 0;
        while (got < sizeof(s_)) {
            const ssize_t r = ::getrandom(p + got, sizeof(s_) - got, 0);
            if (r > 0) {
                got += static_cast<std::size_t>(r);
            } else if (r < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        if (got < sizeof(s_)) {
            // No getrandom (very old kernels, seccomp): the library's entropy device, and failing
            // that the clock and this thread's identity, so that threads still differ.
            uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                         static_cast<uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id())) ^
                         reinterpret_cast<uintptr_t>(this);
            try {
                std::random_device rd;
                x ^= (static_cast<uint64_t>(rd()) << 32) ^ rd();
            } ZB_CATCH_ALL {
            }
            for (auto& w : s_) w = splitmix64(x);
        }
        if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 0x9E3779B97F4A7C15ull;  // the one bad state
    }

    uint64_t s_[4] = {0, 0, 0, 0};
};

inline ThreadRandom& thread_random() noexcept {
    thread_local ThreadRandom gen;  // created on the thread's first draw
    return gen;
}

inline uint64_t thread_random_word() noexcept { return thread_random().next(); }

// A multiple of 2^-53 in [0, 1): 0 is possible, 1 is not.
inline double thread_uniform() noexcept {
    return static_cast<double>(thread_random_word() >> 11) * 0x1.0p-53;
}

// Test hook: makes the calling thread's stream deterministic. Not reachable from the module.
inline void seed_thread_random(uint64_t seed) noexcept { thread_random().seed(seed); }

}  // namespace zb::common
