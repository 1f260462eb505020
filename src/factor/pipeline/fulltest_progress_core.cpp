// The full test's console lines: the start line and the progress line.
#include <cstdio>

#include "factor/pipeline/fulltest_queue.hpp"

namespace zb::redo_r4 {

namespace {

// Hours are not folded into days and nothing is zero-padded: 3725 gives "1h2m5". The caller
// appends the final "s".
std::string hms(uint64_t s) {
    return std::to_string(s / 3600) + "h" + std::to_string((s % 3600) / 60) + "m" + std::to_string(s % 60);
}

}  // namespace

// The leading carriage return with no line feed lets the next progress line be drawn over this
// one; the run writes the line feed when it ends.
std::string fulltest_start_line(const std::string& time_text, uint64_t pending, uint64_t total, uint64_t restored) {
    return "\r[" + time_text + "] Fulltest 启动，待处理 " + std::to_string(pending) + "/" + std::to_string(total) +
           " 个任务，已恢复 " + std::to_string(restored) + " 个";
}

// The remaining time scales the elapsed time by the share done: 10 of 40 tasks after 30 s gives 30
// / 0.25 = 120 s in total, so 90 s remain, shown as "0h1m30s". Restored tasks count as done in
// that share.
std::string fulltest_progress_line(const std::string& time_text, uint64_t processed, uint64_t restored,
                                   uint64_t total, std::chrono::nanoseconds elapsed, const BucketCounts& counts) {
    const uint64_t done = processed + restored;
    // An empty task list shows as 100.0% and avoids dividing zero by zero.
    const double fraction = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
    char pct[64];
    std::snprintf(pct, sizeof pct, "%.1f", fraction * 100.0);
    const int64_t ns = elapsed.count() < 0 ? 0 : elapsed.count();
    const uint64_t whole_secs = static_cast<uint64_t>(ns) / 1000000000u;
    const double e = static_cast<double>(whole_secs) + static_cast<double>(static_cast<uint64_t>(ns) % 1000000000u) / 1e9;
    // With nothing done yet, dividing by 1 makes the estimate equal the elapsed time, so the
    // remainder shows as 0 instead of infinity.
    const double f = fraction == 0.0 ? 1.0 : fraction;
    const double estimate = e / f;
    uint64_t remaining = 0;
    if (estimate > e) {
        const double d = estimate - e;
        // The constant is 2^64. Converting a double that large to uint64_t is undefined, so it
        // saturates; smaller values lose their fraction.
        remaining = d >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(d);
    }
    return "\r[" + time_text + "] Fulltest 进度 " + std::to_string(done) + "/" + std::to_string(total) + " (" + pct +
           "%)，已恢复 " + std::to_string(restored) + " 个，g5-raw " + std::to_string(counts.get("g5-raw")) +
           "，g5-neu " + std::to_string(counts.get("g5-neu")) + "，g1-raw " + std::to_string(counts.get("g1-raw")) +
           "，g1-neu " + std::to_string(counts.get("g1-neu")) + "，已用" + hms(whole_secs) + "s，预计剩余" +
           hms(remaining) + "s";
}

}  // namespace zb::redo_r4
