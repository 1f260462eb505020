// Test entry for the collectors' store: a real collector over a real channel and the real batch
// writer, with chosen appends made to fail through the writer's fault hook.
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "binding/binding.hpp"
#include "engine/pools/batch_store.hpp"
#include "engine/pools/date_only/date_only_collector.hpp"
#include "engine/pools/queue/queue_collector.hpp"
#include "engine/store/writer.hpp"

using namespace zb::py;
namespace pl = zb::pools;
namespace bk = zb::backup;

// Makes predictable records, queues them all in a channel, then runs the chosen collector on the
// calling thread against a store whose append callback injects faults. The callbacks count appends
// and stops in local variables, and the collector's tally joins those counts in the returned dict.
// The channel is filled and its sender marked done before the collector starts.
ZB_FUNCTION(pool_collect_with_faults, 5,
            "Runs the queue collector (or, with per_date > 0, the date-only collector with replies of per_date "
            "records) over n results (date 20240101 + i // max(per_date, 1), code '%06d' % i, factors "
            "[i, i + 0.5, ...]) with batches of batch_size; the appends numbered in failing (from 1) fail after "
            "their first record; retry=True runs the date-only retry collector instead. Returns a dict: stored, "
            "unstored, skipped_length, stopped, stop_calls, attempts, error.",
            "path", "nf", "n", "batch_size", "failing", "per_date", "retry") {
    std::string path;
    uint64_t nf = 0, n = 0, batch_size = 0, per_date = 0;
    bool retry = false;
    std::vector<int64_t> failing;
    if (!call.arg<kind::Str>(0, path) || !call.arg<kind::U64>(1, nf) || !call.arg<kind::U64>(2, n) ||
        !call.arg<kind::U64>(3, batch_size) || !call.arg<kind::List<kind::I64>>(4, failing) ||
        !call.opt<kind::U64>(5, per_date) || !call.opt<kind::Bool>(6, retry))
        return nullptr;
    if (batch_size == 0) return raise(zb::value_error("batch_size must be positive"));
    const std::set<int64_t> fail_set(failing.begin(), failing.end());
    int64_t attempts = 0, stop_calls = 0;
    // Derives a record from its index alone. With per_date 3 and nf 2, i = 7 gives date 20240103,
    // code "000007" and factors 7 and 7.5. Dates are plain integer sums, not calendar days: with
    // per_date 0, i = 31 gives 20240132.
    auto make = [&](uint64_t i) {
        pl::TaskResult r;
        r.date = 20240101 + static_cast<int64_t>(i / (per_date ? per_date : 1));
        char code[32];
        std::snprintf(code, sizeof code, "%06llu", static_cast<unsigned long long>(i));
        r.code = code;
        r.timestamp = 1700000000000 + static_cast<int64_t>(i);
        for (uint64_t k = 0; k < nf; ++k) r.facs.push_back(static_cast<double>(i) + 0.5 * static_cast<double>(k));
        return r;
    };
    pl::BatchStore store(
        [&](std::vector<pl::TaskResult>& batch, bk::AppendStats& st) {
            bk::WriteHooks hooks;
            // The counter rises before the lookup, so the first append is number 1, and a retried
            // append takes a new number of its own.
            const bool fail = fail_set.count(++attempts) > 0;
            hooks.after_record = [fail](std::size_t) { return !fail; };
            return per_date ? bk::append_backup_batch_date_only(batch, path, nf, &hooks, &st)
                            : bk::append_backup_batch(batch, path, nf, &hooks, &st);
        },
        [&] { ++stop_calls; });
    pl::StoreTally tally;
    {
        // The GIL is released for this block only, so nothing inside may touch Python objects. The
        // tally is declared outside because the dict is built from it once the block has ended.
        AllowThreads nogil;
        std::atomic<bool> restart{false};
        const auto start = std::chrono::steady_clock::now();
        if (per_date) {
            pl::ResultChannel<pl::DateReply> ch(1);
            // Each pass sends one reply of up to per_date records, the last possibly shorter: n =
            // 7 with per_date 3 gives replies of 3, 3 and 1. The reply's date equals that of its
            // records, since make divides by the same per_date.
            for (uint64_t i = 0; i < n; i += per_date) {
                pl::DateReply reply;
                reply.date = 20240101 + static_cast<int64_t>(i / per_date);
                for (uint64_t j = i; j < n && j < i + per_date; ++j) reply.records.push_back(make(j));
                ch.send(std::move(reply));
            }
            ch.sender_done();
            pl::CodeClashes clashes;
            std::unordered_set<int64_t> stored;
            // The retry collector takes neither batch_size nor an expected count. The other one
            // gets the number of replies, rounded up: (7 + 2) / 3 = 3 for seven records in threes.
            // With per_date 0 this branch is not reached, so retry has no effect.
            if (retry) tally = pl::run_date_only_retry_collector(ch, store, clashes, stored);
            else tally = pl::run_date_only_collector(ch, start, restart, batch_size, (n + per_date - 1) / per_date, 1000000,
                                                store, clashes, stored);
        } else {
            pl::ResultChannel<pl::TaskResult> ch(1);
            for (uint64_t i = 0; i < n; ++i) ch.send(make(i));
            ch.sender_done();
            tally = pl::run_queue_collector(ch, start, restart, n, batch_size, 1000000, store);
        }
    }
    Ref d(PyDict_New());
    if (!d) return nullptr;
    // Takes ownership of v and drops it on return, as the dict holds its own reference. A null v,
    // from a failed conversion, counts as failure.
    auto put = [&](const char* k, PyObject* v) {
        Ref o(v);
        return o && PyDict_SetItemString(d.get(), k, o.get()) == 0;
    };
    // The chain stops at the first failure, so no further Python object is created while an
    // exception is pending, and d frees the partly filled dict.
    if (!put("stored", PyLong_FromUnsignedLongLong(tally.stored)) ||
        !put("unstored", PyLong_FromUnsignedLongLong(tally.unstored)) ||
        !put("skipped_length", PyLong_FromUnsignedLongLong(tally.skipped_length)) ||
        !put("stopped", PyBool_FromLong(tally.stopped)) || !put("stop_calls", PyLong_FromLongLong(stop_calls)) ||
        !put("attempts", PyLong_FromLongLong(attempts)) ||
        !put("error", PyUnicode_FromStringAndSize(tally.error.data(), static_cast<Py_ssize_t>(tally.error.size()))))
        return nullptr;
    return d.release();
}
