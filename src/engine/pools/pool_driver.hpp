// Driver steps the queue pools share: starting the worker threads, waiting for them with Ctrl-C
// honoured, and syncing the backup file. Runs on the interpreter's thread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cxxabi.h>
#include <exception>
#include <new>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "binding/binding.hpp"
#include "core/forced_unwind.hpp"
#include "core/thread_start.hpp"
#include "engine/ipc/channels.hpp"
#include "engine/ipc/console.hpp"
#include "engine/pools/batch_store.hpp"
#include "engine/pools/child_cycle.hpp"
#include "engine/ipc/exit_stop.hpp"
#include "engine/pools/memory_shortage.hpp"

namespace zb::pools {

// How many worker threads have finished.
struct Finished {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t count = 0;
};

// Keeps the text of a worker thread's uncaught failure; when even that text cannot be copied
// (memory ran out), the outcome says so instead.
inline void note_failure(WorkerOutcome& outcome, const char* what) noexcept {
    try {
        outcome.failure = what;
    } catch (const std::exception&) {
        outcome.failure.clear();
        outcome.out_of_memory = true;
    }
}

// Keeps the text of a thread's failure in `out`; left empty when even that cannot be copied.
inline void note_text(std::string& out, const char* what) noexcept {
    try {
        out = what;
    } catch (const std::exception&) {
        out.clear();
    }
}

// Starts one thread per worker, running `body(i)`. A failure escaping `body` is kept in the
// worker's outcome and takes the worker off the monitor; every thread ends by leaving the result
// channel and counting itself finished. When a thread cannot be created the run is cancelled,
// the queue drained, and the workers not started leave the monitor and the channel; the return
// is then the text of that failure, else "". `body` must outlive the threads.
template <class Body, class Monitor, class Channel>
std::string start_worker_threads(uint64_t n_jobs, Body& body, std::vector<WorkerOutcome>& outcomes,
                                 std::vector<zb::common::Thread>& workers, Finished& finished, Monitor& monitor,
                                 Channel& results, std::atomic<bool>& cancel, TaskQueue& queue) {
    for (uint64_t i = 0; i < n_jobs; ++i) {
        try {
            workers.emplace_back([&, i, counted = PoolThreadCount()] {
                try {
                    body(i);
                } catch (const std::exception& e) {
                    note_failure(outcomes[i], e.what());
                    monitor.remove_worker(i);
                } ZB_CATCH_ALL {
                    note_failure(outcomes[i], "unknown failure");
                    monitor.remove_worker(i);
                }
                results.sender_done();
                std::lock_guard<std::mutex> g(finished.mu);
                ++finished.count;
                finished.cv.notify_all();
            });
        } catch (const std::exception& e) {
            cancel.store(true);
            queue.drain();
            for (uint64_t j = i; j < n_jobs; ++j) {
                monitor.remove_worker(j);
                results.sender_done();
            }
            return std::string("创建worker线程失败，") + zb::common::thread_refusal_text(e);
        }
    }
    return std::string();
}

// Waits, the interpreter lock released, until every started worker has finished. The first
// pending signal (Ctrl-C) is fetched into `exc_*`; the run is then cancelled, the queue drained,
// `on_interrupt()` called and the stop announced, and the wait goes on (about a second).
template <class OnInterrupt>
void wait_for_workers(Finished& finished, const std::vector<zb::common::Thread>& workers, std::atomic<bool>& cancel,
                      TaskQueue& queue, PyObject*& exc_type, PyObject*& exc_value, PyObject*& exc_tb,
                      OnInterrupt&& on_interrupt) {
    for (;;) {
        bool all_done;
        {
            zb::py::AllowThreads nogil;
            std::unique_lock<std::mutex> g(finished.mu);
            finished.cv.wait_for(g, std::chrono::milliseconds(100), [&] { return finished.count == workers.size(); });
            all_done = finished.count == workers.size();
        }
        if (all_done) break;
        if (!exc_type && PyErr_CheckSignals() != 0) {
            PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
            cancel.store(true);
            queue.drain();
            on_interrupt();
            console_out(stamp() + "⛔ 收到中断信号，正在停止所有worker...\n");
        }
    }
}

// Runs a collector thread's `body` (which returns the StoreTally) to its end. An allocation that
// fails in it beyond what the store handles itself (a console line, a count) notes the shortage,
// which stops the run, and the body is entered again: the results it held stay in `store` and
// go with its next append. When it keeps failing, what is held gets one last append, and the
// channel stops taking results (their senders drop them).
template <class Body, class Channel>
StoreTally collect_through_shortage(Body&& body, Channel& results, BatchStore& store) {
    for (int attempt = 0;; ++attempt) {
        try {
            return body();
        } catch (const std::bad_alloc&) {
            store.note_shortage(MemoryShortage::Where::Collector, 0);
        }
        if (attempt >= 8) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    results.receiver_done();
    try {
        store.final_append([] {}, [](const std::string&) {}, [] {});
    } catch (const std::bad_alloc&) {
    }
    return store.finish();
}

// The body of a monitor thread, run to its end: an allocation that fails in a check cycle (a
// console line, the list of stuck workers) skips that cycle, and the monitor goes on until it
// is stopped.
template <class Body, class StopFlag>
void watch_through_shortage(Body&& body, const StopFlag& stop_flag) {
    for (;;) {
        try {
            body();
            return;
        } catch (const std::bad_alloc&) {
        }
        if (stop_flag.load()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The threads of a pool run (or pass), joined whatever way the driver leaves them: finish()
// cancels the run when a worker is still running, joins the workers, stops and joins the
// monitor, then joins the collector, which ends once the last worker has let go of the result
// channel and has stored what it received. The destructor does the same, so no thread object is
// destroyed joinable when the driver is left by an exception. Allocates nothing.
template <class Monitor>
struct RunThreads {
    std::vector<zb::common::Thread>& workers;
    zb::common::Thread& monitor_thread;
    zb::common::Thread& collector_thread;
    std::atomic<bool>& cancel;
    TaskQueue& queue;
    Monitor& monitor;

    // What the interpreter's exit does to the run (engine/ipc/exit_stop.hpp): what a Ctrl-C
    // does, and the monitor stopped.
    void stop_for_exit() noexcept {
        cancel.store(true);
        queue.drain();
        monitor.stop();
    }
    void finish() noexcept {
        bool running = false;
        for (auto& w : workers) running = running || w.joinable();
        if (running) {
            cancel.store(true);
            queue.drain();
        }
        for (auto& w : workers)
            if (w.joinable()) w.join();
        monitor.stop();
        if (monitor_thread.joinable()) monitor_thread.join();
        if (collector_thread.joinable()) collector_thread.join();
    }
    ~RunThreads() { finish(); }
};

// Asks the system to put the backup file on stable storage; a file that cannot be opened is left.
inline void sync_backup_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace zb::pools
