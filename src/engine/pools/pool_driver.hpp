// Driver steps the queue pools share: starting the worker threads, waiting for them with Ctrl-C
// honoured, and syncing the backup file. Runs on the interpreter's thread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "binding/binding.hpp"
#include "core/forced_unwind.hpp"
#include "engine/ipc/channels.hpp"
#include "engine/ipc/console.hpp"
#include "engine/pools/child_cycle.hpp"

namespace zb::pools {

// How many worker threads have finished.
struct Finished {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t count = 0;
};

// Starts one thread per worker, running `body(i)`. A failure escaping `body` is kept in the
// worker's outcome and takes the worker off the monitor; every thread ends by leaving the result
// channel and counting itself finished. When a thread cannot be created the run is cancelled,
// the queue drained, and the workers not started leave the monitor and the channel; the return
// is then the text of that failure, else "". `body` must outlive the threads.
template <class Body, class Monitor, class Channel>
std::string start_worker_threads(uint64_t n_jobs, Body& body, std::vector<WorkerOutcome>& outcomes,
                                 std::vector<std::thread>& workers, Finished& finished, Monitor& monitor,
                                 Channel& results, std::atomic<bool>& cancel, TaskQueue& queue) {
    for (uint64_t i = 0; i < n_jobs; ++i) {
        try {
            workers.emplace_back([&, i] {
                try {
                    body(i);
                } catch (const std::exception& e) {
                    outcomes[i].failure = e.what();
                    monitor.remove_worker(i);
                } ZB_CATCH_ALL {
                    outcomes[i].failure = "unknown failure";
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
            return std::string("创建worker线程失败: ") + e.what();
        }
    }
    return std::string();
}

// Waits, the interpreter lock released, until every started worker has finished. The first
// pending signal (Ctrl-C) is fetched into `exc_*`; the run is then cancelled, the queue drained,
// `on_interrupt()` called and the stop announced, and the wait goes on (about a second).
template <class OnInterrupt>
void wait_for_workers(Finished& finished, const std::vector<std::thread>& workers, std::atomic<bool>& cancel,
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

// Asks the system to put the backup file on stable storage; a file that cannot be opened is left.
inline void sync_backup_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace zb::pools
