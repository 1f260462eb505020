// Child interpreters of the pools: started with posix_spawn on close-on-exec pipes, with a
// clean signal mask and default signal dispositions (but SIGINT ignored when the caller ignores
// it: a background job of a shell script shares the terminal's Ctrl-C and must not lose its
// children to it), the thread-count variables set to "1",
// the caller's pid for the child's parent watch (parent_watch.hpp), and reaped by their owner.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/ipc/parent_watch.hpp"

extern char** environ;

namespace zb::pools {

// The thread-count variables of the numeric libraries, and the module's own pool variable.
inline const std::vector<std::string>& thread_count_variables() {
    static const std::vector<std::string> v{"OMP_NUM_THREADS",       "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                                            "NUMEXPR_NUM_THREADS",   "VECLIB_MAXIMUM_THREADS", "BLIS_NUM_THREADS",
                                            "POLARS_MAX_THREADS",    "ZEMBRA_NUM_THREADS"};
    return v;
}

// The parent's environment, optionally with every thread-count variable set to "1", and with
// this process's pid for the child's parent watch.
inline std::vector<std::string> child_environment(bool single_threaded) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string s(*e);
        if (single_threaded) {
            bool drop = false;
            for (const auto& v : thread_count_variables())
                if (s.size() > v.size() && s.compare(0, v.size(), v) == 0 && s[v.size()] == '=') drop = true;
            if (drop) continue;
        }
        env.push_back(std::move(s));
    }
    if (single_threaded)
        for (const auto& v : thread_count_variables()) env.push_back(v + "=1");
    set_parent_pid_variable(env);
    return env;
}

struct Child {
    pid_t pid = -1;
    int in = -1;   // the child's standard input (we write)
    int out = -1;  // the child's standard output (we read)
    int err = -1;  // the child's standard error (we read)

    void close_in() noexcept { if (in >= 0) { ::close(in); in = -1; } }
    void close_out() noexcept { if (out >= 0) { ::close(out); out = -1; } }
    void close_err() noexcept { if (err >= 0) { ::close(err); err = -1; } }
};

// Starts `program` (looked up on PATH when it has no '/') with `args`; returns 0 or an errno.
// `hold_sigint`: the child starts with SIGINT blocked (else its mask is empty), for a script whose
// first statements unblock it, so that a Ctrl-C during the interpreter's own start-up waits for
// the script instead of ending the start-up with a fatal error. When this process ignores SIGINT
// the child inherits that, and the worker scripts then install no handler of their own.
inline int spawn_child(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, Child& out, bool hold_sigint = false) {
    int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {pin, pout, perr})
            for (int k = 0; k < 2; ++k)
                if (p[k] >= 0) ::close(p[k]);
    };
    if (::pipe2(pin, O_CLOEXEC) != 0 || ::pipe2(pout, O_CLOEXEC) != 0 || ::pipe2(perr, O_CLOEXEC) != 0) {
        int e = errno;
        close_all();
        return e;
    }
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
    posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
    posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
    sigset_t mask, defaults;
    sigemptyset(&mask);
    if (hold_sigint) sigaddset(&mask, SIGINT);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGXFSZ, SIGUSR1, SIGUSR2, SIGALRM})
        sigaddset(&defaults, s);
    struct sigaction sigint_now {};
    if (::sigaction(SIGINT, nullptr, &sigint_now) == 0 && sigint_now.sa_handler == SIG_IGN)
        sigdelset(&defaults, SIGINT);  // kept ignored across the exec
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = program.find('/') == std::string::npos
                 ? ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data())
                 : ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(pin[0]);
    ::close(pout[1]);
    ::close(perr[1]);
    pin[0] = pout[1] = perr[1] = -1;
    if (rc != 0) {
        close_all();
        return rc;
    }
    out.pid = pid;
    out.in = pin[1];
    out.out = pout[0];
    out.err = perr[0];
    return 0;
}

