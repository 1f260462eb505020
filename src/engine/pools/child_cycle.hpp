// One cycle of a pool worker's child interpreter, as the queue pool and the date-only pool run
// it: the start (script, interpreter, standard-error relay) and its back-off, the task round
// trip on the frame pipes, and the end of the cycle (stop frame, bounded wait, kill, reap, relay).
#pragma once

#include <cxxabi.h>

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/forced_unwind.hpp"
#include "core/thread_start.hpp"
#include "engine/ipc/child_process.hpp"
#include "engine/ipc/frame_io.hpp"
#include "engine/ipc/pool_log.hpp"
#include "engine/ipc/relay_done.hpp"
#include "engine/ipc/run_dir.hpp"
#include "engine/ipc/exit_stop.hpp"

namespace zb::pools {

struct WorkerOutcome {
    bool gave_up = false;
    bool out_of_memory = false;  // the thread failed, and not even the text of it could be kept
    std::string failure;  // an uncaught failure of the thread
};

// ---------------------------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------------------------

inline constexpr int kMaxStartAttempts = 5;

inline void sleep_unless(const std::atomic<bool>& cancel, std::chrono::milliseconds total) {
    auto end = std::chrono::steady_clock::now() + total;
    while (!cancel.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A cycle counts against the start of children only when its child never took a task: every
// spawn, script or relay failure, and a child that ended before it had read its request. A child
// that read its request and then died lost that task, not the worker.

// After a cycle whose child could not take a task: false (the worker gives up) at the kMaxStartAttempts-th in a
// row, else a pause of 0.1 s doubling per failure, at most 2 s, cut short by `cancel`.
inline bool back_off_start(int& failed_cycles, const std::atomic<bool>& cancel, WorkerOutcome& outcome) {
    if (++failed_cycles >= kMaxStartAttempts) {
        outcome.gave_up = true;
        return false;
    }
    sleep_unless(cancel, std::chrono::milliseconds(std::min(2000, 100 << (failed_cycles - 1))));
    return true;
}

enum class StartStep { Started, Script, Spawn };

// Writes the worker's script into the run directory and starts the interpreter on it. On a
// failure `error` holds the errno of the step that failed.
inline StartStep spawn_cycle_child(RunDir& dir, const std::string& script_name, const std::string& script,
                                   const std::string& interpreter, const std::vector<std::string>& env, Child& c,
                                   int& error) {
    if ((error = dir.write_file(script_name, script))) return StartStep::Script;
    if ((error = spawn_child(interpreter, {dir.path() + "/" + script_name}, env, c))) return StartStep::Spawn;
    return StartStep::Started;
}

// The relay of one child's standard error. It ends with the stream, or when told to stop: a
// process the task started and left running may hold the stream long after the child ended.
struct CycleRelay {
    zb::common::Thread thread;
    std::atomic<bool> stop{false};
    RelayDone done;
};

// The body of a cycle's relay thread: relay_worker_stderr until the end of the stream or `stop`.
inline void relay_cycle_stderr(int fd, std::size_t worker_id, PoolLogPtr log, bool enabled, CycleRelay& relay) noexcept {
    relay_worker_stderr(fd, worker_id, log, enabled, &relay.stop);
    relay.done.mark();
}

// How long the relay may go on once its child has ended (less when the run is cancelled); what a
// leftover process prints after that is dropped.
inline constexpr std::chrono::milliseconds kRelayGrace{1000};
inline constexpr std::chrono::milliseconds kRelayGraceCancelled{200};

// Hands the child's standard error to a relay thread. When no thread can be started the child
// is taken off the monitor and discarded, since nobody would drain its standard error: false,
// and `refused` holds the system's error when it refused the thread with memory there (the
// thread limit; 0: no memory for the thread).
template <class Monitor>
bool start_cycle_relay(Child& c, uint64_t id, const PoolLogPtr& log, bool log_enabled, Monitor& mon,
                       CycleRelay& relay, int& refused) {
    refused = 0;
    try {
        relay.thread = zb::common::Thread([counted = PoolThreadCount(), fd = c.err, id, log, log_enabled, &relay] {
            relay_cycle_stderr(fd, static_cast<std::size_t>(id), log, log_enabled, relay);
        });
        c.err = -1;  // owned by the relay now
        return true;
    } catch (const std::system_error& e) {
        refused = zb::common::start_failure_of(e.code().value()).code;
    } ZB_CATCH_ALL {
    }
    mon.clear_worker_process(id);
    discard_child(c);
    return false;
}

// Ends a cycle that is left by an exception (an allocation that failed on the way): the child is
// taken back from the monitor, killed and reaped, its pipes closed, and the relay stopped and
// joined, so no thread object is destroyed while joinable. The cycle disarms it once the child is
// reaped (end_child_cycle, discard_child).
template <class Monitor>
struct CycleGuard {
    Child& c;
    CycleRelay& relay;
    Monitor& mon;
    uint64_t id;
    bool armed = true;
    CycleGuard(Child& child, CycleRelay& r, Monitor& m, uint64_t worker) : c(child), relay(r), mon(m), id(worker) {}
    CycleGuard(const CycleGuard&) = delete;
    CycleGuard& operator=(const CycleGuard&) = delete;
    ~CycleGuard() {
        if (!armed) return;
        mon.clear_worker_process(id);
        if (c.pid > 0) {
            ::kill(c.pid, SIGKILL);
            reap(c.pid);
            c.pid = -1;
        }
        c.close_in();
        c.close_out();
        c.close_err();
        if (relay.thread.joinable()) {
            relay.stop.store(true);
            relay.thread.join();
        }
    }
};

// ---------------------------------------------------------------------------------------------
// Task round trip
// ---------------------------------------------------------------------------------------------

// TooLarge: the child computed the task, but its reply announced more than kMaxFrameBytes.
enum class RoundTrip { Answered, SendFailed, LengthFailed, DataFailed, TooLarge };

// Writes the request frame and reads the reply frame into `reply`. The read gives up when the run
// is cancelled or the child has exited with nothing left in its pipe; `st` is the read's status
// and `announced` the reply's announced length once it was read. After SendFailed errno still
// tells why.
inline RoundTrip task_round_trip(Child& c, const std::vector<uint8_t>& request, std::vector<uint8_t>& reply,
                                 const std::atomic<bool>& cancel, IoStatus& st, uint32_t* announced = nullptr) {
    if (!send_frame(c.in, request)) return RoundTrip::SendFailed;
    const pid_t pid = c.pid;
    const int out = c.out;
    bool at_length = false;
    st = read_frame(out, reply, [&] { return cancel.load() || (child_has_exited(pid) && !readable_now(out)); },
                    &at_length, announced);
    if (st == IoStatus::Ok) return RoundTrip::Answered;
    if (st == IoStatus::TooLarge) return RoundTrip::TooLarge;
    return at_length ? RoundTrip::LengthFailed : RoundTrip::DataFailed;
}

// Whether the child left bytes of what was written to its standard input unread: after a failed
// round trip, the child ended before it had taken the request (so its task never ran). Asked
// before the stop frame is written.
inline bool request_left_unread(const Child& c) {
    int n = 0;
    return c.in >= 0 && ::ioctl(c.in, FIONREAD, &n) == 0 && n > 0;
}

// ---------------------------------------------------------------------------------------------
// End
// ---------------------------------------------------------------------------------------------

// End of a cycle: stop the child, reap it, then let its relay finish, for at most kRelayGrace
// after the child ended. The child has 10 s to end on its own, 1 s when the run is cancelled or
// the pipe failed, none when `kill_now` (a child stuck writing a reply nobody reads) or at the
// interpreter's exit. Returns the wait status.
template <class Monitor>
int end_child_cycle(Child& c, const std::atomic<bool>& cancel, bool comm_failed, Monitor& mon, uint64_t id,
                    CycleRelay& relay, bool kill_now = false) {
    const pid_t pid = c.pid;
    send_stop_frame(c.in);
    c.close_in();
    const bool hurry = cancel.load() || comm_failed;
    if (!kill_now && !exit_begun())
        wait_child_exit(pid, std::chrono::steady_clock::now() + std::chrono::milliseconds(hurry ? 1000 : 10000));
    // Take the pid back from the monitor before reaping; until reaped it is still ours.
    mon.clear_worker_process(id);
    if (!child_has_exited(pid)) ::kill(pid, SIGKILL);
    int status = reap(pid);
    c.close_out();
    if (!relay.done.wait_for(cancel.load() ? kRelayGraceCancelled : kRelayGrace)) relay.stop.store(true);
    relay.thread.join();
    return status;
}

}  // namespace zb::pools
