// Starting threads when the system may have none to give. A thread fails to start when its stack
// or its state cannot be allocated (the address space is full) or the process may not have more
// threads (a pids or process limit); std::thread then throws std::system_error or std::bad_alloc.
// Every thread this library starts outside the scheduler goes through here, so that such a
// failure is a value the caller turns into a smaller run or a clear error, and a std::thread is
// never destroyed while joinable (that ends the process).
//
//   zb::common::ThreadGroup group;
//   for (std::size_t i = 0; i < n; ++i)
//       if (!group.start(worker, i)) break;          // group.failure() says why
//   ...
//   group.join();                                    // also done by the destructor
//   if (auto f = group.failure()) return zb::common::thread_start_error(*f, "启动 worker 线程失败: ");
//
// `probe_thread_room(k, stack)` tells how many threads of a stack size could run at once now; the
// thread pools use it before they let the scheduler start its workers. Python-free.
#pragma once

#include <pthread.h>
#include <sys/mman.h>

#include <cxxabi.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace zb::common {

// Why a thread did not start: the operating system's error number, or 0 when the memory for the
// thread's state could not be allocated.
struct ThreadStartFailure {
    int code = 0;

    bool no_memory() const noexcept { return code == 0 || code == ENOMEM; }
    // "线程无法启动: <the system's text>".
    std::string text() const {
        std::string t = "线程无法启动: ";
        t += code == 0 ? "内存不足" : std::strerror(code);
        return t;
    }
};

// MemoryError (no memory for the thread) or RuntimeError (the system refused it) `prefix` + the
// failure's text.
inline PendingPyError thread_start_error(const ThreadStartFailure& f, std::string_view prefix = {}) {
    std::string msg(prefix);
    msg += f.text();
    return PendingPyError{f.no_memory() ? ErrKind::MemoryError : ErrKind::RuntimeError, std::move(msg)};
}

namespace detail {

// Test hook: the next `count` thread starts fail with `code` (0: no memory for the thread's state).
struct InjectedStartFailures {
    std::atomic<int> count{0};
    std::atomic<int> code{0};
};
inline InjectedStartFailures& injected_start_failures() noexcept {
    static InjectedStartFailures f;
    return f;
}

}  // namespace detail

// Makes the next `count` try_start_thread calls of this library file fail with `code` (tests only:
// the limits that make a start fail for real cannot be timed to one start).
inline void inject_thread_start_failures(int count, int code) noexcept {
    auto& f = detail::injected_start_failures();
    f.code.store(code);
    f.count.store(count);
}

// Starts a thread running f(args...) into `out`, which must not hold a running thread. On
// failure `out` stays empty and the failure is returned. Exceptions other than the two of a
// failed start (copying f or its arguments may throw its own) propagate.
template <class F, class... A>
std::optional<ThreadStartFailure> try_start_thread(std::thread& out, F&& f, A&&... args) {
    auto& injected = detail::injected_start_failures();
    try {
        if (injected.count.load(std::memory_order_relaxed) > 0 && injected.count.fetch_sub(1) > 0) {
            // what a failed start throws
            if (const int code = injected.code.load()) throw std::system_error(code, std::generic_category());
            throw std::bad_alloc();
        }
        out = std::thread(std::forward<F>(f), std::forward<A>(args)...);
    } catch (const std::system_error& e) {
        return ThreadStartFailure{e.code().value() != 0 ? e.code().value() : EAGAIN};
    } catch (const std::bad_alloc&) {
        return ThreadStartFailure{0};
    }
    return std::nullopt;
}

// Joins `t` when it runs. A join the system refuses (it never does for a thread of ours that is
// not the caller) detaches it instead: a joinable std::thread must not be destroyed.
inline void join_thread(std::thread& t) noexcept {
    if (!t.joinable()) return;
    try {
        t.join();
    } catch (const std::system_error&) {
        try {
            t.detach();
        } catch (const std::system_error&) {
        }
    }
}

// Threads started one by one and joined together; the destructor joins those still running.
// After the first failed start, start() starts nothing more and failure() holds the reason.
class ThreadGroup {
public:
    ThreadGroup() = default;
    ~ThreadGroup() { join(); }
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;

