// Starting threads when the system may have none to give. A thread fails to start when its stack
// or its state cannot be allocated (the address space is full) or the process may not have more
// threads (a pids or process limit); the start then reports that as a value the caller turns into
// a smaller run or a clear error, and a thread is never destroyed while it runs.
//
//   zb::common::ThreadGroup group;
//   for (std::size_t i = 0; i < n; ++i)
//       if (!group.start(worker, i)) break;          // group.failure() says why
//   ...
//   group.join();                                    // also done by the destructor
//   if (auto f = group.failure()) return zb::common::thread_start_error(*f, "启动 worker 线程失败: ");
//
// The threads started through here run on a `Thread`, whose stack the library maps and unmaps
// itself. The C library keeps the stacks of ended threads for reuse, and a reused stack
// whose thread-local table must grow (a library with thread-local storage was loaded since)
// takes memory that, when it cannot be had, ends the process; a stack of our own is never one
// of those, and every allocation of its start is a failure reported like the others.
//
// `probe_thread_room(k, stack)` tells how many threads of a stack size could run at once now; the
// thread pools use it before they let the scheduler start its workers. Python-free.
#pragma once

#include <pthread.h>
#include <sys/mman.h>

#include <unistd.h>

#include <cxxabi.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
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

// What a refusal with EAGAIN, memory being there, means: the process limit.
inline constexpr std::string_view kProcessLimitNote = "（本进程或其用户的进程/线程数已达上限，如 ulimit -u 或容器的 pids.max）";

// "线程无法启动: <the system's text>", and the limit that refused it, for a start that threw `e`.
inline std::string thread_refusal_text(const std::exception& e);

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

// Whether `bytes` of address space and a small allocation could be had now. A start refused with
// EAGAIN (the C library's word for both "no more threads" and "no memory for the stack") is a
// shortage of memory when they cannot.
inline bool room_for(std::size_t bytes) noexcept {
    void* m = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return false;
    ::munmap(m, bytes);
    void* p = std::malloc(64 << 10);
    std::free(p);
    return p != nullptr;
}

// The stack size the C library gives a thread by default (from the stack limit at start-up).
inline std::size_t default_stack_size() noexcept {
    std::size_t size = 0;
    pthread_attr_t a;
    if (pthread_getattr_default_np(&a) == 0) {
        pthread_attr_getstacksize(&a, &size);
        pthread_attr_destroy(&a);
    }
    return size >= (std::size_t{256} << 10) ? size : std::size_t{8} << 20;
}

// The failure of a start refused with `code` by pthread_create or std::thread: EAGAIN with no
// room for a stack of `stack` bytes is no memory.
inline ThreadStartFailure start_failure_of(int code, std::size_t stack = 0) noexcept {
    if (code == 0 || code == ENOMEM) return ThreadStartFailure{0};
    // With less than twice the stack's room left, the stack is what could not be had: the others
    // running take theirs meanwhile.
    if (code == EAGAIN && !room_for(2 * (stack != 0 ? stack : default_stack_size()) + (std::size_t{1} << 20)))
        return ThreadStartFailure{0};
    return ThreadStartFailure{code};
}

inline std::string thread_refusal_text(const std::exception& e) {
    const auto* se = dynamic_cast<const std::system_error*>(&e);
    const ThreadStartFailure f = se ? start_failure_of(se->code().value()) : ThreadStartFailure{0};
    std::string t = f.text();
    if (f.code == EAGAIN) t += kProcessLimitNote;
    return t;
}

// A thread of this library on a stack of its own (see above), otherwise like std::thread: the
// constructor throws std::system_error (the system refused the thread: EAGAIN, ...) or
// std::bad_alloc (no memory for its stack or its state), and f(args...) runs on copies of the
// arguments. Unlike std::thread, a Thread destroyed or assigned to while it runs is joined. A
// detached thread keeps its stack for the life of the process: it cannot give it back itself.
class Thread {
public:
    Thread() noexcept = default;
    template <class F, class... A, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Thread>>>
    explicit Thread(F&& f, A&&... args) {
        using State = std::tuple<std::decay_t<F>, std::decay_t<A>...>;
        auto state = std::make_unique<State>(std::forward<F>(f), std::forward<A>(args)...);
        start(&run<State>, state.get());
        state.release();  // the thread owns it now
    }
    ~Thread() { join_quietly(); }
    Thread(Thread&& o) noexcept { take(o); }
    Thread& operator=(Thread&& o) noexcept {
        if (this != &o) {
            join_quietly();
            take(o);
        }
        return *this;
    }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool joinable() const noexcept { return running_; }
    pthread_t native_handle() const noexcept { return id_; }

    // Waits for the thread's end, then gives its stack back. std::system_error when not joinable.
    void join() {
        if (!running_) throw std::system_error(EINVAL, std::generic_category());
        if (const int rc = pthread_join(id_, nullptr)) throw std::system_error(rc, std::generic_category());
        running_ = false;
        release_stack();
    }
    void detach() {
        if (!running_) throw std::system_error(EINVAL, std::generic_category());
        if (const int rc = pthread_detach(id_)) throw std::system_error(rc, std::generic_category());
        running_ = false;
        stack_ = nullptr;  // stays mapped: the thread runs on it
    }

private:
    template <class State>
    static void* run(void* arg) {
        std::unique_ptr<State> state(static_cast<State*>(arg));
        std::apply([](auto& f, auto&... a) { std::invoke(std::move(f), std::move(a)...); }, *state);
        return nullptr;
    }

