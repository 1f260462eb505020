// The store side of a pool collector: results wait here until an append has put them in the
// backup file. A failed append keeps them, in order, and they go with the next append; an
// append that fails again right after stops the run, and the last append at the end of the run
// tries everything still held once more. Python-free; runs on the collector's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "engine/ipc/console.hpp"
#include "engine/ipc/protocol.hpp"
#include "engine/pools/memory_shortage.hpp"
#include "engine/store/writer.hpp"

namespace zb::pools {

// What the store of one run (or pass) did.
struct StoreTally {
    uint64_t stored = 0;          // results this run put in the file
    uint64_t skipped_length = 0;  // results refused for their number of factors
    uint64_t skipped_factors = 0; // the number of factors of the first of them
    uint64_t unstored = 0;        // results computed but not in the file when the run ended
    bool stopped = false;         // the run was stopped because the file could not be written
    bool out_of_memory = false;   // an append or the batch itself could not get its memory
    std::string error;            // the text of the last failed append
    bool failed() const { return stopped || unstored > 0; }
    // Adds what a later pass of the same run stored.
    void add(const StoreTally& later) {
        stored += later.stored;
        if (skipped_length == 0) skipped_factors = later.skipped_factors;
        skipped_length += later.skipped_length;
        unstored += later.unstored;
        stopped = stopped || later.stopped;
        out_of_memory = out_of_memory || later.out_of_memory;
        if (!later.error.empty()) error = later.error;
    }
};

// A failed append is tried again this long after, if no batch has filled before.
inline constexpr std::chrono::milliseconds kStoreRetryDelay{1000};

// Results are appended at the latest this long after the oldest of them was received, batch or
// not, so that a run killed by any signal loses only its last seconds of work and a reader of
// the file sees the run's progress.
inline constexpr std::chrono::milliseconds kHeldResultsMaxWait{2000};

class BatchStore {
public:
    using Append = std::function<Result<void>(std::vector<TaskResult>&, zb::backup::AppendStats&)>;

    // `stop_run` ends the run: no new task, children stopped as on Ctrl-C.
    BatchStore(Append append, std::function<void()> stop_run)
        : append_(std::move(append)), stop_run_(std::move(stop_run)) {}

    std::vector<TaskResult> held;  // results not yet in the file, in the order received

    // Where the run notes an allocation that failed here (may stay null): the batch that cannot
    // grow, or an append that cannot get its buffers. The run is then stopped.
    MemoryShortage* shortage = nullptr;

    // Holds `r` at the end of the batch. When the batch cannot grow, what is held is appended
    // first to make room (its capacity stays), and the run is stopped. False when `r` could not
    // be held even then: it is counted among the results not stored.
    template <class OnFail>
    bool take(TaskResult&& r, OnFail&& on_fail) {
        if (push(r)) return true;
        short_of_memory(MemoryShortage::Where::Collector, 8 * static_cast<uint64_t>(r.facs.size()));
        if (!held.empty()) append(on_fail);
        if (push(r)) return true;
        ++dropped_;
        return false;
    }

    // Called after results may have been added to `held`: the first of them starts the wait.
    void note_held() {
        if (!held.empty() && !held_since_) held_since_ = std::chrono::steady_clock::now();
    }

    // When the next append is due without a full batch: the retry of a failed append, or the end
    // of the oldest held result's wait. None while nothing is held or the run was stopped.
    std::optional<std::chrono::steady_clock::time_point> append_due() const {
        if (retry_pending()) return retry_at_;
        if (tally_.stopped || held.empty() || !held_since_) return std::nullopt;
        return *held_since_ + kHeldResultsMaxWait;
    }

    // Waits for the next value of `results` while an append is due later: true when the append
    // falls due first (the caller makes it), false when recv() may be called.
    template <class Channel>
    bool append_falls_due(Channel& results) const {
        const auto due = append_due();
        if (!due) return false;
        const auto now = std::chrono::steady_clock::now();
        return now >= *due || !results.wait_for(*due - now);
    }

