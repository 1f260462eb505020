// Loading of OpenBLAS and the gate of its work buffers (see core/lapack.hpp). Python-free.
#include "core/lapack.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/memory_limit.hpp"

#ifndef ZEMBRA_OPENBLAS_NEEDED
#error "ZEMBRA_OPENBLAS_NEEDED (the libraries it needs, each followed by ':') is set by CMakeLists.txt"
#endif
#ifndef ZEMBRA_OPENBLAS_LIBRARY
#error "ZEMBRA_OPENBLAS_LIBRARY (the path of libopenblas.so.0) is set by CMakeLists.txt"
#endif

namespace zb::linalg {

namespace {

struct OpenBlas {
    DgeevFn dgeev = nullptr;
    // The library's thread setting, which anyone in the process may change (threadpoolctl finds
    // every OpenBLAS loaded, this one too), and the ending of the threads it started.
    int (*get_threads)() = nullptr;
    void (*set_threads)(int) = nullptr;
    int (*end_threads)() = nullptr;
    // Whether its thread pool is up, and the threads that pool has (with the caller): the pool's
    // threads exist while both say so. Both are the library's own variables.
    const int* pool_up = nullptr;
    int* pool_size = nullptr;
    // Loaded by someone else before the first spectrum: their calls may be inside it, so its
    // threads are theirs to end.
    bool shared = false;
    // The library's own work-buffer allocator: takes the first free slot of its table, mapping the
    // slot's buffer when it has none, and gives the slot back.
    void* (*buffer_alloc)(int) = nullptr;
    void (*buffer_free)(void*) = nullptr;
};

// The threaded OpenBLAS starts one thread per processor it may run on when it is loaded; loaded
// from a thread allowed on one processor it starts none and runs every call on its caller, with
// the same kernels. The calling thread's own processor set is put back at once.
void* open_without_threads(const char* path) {
    const long conf = ::sysconf(_SC_NPROCESSORS_CONF);
    const std::size_t cpus = static_cast<std::size_t>(std::max<long>(conf, 1024));
    cpu_set_t* saved = CPU_ALLOC(cpus);
    cpu_set_t* single = CPU_ALLOC(cpus);
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    bool narrowed = false;
    if (saved != nullptr && single != nullptr && ::sched_getaffinity(0, size, saved) == 0) {
        CPU_ZERO_S(size, single);
        for (std::size_t c = 0; c < cpus; ++c) {
            if (CPU_ISSET_S(c, size, saved)) {
                CPU_SET_S(c, size, single);
                narrowed = ::sched_setaffinity(0, size, single) == 0;
                break;
            }
        }
    }
    void* handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (narrowed) ::sched_setaffinity(0, size, saved);
    if (saved != nullptr) CPU_FREE(saved);
    if (single != nullptr) CPU_FREE(single);
    return handle;
}

// The loaded library, or nothing with `error` set; a failed load (a missing file, or no address
// space for the mapping) is tried again by the next call.
std::atomic<const OpenBlas*> g_openblas{nullptr};

// `no_room` is set when the file is there but could not be mapped: with the library in place that
// is the address space running out (an RLIMIT_AS nearly used up), a MemoryError for the caller.
const OpenBlas* load_openblas(std::string& error, bool& no_room) {
    no_room = false;
    if (const OpenBlas* lib = g_openblas.load(std::memory_order_acquire)) return lib;
    static std::mutex mu;
    std::lock_guard<std::mutex> l(mu);
    if (const OpenBlas* lib = g_openblas.load(std::memory_order_acquire)) return lib;
    const char* path = ZEMBRA_OPENBLAS_LIBRARY;
    const bool shared = ::dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD) != nullptr;
    void* handle = open_without_threads(path);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        error = std::string("无法加载 LAPACK 库 ") + path + ": " + (why ? why : "unknown error");
        no_room = ::access(path, R_OK) == 0;
        return nullptr;
    }
    auto* lib = new (std::nothrow) OpenBlas();  // never unloaded: calls may run while the process exits
    if (lib == nullptr) {
        error = std::string("无法加载 LAPACK 库 ") + path + ": " + std::strerror(ENOMEM);
        no_room = true;
        return nullptr;
    }
    lib->dgeev = reinterpret_cast<DgeevFn>(::dlsym(handle, "dgeev_"));
    lib->buffer_alloc = reinterpret_cast<void* (*)(int)>(::dlsym(handle, "blas_memory_alloc"));
    lib->buffer_free = reinterpret_cast<void (*)(void*)>(::dlsym(handle, "blas_memory_free"));
    lib->get_threads = reinterpret_cast<int (*)()>(::dlsym(handle, "openblas_get_num_threads"));
    lib->set_threads = reinterpret_cast<void (*)(int)>(::dlsym(handle, "openblas_set_num_threads"));
    lib->end_threads = reinterpret_cast<int (*)()>(::dlsym(handle, "blas_thread_shutdown_"));
    lib->pool_up = static_cast<const int*>(::dlsym(handle, "blas_server_avail"));
    lib->pool_size = static_cast<int*>(::dlsym(handle, "blas_num_threads"));
    lib->shared = shared;
    if (!lib->get_threads || !lib->set_threads || !lib->dgeev || !lib->buffer_alloc || !lib->buffer_free) {
        delete lib;
        error = std::string("无法加载 LAPACK 库 ") + path + ": not an OpenBLAS build with LAPACK";
        return nullptr;
    }
    // Loaded earlier by someone else, its threads exist already; calls still run on the caller.
    lib->set_threads(1);
    g_openblas.store(lib, std::memory_order_release);
    return lib;
}

