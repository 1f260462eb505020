// Test entry for the queue pool's monitor: one pass of the real monitor thread over a worker
// whose task is past its limit, then the worker's view of the kill.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "binding/binding.hpp"
#include "engine/pools/queue/queue_monitor.hpp"

using namespace zb::py;
namespace pl = zb::pools;

// Worker 0 runs (20240101, "judged") on child `pid` with a time limit of 0 s; the monitor thread
// runs until it has killed that child. With `moved_on` the worker then starts its next task, as
// when the judged task's answer was already in the pipe. Returns (stuck-table codes,
// killed_for_other_task for the task in hand, the same asked for another pid).
ZB_FUNCTION(queue_monitor_kill_record, 2, "Monitor kill and the worker's kill record.", "pid", "moved_on") {
    int64_t pid = 0;
    bool moved_on = false;
    if (!call.arg<kind::I64>(0, pid) || !call.arg<kind::Bool>(1, moved_on)) return nullptr;
    if (pid <= 0 || pid > INT32_MAX) return raise(zb::value_error("pid out of range"));
    pl::WorkerMonitor m(std::chrono::seconds(0), std::chrono::seconds(1), false);
    m.register_worker(0);
    m.set_worker_process(0, static_cast<uint32_t>(pid));
    uint64_t serial = m.start_task(0, 20240101, "judged");
    std::atomic<bool> restart{false};
    bool other = false, wrong_pid = false;
    std::vector<std::string> codes;
    {
        AllowThreads nogil;
        std::thread t([&] { pl::run_queue_monitor(m, restart, nullptr, false); });
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard<std::mutex> g(m.monitors_mu);
                if (!m.monitors[0].process_id) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m.stop_monitor();
        t.join();
        if (moved_on) {
            m.finish_task(0);
            serial = m.start_task(0, 20240101, "next");
        }
        wrong_pid = m.killed_for_other_task(0, static_cast<uint32_t>(pid) + 1, serial);
        other = m.killed_for_other_task(0, static_cast<uint32_t>(pid), serial);
        for (const auto& s : m.stuck_tasks) codes.push_back(s.code);
    }
    return tuple_steal({list(codes), to_py(other), to_py(wrong_pid)});
}