    void start(void* (*body)(void*), void* arg) {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t size = (default_stack_size() + page - 1) / page * page;
        const std::size_t guard = page;
        void* m = ::mmap(nullptr, size + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE,
                         -1, 0);
        if (m == MAP_FAILED) throw std::bad_alloc();
        // The lowest page stays out of reach: an overflow of the stack faults there.
        ::mprotect(m, guard, PROT_NONE);
        pthread_attr_t attr;
        int rc = pthread_attr_init(&attr);
        if (rc == 0) {
            rc = pthread_attr_setstack(&attr, static_cast<char*>(m) + guard, size);
            if (rc == 0) rc = pthread_create(&id_, &attr, body, arg);
            pthread_attr_destroy(&attr);
        }
        if (rc != 0) {
            ::munmap(m, size + guard);
            // With the stack there, a refusal is the thread limit, or no memory for the thread's
            // own data (its thread-local storage) when not even a small allocation can be had.
            if (rc == ENOMEM || (rc == EAGAIN && !room_for(std::size_t{1} << 20))) throw std::bad_alloc();
            throw std::system_error(rc, std::generic_category());
        }
        stack_ = m;
        stack_bytes_ = size + guard;
        running_ = true;
    }
    void release_stack() noexcept {
        if (stack_) ::munmap(stack_, stack_bytes_);
        stack_ = nullptr;
    }
    void join_quietly() noexcept {
        if (!running_) return;
        if (pthread_join(id_, nullptr) == 0) {
            release_stack();
        } else {
            pthread_detach(id_);
            stack_ = nullptr;
        }
        running_ = false;
    }
    void take(Thread& o) noexcept {
        id_ = o.id_;
        running_ = o.running_;
        stack_ = o.stack_;
        stack_bytes_ = o.stack_bytes_;
        o.running_ = false;
        o.stack_ = nullptr;
    }

    pthread_t id_{};
    bool running_ = false;
    void* stack_ = nullptr;
    std::size_t stack_bytes_ = 0;
};

// Starts a thread running f(args...) into `out`, which must not hold a running thread. On
// failure `out` stays empty and the failure is returned. Exceptions other than the two of a
// failed start (copying f or its arguments may throw its own) propagate.
template <class F, class... A>
std::optional<ThreadStartFailure> try_start_thread(Thread& out, F&& f, A&&... args) {
    auto& injected = detail::injected_start_failures();
    try {
        if (injected.count.load(std::memory_order_relaxed) > 0 && injected.count.fetch_sub(1) > 0) {
            // what a failed start throws
            if (const int code = injected.code.load()) throw std::system_error(code, std::generic_category());
            throw std::bad_alloc();
        }
        out = Thread(std::forward<F>(f), std::forward<A>(args)...);
    } catch (const std::system_error& e) {
        return ThreadStartFailure{e.code().value() != 0 ? e.code().value() : EAGAIN};
    } catch (const std::bad_alloc&) {
        return ThreadStartFailure{0};
    }
    return std::nullopt;
}

// Joins `t` when it runs. A join the system refuses (it never does for a thread of ours that is
// not the caller) detaches it instead, keeping its stack.
inline void join_thread(Thread& t) noexcept {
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
        Thread t;
        failure_ = try_start_thread(t, std::forward<F>(f), std::forward<A>(args)...);
        if (failure_) return false;
        threads_.push_back(std::move(t));  // capacity is there: does not throw
        return true;
    }

    std::size_t size() const noexcept { return threads_.size(); }
    const std::optional<ThreadStartFailure>& failure() const noexcept { return failure_; }

    // Joins every thread started; the group is then empty (its failure stays).
    void join() noexcept {
        for (Thread& t : threads_) join_thread(t);
        threads_.clear();
    }

private:
    std::vector<Thread> threads_;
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
// them, each waiting until all have started, then lets them end and gives their stacks and the
// reserve back (the stacks are its own, so that none of them is left to the C library's reuse).
inline std::size_t probe_thread_room(std::size_t k, std::size_t stack_size, std::size_t reserve = 0) noexcept {
    constexpr std::size_t kMax = 1024;
    if (k > kMax) k = kMax;
    if (k == 0) return 0;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (stack_size == 0) stack_size = default_stack_size();
    stack_size = (stack_size + page - 1) / page * page;
    const std::size_t mapped = stack_size + reserve;
    detail::ThreadRoom room;
    std::array<pthread_t, kMax> ids;
    std::array<void*, kMax> maps;
    std::size_t started = 0;
    while (started < k) {
        // The stack at the top of the mapping, the reserve below it.
        void* m = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE,
                         -1, 0);
        if (m == MAP_FAILED) break;
        pthread_attr_t attr;
        int rc = pthread_attr_init(&attr);
        if (rc == 0) {
            rc = pthread_attr_setstack(&attr, static_cast<char*>(m) + reserve, stack_size);
            if (rc == 0) rc = pthread_create(&ids[started], &attr, &detail::hold_thread_room, &room);
            pthread_attr_destroy(&attr);
        }
        if (rc != 0) {
            ::munmap(m, mapped);
            break;
        }
        maps[started++] = m;
    }
    {
        std::unique_lock<std::mutex> g(room.mu);
        room.cv.wait(g, [&] { return room.arrived == started; });
        room.release = true;
    }
    room.cv.notify_all();
    for (std::size_t i = 0; i < started; ++i) {
        pthread_join(ids[i], nullptr);
        ::munmap(maps[i], mapped);
    }
    return started;
}

}  // namespace zb::common