// The loaded library; only after lapack_ready() succeeded.
const OpenBlas& openblas() noexcept { return *g_openblas.load(std::memory_order_acquire); }

int read_shared_int(const int* v) noexcept { return __atomic_load_n(v, __ATOMIC_RELAXED); }

// Whether the library runs each call on its caller alone: its setting is one thread and (unless
// its threads belong to another user) no thread of its pool exists. Anyone may change the setting
// at any time; a call that found it changed runs again (see dgeev_eigenvalues).
bool one_thread(const OpenBlas& lib) noexcept {
    if (lib.get_threads() != 1) return false;
    if (lib.shared || lib.end_threads == nullptr || lib.pool_up == nullptr || lib.pool_size == nullptr) return true;
    return read_shared_int(lib.pool_up) == 0 || read_shared_int(lib.pool_size) <= 1;
}

class BufferGate {
public:
    static BufferGate& instance() {
        static BufferGate* gate = [] {
            auto* g = new BufferGate();  // never destroyed: calls may run while the process exits
            ::pthread_atfork([] { instance().mu_->lock(); }, [] { instance().mu_->unlock(); },
                             [] { instance().after_fork_in_child(); });
            return g;
        }();
        return *gate;
    }

    // A call takes a buffer with one atomic step while buffers are free and no growth runs (the
    // calls of a pool on short columns come a million times a second); the rest goes by the lock.
    void enter() {
        const OpenBlas& lib = openblas();
        const std::size_t before = active_.fetch_add(1);
        if (before < ready_.load() && !growing_.load() && one_thread(lib)) return;
        leave();
        std::unique_lock<std::mutex> l(*mu_);
        for (;;) {
            if (!growing_.load() && !one_thread(lib)) {
                settle_threads(l, lib);
                continue;
            }
            if (!growing_.load()) {  // stays so while the lock is held: growth sets it under the lock
                std::size_t a = active_.load();
                while (a < ready_.load()) {
                    if (active_.compare_exchange_weak(a, a + 1)) return;
                }
            }
            if (!growing_.load() && ready_.load() < kMaxBlasBuffers && (ready_.load() == 0 || !limited_)) {
                grow(l);
                if (ready_.load() == 0) throw LapackBufferError(kBlasBufferBytes + kBlasBufferSlack, last_left_);
                continue;
            }
            ++waiting_;
            cv_->wait(l);
            --waiting_;
        }
    }

