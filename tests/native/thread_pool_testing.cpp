// Test entries for the thread-pool facility and the checked-arithmetic helpers.
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "binding/binding.hpp"
#include "core/checked.hpp"
#include "core/thread_pool.hpp"

using namespace zb::py;
namespace zc = zb::common;

// Python-callable probes over the thread pool and the checked arithmetic: arguments are parsed
// into locals, zb::common is called, and the results go back as a value or a tuple. The two build
// probes arm an injected failure before they build, and that order matters because the injection
// has to be in place when the build runs. Failures leave either as a raised Python error or, in
// pool_try_build_probe, as plain text.
ZB_FUNCTION(pool_run_probe, 1,
            "Builds a pool of n threads (optionally failing with an injected error of kind 0, 1 or 2) "
            "and runs a parallel sum of 0..count-1 in it. Returns (pool size, pool size seen inside, "
            "sum, distinct threads seen).",
            "n", "count", "fail_kind", "io_text", "prefix") {
    uint64_t n = 0, count = 10000;
    std::optional<int32_t> fail_kind;
    std::string io_text, prefix(zc::kPoolBuildFailedPrefix);
    if (!call.arg<kind::U64>(0, n) || !call.opt<kind::U64>(1, count) || !call.maybe<kind::I32>(2, fail_kind) ||
        !call.opt<kind::Str>(3, io_text) || !call.opt<kind::Str>(4, prefix))
        return nullptr;
    // Without fail_kind nothing is injected and the build takes its ordinary course.
    if (fail_kind) zc::inject_pool_build_failure({static_cast<zc::PoolBuildErrorKind>(*fail_kind), io_text});
    auto built = zc::build_pool(static_cast<std::size_t>(n), prefix);
    if (!built) return raise(built.error());
    std::atomic<uint64_t> sum{0};
    std::mutex mu;
    std::set<std::thread::id> seen;
    std::size_t inside = 0;
    // The lambda writes to locals by reference and they are read right after this call, so the
    // work must be finished when run returns.
    built->run([&] {
        inside = zc::current_pool_size();
        zc::parallel_for_index(0, static_cast<std::size_t>(count), [&](std::size_t i) {
            // Relaxed order is enough because only the total matters; a count of 5 adds 0+1+2+3+4
            // = 10.
            sum.fetch_add(i, std::memory_order_relaxed);
            // std::set does not allow concurrent inserts, so they take turns on mu; repeated ids
            // collapse, leaving one entry per distinct thread.
            std::lock_guard<std::mutex> lock(mu);
            seen.insert(std::this_thread::get_id());
        });
    });
    return tuple_steal({to_py(static_cast<uint64_t>(built->size())), to_py(static_cast<uint64_t>(inside)),
                        to_py(sum.load()), to_py(static_cast<uint64_t>(seen.size()))});
}

ZB_FUNCTION(pool_try_build_probe, 1,
            "try_build_pool with an injected error of the given kind; returns the raw error's display "
            "text and the RuntimeError text of the shared routine, or None when the build succeeded.",
            "fail_kind", "io_text") {
    int32_t k = 0;
    std::string text;
    if (!call.arg<kind::I32>(0, k) || !call.opt<kind::Str>(1, text)) return nullptr;
    zc::inject_pool_build_failure({static_cast<zc::PoolBuildErrorKind>(k), text});
    // The failure comes back inside the result object, so both texts can be returned as data
    // instead of being raised.
    auto out = zc::try_build_pool(2);
    if (out.ok()) return none();
    auto err = zc::thread_pool_error_to_runtime_error(out.error);
    return tuple_steal({to_py(out.error.display()), to_py(err.message)});
}

ZB_FUNCTION_NOARGS(pool_sizes, "(default pool size, logical CPU count, current pool size, default pool's size).") {
    auto& d = zc::default_pool();
    // Asked from inside the default pool, whereas the third tuple value is asked on the calling
    // thread.
    std::size_t inside = d.run([] { return zc::current_pool_size(); });
    return tuple_steal({to_py(static_cast<uint64_t>(zc::default_pool_size())),
                        to_py(static_cast<uint64_t>(zc::logical_cpu_count())),
                        to_py(static_cast<uint64_t>(zc::current_pool_size())), to_py(static_cast<uint64_t>(inside))});
}

ZB_FUNCTION(checked_square_probe, 1, "checked_square_f64(n): the element count or the MemoryError.", "n") {
    uint64_t n = 0;
    if (!call.arg<kind::U64>(0, n)) return nullptr;
    auto r = zc::checked_square_f64(static_cast<std::size_t>(n));
    if (!r) return raise(r.error());
    return to_py(static_cast<uint64_t>(*r));
}

ZB_FUNCTION(saturate_probe, 1, "(int64, int32, uint64, uint8) saturating conversions of x.", "x") {
    double x = 0;
    if (!call.arg<kind::Float>(0, x)) return nullptr;
    // The uint8_t result is widened to uint32_t for to_py, which leaves its value unchanged.
    return tuple_steal({to_py(zc::saturate_cast<int64_t>(x)), to_py(zc::saturate_cast<int32_t>(x)),
                        to_py(zc::saturate_cast<uint64_t>(x)),
                        to_py(static_cast<uint32_t>(zc::saturate_cast<uint8_t>(x)))});
}
