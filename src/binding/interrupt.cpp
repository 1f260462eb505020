// The poll clock's ticker and the signal check of a watched call (binding/interrupt.hpp).
#include "binding/interrupt.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <pthread.h>

#include "core/thread_start.hpp"

namespace zb::py::detail {
namespace {

// How often the clock ticks while watched calls run, and how many ticks of a Released call pass
// between two takes of the interpreter lock for its check.
constexpr std::chrono::milliseconds kTick{10};
constexpr std::uint32_t kReleasedCheckTicks = 5;
// Ticks without a watched call after which the ticker parks (a loop of short calls keeps it awake).
constexpr int kIdleTicks = 100;
// How long after a failed start of the ticker the next start is tried.
constexpr std::chrono::seconds kStartRetry{1};

// The ticker: one thread per process, started by the first watched call, parked on `cv` after a
// second without calls and woken by the next one. `started`/`ended` count the calls; a call that
// finds the ticker parked wakes it (`awake` and `started` are read and written in sequential
// consistency, so a ticker going to park and a call starting never both miss each other).
struct Ticker {
    std::mutex mu;
    std::condition_variable cv;
    bool thread_running = false;  // under mu
    std::chrono::steady_clock::time_point next_start{};  // under mu: no start tried before it
    alignas(64) std::atomic<bool> awake{false};
    alignas(64) std::atomic<std::uint64_t> started{0};
    alignas(64) std::atomic<std::uint64_t> ended{0};

    void loop() noexcept {
        std::uint64_t seen = started.load();
        int idle = 0;
        for (;;) {
            std::this_thread::sleep_for(kTick);
            zb::common::g_poll_clock.fetch_add(1, std::memory_order_relaxed);
            const std::uint64_t s = started.load();
            if (s != seen || s != ended.load()) {
                seen = s;
                idle = 0;
                continue;
            }
            if (++idle < kIdleTicks) continue;
            std::unique_lock<std::mutex> g(mu);
            awake.store(false);
            if (started.load() != seen) {
                awake.store(true);
                continue;
            }
            cv.wait(g, [&] { return awake.load(); });
            idle = 0;
            seen = started.load();
        }
    }
    // Never throws: a clock thread that cannot start (no memory for it, no thread left to the
    // process) leaves the clock standing, and the call runs unwatched; the calls of the next
    // second do too, and the first call after it tries again (a start that fails costs far more
    // than a small call).
    void call_started() noexcept {
        ++calls_on_this_thread();
        started.fetch_add(1);
        if (awake.load()) return;
        std::lock_guard<std::mutex> g(mu);
        if (awake.load()) return;
        if (!thread_running) {
            const auto now = std::chrono::steady_clock::now();
            if (now < next_start) return;
            zb::common::Thread t;
            if (zb::common::try_start_thread(t, [this] { loop(); })) {
                next_start = now + kStartRetry;
                return;
            }
            try {
                t.detach();
            } catch (const std::system_error&) {
                // Never refused for a thread just started; were it, the thread is kept, not joined.
                new (std::nothrow) zb::common::Thread(std::move(t));
            }
            thread_running = true;
        }
        awake.store(true);
        cv.notify_one();
    }
    void call_ended() noexcept {
        --calls_on_this_thread();
        ended.fetch_add(1, std::memory_order_release);
    }

    // Watched calls the calling thread is inside. A process made by fork() has its forking
    // thread alone: the calls of the others never end there, so it counts as started only those
    // of the forking thread (whose ends will count).
    static std::uint64_t& calls_on_this_thread() noexcept {
        thread_local std::uint64_t n = 0;
        return n;
    }
};

Ticker& ticker() {
    static auto* t = new Ticker();  // kept for the process, like its thread
    return *t;
}

// The interpreter's main thread; 0 while not known. A fork's child is its forking thread alone.
std::atomic<unsigned long> main_thread{0};

void lock_before_fork() noexcept { ticker().mu.lock(); }
void unlock_in_parent() noexcept { ticker().mu.unlock(); }
void reset_in_child() noexcept {
    Ticker& t = ticker();
    t.thread_running = false;  // the child has no ticker thread
    t.next_start = {};
    t.awake.store(false);
    t.started.store(t.ended.load() + Ticker::calls_on_this_thread());
    t.mu.unlock();
    main_thread.store(static_cast<unsigned long>(pthread_self()));
}
const int fork_handlers = ::pthread_atfork(&lock_before_fork, &unlock_in_parent, &reset_in_child);

}  // namespace

bool on_signal_thread() noexcept {
    (void)fork_handlers;
    unsigned long main = main_thread.load(std::memory_order_relaxed);
    if (main == 0) {
        // `threading` knows the main thread once it is imported; until then every thread counts.
        // Its plain attributes are read, not main_thread() and `ident` called: running bytecode
        // here would run a pending signal's handler, and its exception would be dropped below.
        PyObject* name = PyUnicode_FromString("threading");
        PyObject* mod = name ? PyImport_GetModule(name) : nullptr;
        Py_XDECREF(name);
        PyObject* th = mod ? PyObject_GetAttrString(mod, "_main_thread") : nullptr;
        PyObject* ident = th ? PyObject_GetAttrString(th, "_ident") : nullptr;
        if (ident && PyLong_Check(ident)) main = PyLong_AsUnsignedLong(ident);
        Py_XDECREF(ident);
        Py_XDECREF(th);
        Py_XDECREF(mod);
        if (PyErr_Occurred()) PyErr_Clear();
        if (main == 0 || main == static_cast<unsigned long>(-1)) return true;
        main_thread.store(main, std::memory_order_relaxed);
    }
    return PyThread_get_thread_ident() == main;
}

CallWatch::CallWatch(CallLock lock) noexcept : zb::common::StopWatch(&CallWatch::check, lock == CallLock::Released) {
    checked_at_ = zb::common::g_poll_clock.load(std::memory_order_relaxed);
    ticker().call_started();
}

CallWatch::~CallWatch() { ticker().call_ended(); }

void CallWatch::check(zb::common::StopWatch& base, bool now_asked) noexcept {
    auto& w = static_cast<CallWatch&>(base);
    if (w.raised_) return;
    if (w.saved_ == nullptr) {
        w.raised_ = signal_raised();
    } else {
        const std::uint32_t now = zb::common::g_poll_clock.load(std::memory_order_relaxed);
        if (!now_asked && now - w.checked_at_ < kReleasedCheckTicks) return;
        // The main thread only (on_signal_thread): the interpreter's exit never ends it here.
        retake_lock(w.saved_);
        w.raised_ = signal_raised();
        w.saved_ = PyEval_SaveThread();
        w.checked_at_ = now;
    }
    if (w.raised_) w.source_.request_stop();
}

}  // namespace zb::py::detail