    void leave() noexcept {
        active_.fetch_sub(1);
        if (waiting_.load() > 0) {
            std::lock_guard<std::mutex> l(*mu_);
            cv_->notify_all();
        }
    }

    void add_demand(std::size_t callers) {
        std::lock_guard<std::mutex> l(*mu_);
        demand_ += callers;
        limited_ = false;
    }

    void drop_demand(std::size_t callers) noexcept {
        std::lock_guard<std::mutex> l(*mu_);
        demand_ -= std::min(callers, demand_);
    }

private:
    BufferGate() : mu_(new std::mutex), cv_(new std::condition_variable) {}

    // Puts the library back as it was loaded, once no call is inside it: one thread, and a pool of
    // none. Setting one thread leaves the threads a larger setting started, so the pool is ended
    // and brought up again at its size at load, one: the library brings a pool that is down back
    // up at any setting, with as many threads as the largest setting it had, and a setting of one
    // by someone else (threadpoolctl's at the end of its limit) then starts no thread. Called with
    // the lock held, returns with it held.
    void settle_threads(std::unique_lock<std::mutex>& l, const OpenBlas& lib) {
        growing_.store(true);
        ++waiting_;
        cv_->wait(l, [this] { return active_.load() == 0; });
        --waiting_;
        lib.set_threads(1);
        if (!lib.shared && lib.end_threads != nullptr && lib.pool_up != nullptr && lib.pool_size != nullptr) {
            lib.end_threads();
            __atomic_store_n(lib.pool_size, 1, __ATOMIC_RELAXED);
            lib.set_threads(1);
        }
        growing_.store(false);
        if (waiting_.load() > 0) cv_->notify_all();
    }

    // Maps buffers up to the demand (at least one more than exist) as far as the address space
    // allows; called with the lock held, returns with it held. It first waits until no call is
    // inside OpenBLAS: the allocator's slots are then all free, the gate's slots are its first
    // ones, and taking `target` of them at once maps exactly the missing buffers.
    void grow(std::unique_lock<std::mutex>& l) {
        growing_.store(true);
        ++waiting_;
        cv_->wait(l, [this] { return active_.load() == 0; });
        --waiting_;
        const std::size_t ready = ready_.load();
        const std::size_t want = std::min(std::max({demand_, waiting_.load() + 1, ready + 1}), kMaxBlasBuffers);
        std::size_t target = want;
        const long double left = common::address_space_left();
        last_left_ = left;
        if (std::isfinite(left)) {
            const long double room = left - static_cast<long double>(kBlasBufferSlack);
            const long double fit =
                room > 0 ? std::floor(room / static_cast<long double>(kBlasBufferBytes)) : 0.0L;
            const std::size_t more = static_cast<std::size_t>(std::min<long double>(fit, kMaxBlasBuffers));
            target = std::min(want, ready + more);
        }
        // Under a limit the room is first taken by a reservation of the gate's own (other threads
        // map too: a pool's threads are starting while the first calls come), and each buffer's
        // share of it is handed back just before the allocator maps that buffer.
        char* reserved = nullptr;
        while (std::isfinite(left) && target > ready) {
            void* r = ::mmap(nullptr, (target - ready) * kBlasBufferBytes, PROT_NONE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (r != MAP_FAILED) {
                reserved = static_cast<char*>(r);
                break;
            }
            --target;
        }
        limited_ = target < want;
        if (target > ready) {
            const OpenBlas& lib = openblas();
            void* held[kMaxBlasBuffers];
            for (std::size_t k = 0; k < target; ++k) {
                if (reserved != nullptr && k >= ready)
                    ::munmap(reserved + (k - ready) * kBlasBufferBytes, kBlasBufferBytes);
                held[k] = lib.buffer_alloc(0);
            }
            for (std::size_t k = 0; k < target; ++k) lib.buffer_free(held[k]);
            ready_.store(target);
        }
        growing_.store(false);
        if (waiting_.load() > 0) cv_->notify_all();
    }

    // A forked child has only the forking thread, and the parent's buffers: the allocator keeps its
    // table across fork (its own fork handler only ends its threads), so every buffer is still
    // there, and those the parent's other threads held stay taken for good (no call of theirs runs
    // in the child to give them back). The child counts the rest: at most the calls that were
    // counted inside are lost (a call between its count and its buffer is counted as lost too).
    void after_fork_in_child() noexcept {
        cv_ = new std::condition_variable();  // the parent's waiters are gone; the old one is left
        const std::size_t ready = ready_.load(), inside = active_.load();
        ready_.store(ready - std::min(ready, inside));
        active_.store(0);
        waiting_.store(0);
        growing_.store(false);
        demand_ = 0;
        limited_ = false;
        mu_->unlock();
    }

    std::mutex* mu_;
    std::condition_variable* cv_;
    // Written under the lock (active_ also by the fast path); sequentially consistent, so that a
    // call that sees no growth is seen by the growth that waits for the calls to drain.
    // active_ changes on every call and sits alone in its cache line; the others are read by
    // every call and change rarely, so they stay in each processor's cache.
    alignas(128) std::atomic<std::size_t> active_{0};  // calls inside OpenBLAS (or leaving the fast path)
    alignas(128) std::atomic<std::size_t> ready_{0};   // buffers the allocator holds, all usable
    std::atomic<std::size_t> waiting_{0};              // callers waiting on cv_
    std::atomic<bool> growing_{false};
    alignas(128) std::size_t demand_ = 0;  // concurrent calls announced by the pools running
    bool limited_ = false;                 // the last growth stopped short for want of address space
    long double last_left_ = 0;
};

}  // namespace

