/* Fails one allocation of a process on purpose: preloaded (LD_PRELOAD) into a child interpreter
 * with FAILING_ALLOCATIONS=1 in its environment, it passes every call through until it is armed,
 * and then makes the n-th malloc, calloc, realloc, posix_memalign, aligned_alloc or memalign after
 * that (and mmap too with FAILING_ALLOCATIONS_MMAP=1) fail as the system does when memory runs
 * out: NULL or MAP_FAILED with errno ENOMEM. Calls after the failed one succeed again.
 *   failing_allocations_arm(n)         counts the calls of every thread (n = 0: disarms);
 *   failing_allocations_arm_thread(n)  counts the calls of the calling thread only;
 *   failing_allocations_fired()        whether the n-th call came;
 *   failing_allocations_pending()      calls still to come before it (0 once it came);
 *   failing_allocations_seen()         calls counted since the arm.
 * FAILING_ALLOCATIONS_TRACE=1 writes the failed call's stack to standard error.
 * Built by the tests (tests/failed_allocation.py) with: cc -shared -fPIC -O2 -o <lib> <this> -ldl */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/types.h>

static atomic_long countdown;  /* 0: not armed */
static atomic_long seen;
static atomic_int fired;
static int enabled = -1;
static int trace; /* FAILING_ALLOCATIONS_TRACE=1: the failed call's stack goes to stderr */
static int with_mmap; /* FAILING_ALLOCATIONS_MMAP=1: mmap is counted too */
static atomic_int thread_only; /* armed by failing_allocations_arm_thread */
static __thread int arming_thread;

static void* (*real_malloc)(size_t);
static void* (*real_calloc)(size_t, size_t);
static void* (*real_realloc)(void*, size_t);
static int (*real_posix_memalign)(void**, size_t, size_t);
static void* (*real_aligned_alloc)(size_t, size_t);
static void* (*real_memalign)(size_t, size_t);
static void* (*real_mmap)(void*, size_t, int, int, int, off_t);
static void (*real_free)(void*);

/* dlsym may allocate while the real functions are looked up: those few requests come from here. */
static char early[1 << 16];
static size_t early_used;
static __thread int resolving;

static void* early_alloc(size_t n) {
    n = (n + 15) & ~(size_t)15;
    if (early_used + n > sizeof early) return NULL;
    void* p = early + early_used;
    early_used += n;
    return p;
}

static int is_early(const void* p) { return (const char*)p >= early && (const char*)p < early + sizeof early; }

static void resolve(void) {
    if (real_mmap != NULL) return;
    resolving = 1;
    real_malloc = dlsym(RTLD_NEXT, "malloc");
    real_calloc = dlsym(RTLD_NEXT, "calloc");
    real_realloc = dlsym(RTLD_NEXT, "realloc");
    real_posix_memalign = dlsym(RTLD_NEXT, "posix_memalign");
    real_aligned_alloc = dlsym(RTLD_NEXT, "aligned_alloc");
    real_memalign = dlsym(RTLD_NEXT, "memalign");
    real_free = dlsym(RTLD_NEXT, "free");
    real_mmap = dlsym(RTLD_NEXT, "mmap");
    const char* on = getenv("FAILING_ALLOCATIONS");
    enabled = on != NULL && strcmp(on, "1") == 0;
    const char* tr = getenv("FAILING_ALLOCATIONS_TRACE");
    trace = tr != NULL && strcmp(tr, "1") == 0;
    const char* mm = getenv("FAILING_ALLOCATIONS_MMAP");
    with_mmap = mm != NULL && strcmp(mm, "1") == 0;
    resolving = 0;
}

/* Whether this call is the one to fail. */
static int fail_now(void) {
    if (enabled != 1 || atomic_load_explicit(&countdown, memory_order_relaxed) == 0) return 0;
    if (atomic_load_explicit(&thread_only, memory_order_relaxed) && !arming_thread) return 0;
    atomic_fetch_add(&seen, 1);
    long left = atomic_fetch_sub(&countdown, 1);
    if (left == 1) {
        atomic_store(&fired, 1);
        if (trace) {
            void* frames[64];
            backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
        }
        errno = ENOMEM;
        return 1;
    }
    if (left <= 0) atomic_fetch_add(&countdown, 1); /* already fired: stay at 0 */
    return 0;
}

static void arm(long n, int this_thread_only) {
    resolve();
    atomic_store(&countdown, 0);
    atomic_store(&thread_only, this_thread_only);
    arming_thread = this_thread_only;
    if (trace) { /* loads the unwinder now, not inside the failing call */
        void* frames[4];
        backtrace(frames, 4);
    }
    atomic_store(&fired, 0);
    atomic_store(&seen, 0);
    atomic_store(&countdown, n);
}

void failing_allocations_arm(long n) { arm(n, 0); }
void failing_allocations_arm_thread(long n) { arm(n, 1); }
int failing_allocations_fired(void) { return atomic_load(&fired); }
long failing_allocations_pending(void) { return atomic_load(&countdown); }
long failing_allocations_seen(void) { return atomic_load(&seen); }

void* malloc(size_t n) {
    if (resolving) return early_alloc(n);
    resolve();
    if (fail_now()) return NULL;
    return real_malloc(n);
}

void* calloc(size_t n, size_t size) {
    if (resolving) return early_alloc(n * size); /* zero already: static storage, never reused */
    resolve();
    if (fail_now()) return NULL;
    return real_calloc(n, size);
}

void* realloc(void* p, size_t n) {
    resolve();
    if (is_early(p)) {
        void* q = real_malloc(n);
        if (q != NULL) memcpy(q, p, n < sizeof early ? n : sizeof early);
        return q;
    }
    if (fail_now()) return NULL;
    return real_realloc(p, n);
}

void free(void* p) {
    if (p == NULL || is_early(p)) return;
    resolve();
    real_free(p);
}

int posix_memalign(void** out, size_t align, size_t n) {
    resolve();
    if (fail_now()) return ENOMEM;
    return real_posix_memalign(out, align, n);
}

void* aligned_alloc(size_t align, size_t n) {
    resolve();
    if (fail_now()) return NULL;
    return real_aligned_alloc(align, n);
}

void* memalign(size_t align, size_t n) {
    resolve();
    if (fail_now()) return NULL;
    return real_memalign(align, n);
}

void* mmap(void* addr, size_t n, int prot, int flags, int fd, off_t off) {
    resolve();
    if (with_mmap && fail_now()) return MAP_FAILED;
    return real_mmap(addr, n, prot, flags, fd, off);
}

void* mmap64(void* addr, size_t n, int prot, int flags, int fd, off_t off) __attribute__((alias("mmap")));