    // Appends everything held. On failure the results stay held and `on_fail(text)` reports it;
    // a second failure in a row then stops the run. False on failure. An append that cannot get
    // its memory leaves the file as it was; with `shortage` set it stops the run at once, and
    // the results wait for the last append of the run, which may find the memory that the
    // stopped workers gave back.
    template <class OnFail>
    bool append(OnFail&& on_fail) {
        zb::backup::AppendStats st;
        bool thrown = false;
        Result<void> r{};
        try {
            r = append_(held, st);
        } catch (const std::bad_alloc&) {
            thrown = true;
        }
        const bool no_memory = thrown || (!r.ok() && r.error().kind == ErrKind::MemoryError);
        if (no_memory) {
            short_of_memory(MemoryShortage::Where::Writer, 0);
        } else if (r.ok()) {
            tally_.stored += st.written;
            if (tally_.skipped_length == 0) tally_.skipped_factors = st.skipped_factors;
            tally_.skipped_length += st.skipped_length;
            held.clear();
            held_since_.reset();
            failing_ = false;
            return true;
        }
        try {
            tally_.error = thrown ? std::string("std::bad_alloc") : r.error().message;
            on_fail(tally_.error);
        } catch (const std::bad_alloc&) {
        }
        if (failing_ && !tally_.stopped && !(no_memory && shortage)) {
            tally_.stopped = true;
            console_err(stamp() + "⛔ 备份文件无法写入，正在停止所有worker...\n");
            stop_run_();
        }
        failing_ = true;
        retry_at_ = std::chrono::steady_clock::now() + kStoreRetryDelay;
        return false;
    }

    // True while an earlier append failed and the run goes on: the held results wait for a retry.
    bool retry_pending() const { return failing_ && !tally_.stopped; }
    std::chrono::steady_clock::time_point retry_at() const { return retry_at_; }
    // Appends stop once the run was stopped, until the last append of the run.
    bool stopped() const { return tally_.stopped; }

    // The last append of the run: everything held, and once more after a pause when the run
    // was not stopped (so a brief failure at the end loses nothing). `before` is called before
    // each try, `on_fail(text)` after a failed one, `on_ok` after the one that succeeds.
    template <class Before, class OnFail, class OnOk>
    void final_append(Before&& before, OnFail&& on_fail, OnOk&& on_ok) {
        if (held.empty()) return;
        const int tries = tally_.stopped ? 1 : 2;
        for (int k = 0; k < tries; ++k) {
            if (k > 0) std::this_thread::sleep_for(kStoreRetryDelay);
            before();
            if (append(on_fail)) {
                on_ok();
                break;
            }
        }
    }

    StoreTally finish() {
        tally_.unstored = held.size() + dropped_;
        return tally_;
    }

    // For a collector that makes room itself: notes the shortage (and stops the run), and counts
    // results that could not be held at all.
    void note_shortage(MemoryShortage::Where where, uint64_t bytes) { short_of_memory(where, bytes); }
    void count_dropped(uint64_t n) noexcept { dropped_ += n; }

private:
    bool push(TaskResult& r) noexcept {
        try {
            held.push_back(std::move(r));  // on failure `r` is left as it was
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    void short_of_memory(MemoryShortage::Where where, uint64_t bytes) {
        tally_.out_of_memory = true;
        if (shortage && !shortage->noted()) {
            shortage->note(where, bytes);
            stop_run_();
        }
    }

    Append append_;
    std::function<void()> stop_run_;
    StoreTally tally_;
    bool failing_ = false;
    uint64_t dropped_ = 0;  // results that could not be held at all
    std::chrono::steady_clock::time_point retry_at_{};
    std::optional<std::chrono::steady_clock::time_point> held_since_;
};

// The error a run raises when its results could not all be stored: the file, the system's
// error, what was stored and what was computed but not stored, and how a rerun goes on.
// `noun` names what was counted ("个结果", "条记录").
inline PendingPyError store_failure_error(const std::string& path, const StoreTally& t, const char* noun) {
    return os_error("备份文件写入失败，运行已停止: " + path + ": " + t.error + "。本次已保存 " +
                    std::to_string(t.stored) + " " + noun + "，" + std::to_string(t.unstored) + " " + noun +
                    "已计算但未能保存；用同一备份文件重新运行时只计算未保存的任务");
}

// The finding of a run whose results of the wrong length were not stored ("" when none).
inline std::string wrong_length_text(uint64_t skipped, uint64_t expected) {
    if (skipped == 0) return std::string();
    return std::to_string(skipped) + " 个结果的长度不等于 expected_result_length (" + std::to_string(expected) +
           ")，未写入备份文件；重新运行时会再次计算这些任务";
}

// The error of a final read that found no record because every result of the run was refused
// for its length: the count, the length the function returned and the parameter to fix.
inline PendingPyError wrong_length_read_error(const StoreTally& t, uint64_t expected) {
    return value_error("备份文件中没有记录: 本次 " + std::to_string(t.skipped_length) + " 个结果的长度为 " +
                       std::to_string(t.skipped_factors) + "，不等于 expected_result_length (" +
                       std::to_string(expected) +
                       ")，均未写入备份文件；请把 expected_result_length 设为研究函数返回的长度后重新运行");
}

}  // namespace zb::pools