LapackBufferError::LapackBufferError(std::size_t need, long double left) noexcept {
    try {
        const std::string a = common::byte_size_text(need);
        const std::string b = common::byte_size_text(left > 0 ? static_cast<std::size_t>(left) : 0);
        std::snprintf(text_, sizeof text_, "a LAPACK work buffer needs %s of address space, %s is left", a.c_str(),
                      b.c_str());
    } catch (const std::exception&) {
        std::snprintf(text_, sizeof text_, "no address space left for a LAPACK work buffer");
    }
}

void load_lapack_runtime() noexcept {
    const char* names = ZEMBRA_OPENBLAS_NEEDED;
    char name[256];
    while (*names != '\0') {
        const char* end = std::strchr(names, ':');
        if (end == nullptr) end = names + std::strlen(names);
        const std::size_t len = static_cast<std::size_t>(end - names);
        if (len > 0 && len < sizeof name) {
            std::memcpy(name, names, len);
            name[len] = '\0';
            ::dlopen(name, RTLD_NOW | RTLD_LOCAL);  // kept for the life of the process
        }
        names = *end == ':' ? end + 1 : end;
    }
}

Result<void> lapack_ready() {
    std::string error;
    bool no_room = false;
    if (load_openblas(error, no_room) == nullptr)
        return no_room ? memory_error_in_call(std::move(error)) : runtime_error(std::move(error));
    return {};
}

DgeevFn dgeev_function() {
    std::string error;
    bool no_room = false;
    const OpenBlas* lib = load_openblas(error, no_room);
    if (lib == nullptr) {
        if (no_room) throw std::bad_alloc();
        throw std::runtime_error(error);
    }
    return lib->dgeev;
}

void lapack_enter() { BufferGate::instance().enter(); }
bool lapack_one_thread() noexcept { return one_thread(openblas()); }
void lapack_leave() noexcept { BufferGate::instance().leave(); }

LapackDemand::LapackDemand(std::size_t callers) : callers_(callers) { BufferGate::instance().add_demand(callers_); }
LapackDemand::~LapackDemand() { BufferGate::instance().drop_demand(callers_); }

}  // namespace zb::linalg