    // Room for n threads, so that start() then allocates nothing of its own. False (and the
    // failure kept) when it cannot be allocated.
    bool reserve(std::size_t n) {
        try {
            threads_.reserve(n);
        } catch (const std::bad_alloc&) {
            failure_ = ThreadStartFailure{0};
        } catch (const std::length_error&) {
            failure_ = ThreadStartFailure{0};
        }
        return !failure_;
    }

    // Starts one more thread running f(args...). False when it did not start (or an earlier one
    // did not): failure() says why, and the threads started before still run.
    template <class F, class... A>
    bool start(F&& f, A&&... args) {
        if (failure_) return false;
        if (threads_.size() == threads_.capacity() && !reserve(threads_.size() + 1)) return false;
        std::thread t;
        failure_ = try_start_thread(t, std::forward<F>(f), std::forward<A>(args)...);
        if (failure_) return false;
        threads_.push_back(std::move(t));  // capacity is there: does not throw
        return true;
    }

    std::size_t size() const noexcept { return threads_.size(); }
    const std::optional<ThreadStartFailure>& failure() const noexcept { return failure_; }

    // Joins every thread started; the group is then empty (its failure stays).
    void join() noexcept {
        for (std::thread& t : threads_) join_thread(t);
        threads_.clear();
    }

private:
    std::vector<std::thread> threads_;
    std::optional<ThreadStartFailure> failure_;
};

// Makes the C library allocate the calling thread's thread-local storage of this library and of
// the C++ runtime's exception handling now. It does so at a thread's first use of such a variable
// (for the runtime: its first throw, a std::bad_alloc included) and ends the process when that
// allocation fails; a thread that is to do its work where memory may run short claims it first,
// while the memory is there (the importing thread, each new worker).
inline void claim_thread_locals() noexcept {
    [[maybe_unused]] thread_local volatile char slot = 0;
    slot = 1;
    // Declared const: its result is kept, or the call would be left out.
    abi::__cxa_eh_globals* volatile eh = abi::__cxa_get_globals();
    (void)eh;
}

namespace detail {

struct ThreadRoom {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t arrived = 0;
    bool release = false;
};

inline void* hold_thread_room(void* arg) noexcept {
    auto* room = static_cast<ThreadRoom*>(arg);
    std::unique_lock<std::mutex> g(room->mu);
    ++room->arrived;
    room->cv.notify_all();
    room->cv.wait(g, [&] { return room->release; });
    return nullptr;
}

}  // namespace detail

// How many of k more threads with `stack_size` bytes of stack (0: the system's default) could run
// at once in this process now, each with `reserve` bytes of address space more for what it takes
// once it runs (its thread-local storage, its first allocations); at most 1024 counted. It starts
// them, each waiting until all have started, then lets them end and gives the reserve back. A
// thread that ends leaves its stack to the C library, which gives it to the next thread started
// with no larger a stack.
inline std::size_t probe_thread_room(std::size_t k, std::size_t stack_size, std::size_t reserve = 0) noexcept {
    constexpr std::size_t kMax = 1024;
    if (k > kMax) k = kMax;
    if (k == 0) return 0;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return 0;
    if (stack_size != 0 && pthread_attr_setstacksize(&attr, stack_size) != 0) {
        pthread_attr_destroy(&attr);
        return 0;
    }
    detail::ThreadRoom room;
    std::array<pthread_t, kMax> ids;
    std::array<void*, kMax> reserved;
    std::size_t started = 0;
    while (started < k) {
        void* r = nullptr;
        if (reserve != 0) {
            r = ::mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (r == MAP_FAILED) break;
        }
        if (pthread_create(&ids[started], &attr, &detail::hold_thread_room, &room) != 0) {
            if (r) ::munmap(r, reserve);
            break;
        }
        reserved[started++] = r;
    }
    pthread_attr_destroy(&attr);
    {
        std::unique_lock<std::mutex> g(room.mu);
        room.cv.wait(g, [&] { return room.arrived == started; });
        room.release = true;
    }
    room.cv.notify_all();
    for (std::size_t i = 0; i < started; ++i) {
        pthread_join(ids[i], nullptr);
        if (reserved[i]) ::munmap(reserved[i], reserve);
    }
    return started;
}

}  // namespace zb::common