// Reaps `pid` if it has exited; returns true with its status then.
inline bool try_reap(pid_t pid, int& status) {
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {  // not our child any more (reaped elsewhere): treat as gone
            status = 0;
            return true;
        }
        return false;
    }
}

// True when `pid` has ended; the child stays unreaped (its pid cannot be reused meanwhile).
inline bool child_has_exited(pid_t pid) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid != 0;
}

// Waits until `pid` has ended, leaving it unreaped, or until `deadline`; true when it has ended.
// The wait sleeps on the child's pidfd, so it wakes at the exit itself; without pidfds it looks
// again every 10 ms.
inline bool wait_child_exit(pid_t pid, std::chrono::steady_clock::time_point deadline) {
#ifdef SYS_pidfd_open
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    const int pidfd = -1;
#endif
    bool exited;
    while (!(exited = child_has_exited(pid))) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        if (pidfd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd p{pidfd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left < 10 ? left : 10));
    }
    if (pidfd >= 0) ::close(pidfd);
    return exited;
}

// Blocks until `pid` is reaped.
inline int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 0;
    }
    return status;
}

// Kills and reaps a child nobody will serve, and closes its pipes.
inline void discard_child(Child& c) {
    ::kill(c.pid, SIGKILL);
    reap(c.pid);
    c.close_in();
    c.close_out();
    c.close_err();
}

// Worker threads never take the process's signals.
inline void block_all_signals() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// Runs `program args` to its end with stdin closed; collects stdout+stderr (bounded) and
// kills it after `timeout`. Returns the spawn errno (0 on success) and fills status/output.
// The child gets the environment `env`; `stopped` is asked every 10 ms, and a true answer kills
// and reaps the child at once: ECANCELED is then returned.
template <class Stopped>
inline int run_probe(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
                     std::chrono::milliseconds timeout, int& status, std::string& output, bool& timed_out,
                     Stopped&& stopped) {
    Child c;
    int rc = spawn_child(program, args, env, c);
    if (rc != 0) return rc;
    c.close_in();
    timed_out = false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (int fd : {c.err, c.out}) ::fcntl(fd, F_SETFL, O_NONBLOCK);
    bool reaped = false;
    bool open[2] = {true, true};  // the child's ends of stdout and stderr not yet closed
    const int fds[2] = {c.out, c.err};
    while (!reaped) {
        for (int i = 0; i < 2; ++i) {
            if (!open[i]) continue;
            ssize_t r;
            while ((r = ::read(fds[i], buf, sizeof buf)) > 0)
                if (output.size() < 65536) output.append(buf, static_cast<std::size_t>(r));
            if (r == 0) open[i] = false;
        }
        if (try_reap(c.pid, status)) {
            reaped = true;
            break;
        }
        if (stopped()) {
            ::kill(c.pid, SIGKILL);
            status = reap(c.pid);
            c.close_out();
            c.close_err();
            return ECANCELED;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(c.pid, SIGKILL);
            status = reap(c.pid);
            timed_out = true;
            reaped = true;
            break;
        }
        // Woken by output or by the child's end (its pipes close), else after 10 ms.
        pollfd p[2];
        nfds_t n = 0;
        for (int i = 0; i < 2; ++i)
            if (open[i]) p[n++] = pollfd{fds[i], POLLIN, 0};
        if (n > 0) ::poll(p, n, 10);
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int fd : {c.out, c.err}) {
        ssize_t r;
        while ((r = ::read(fd, buf, sizeof buf)) > 0)
            if (output.size() < 65536) output.append(buf, static_cast<std::size_t>(r));
    }
    c.close_out();
    c.close_err();
    return 0;
}

inline int run_probe(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                     int& status, std::string& output, bool& timed_out) {
    return run_probe(program, args, child_environment(true), timeout, status, output, timed_out, [] { return false; });
}

}  // namespace zb::pools
