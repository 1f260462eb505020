// The end of a standard-error relay thread, awaited a bounded time: a process the child left
// behind may hold the stream open, and then the relay goes on alone instead of holding up its
// worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/thread_start.hpp"

namespace zb::pools {

// Signals the end of a relay thread, so the worker can wait for it a bounded time.
struct RelayDone {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    void mark() {
        std::lock_guard<std::mutex> g(mu);
        done = true;
        cv.notify_all();
    }
    bool wait_for(std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, d, [&] { return done; });
    }
};

// Joins `relay` when it marks `done` within `d`, else detaches it.
inline void join_relay_within(zb::common::Thread& relay, RelayDone& done, std::chrono::milliseconds d) {
    if (!relay.joinable()) return;
    if (done.wait_for(d)) relay.join();
    else relay.detach();
}

}  // namespace zb::pools
