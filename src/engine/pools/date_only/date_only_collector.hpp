// The collectors of the date-only pool. A worker hands over the records of one date as one
// reply, and a collector appends whole replies only, so a date is either fully in the backup
// file or not at all: a run stopped between two appends leaves no date half stored.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "engine/ipc/channels.hpp"
#include "engine/ipc/console.hpp"
#include "engine/ipc/protocol.hpp"

namespace zb::pools {

// Every record of one date, in the order of the child's reply.
struct DateReply {
    int64_t date = 0;
    std::vector<TaskResult> records;
};

inline std::string hms_compact(uint64_t s) {
    return std::to_string(s / 3600) + "h" + std::to_string((s % 3600) / 60) + "m" + std::to_string(s % 60) + "s";
}

inline void move_reply_into(std::vector<TaskResult>& batch, DateReply& reply) {
    for (auto& r : reply.records) batch.push_back(std::move(r));
    reply.records.clear();
}

// `append(std::vector<TaskResult>&)` returns Result<void>.
template <class Append>
void run_date_only_collector(ResultChannel<DateReply>& results, std::chrono::steady_clock::time_point start,
                             std::atomic<bool>& restart_signal, uint64_t batch_size, uint64_t pending_dates,
                             uint64_t restart_interval, Append&& append) {
    console_out(stamp() + "🔄 结果收集器启动...\n");
    uint64_t r = 0, b = 0, a = 0;
    std::vector<TaskResult> batch;
    std::unordered_set<int64_t> seen;
    for (;;) {
        auto reply = results.recv();
        if (!reply) break;
        seen.insert(reply->date);
        r += reply->records.size();
        move_reply_into(batch, *reply);
        if (batch.size() < batch_size) continue;
        ++b;
        const double e = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const uint64_t es = e > 0.0 ? static_cast<uint64_t>(e) : 0;
        const uint64_t done = seen.size(), total = pending_dates;
        const double percent = total ? static_cast<double>(done) / static_cast<double>(total) * 100.0 : 100.0;
        uint64_t rem = 0;
        if (done > 0 && done < total) {
            const double x = static_cast<double>(total - done) * e / static_cast<double>(done);
            if (x >= 18446744073709551615.0) rem = std::numeric_limits<uint64_t>::max();
            else if (x > 0.0) rem = static_cast<uint64_t>(x);
        }
        char pct[32];
        std::snprintf(pct, sizeof pct, "%.1f", percent);
        console_out("\r" + stamp() + "💾 第 " + std::to_string(b) + " 次备份，已完成 " + std::to_string(done) + "/" +
                    std::to_string(total) + " 日期 (" + pct + "%), 已收集 " + std::to_string(r) + " 条记录, 已用" +
                    hms_compact(es) + ", 预计剩余" + hms_compact(rem));
        Result<void> ok = append(batch);
        if (!ok.ok()) console_err("❌ 第" + std::to_string(b) + "次备份失败: " + ok.error().message + "\n");
        batch.clear();
        if (++a >= restart_interval) {
            restart_signal.store(true);
            a = 0;
        }
    }
    if (!batch.empty()) {
        ++b;
        console_out("\n" + stamp() + "💾 保存最终剩余结果: " + std::to_string(batch.size()) + " 条\n");
        Result<void> ok = append(batch);
        if (!ok.ok()) console_err("❌ 最终备份失败: " + ok.error().message + "\n");
        else console_out(stamp() + "✅ 最终备份成功！\n");
    }
    console_out(stamp() + "📊 收集器: 总收集 " + std::to_string(r) + " 条记录，" + std::to_string(b) + " 次备份\n");
}

// Gathers every reply of the retry pass and appends them at once. Returns the dates that now
// have stored records (empty when the append failed).
template <class Append>
std::unordered_set<int64_t> run_date_only_retry_collector(ResultChannel<DateReply>& results, Append&& append) {
    std::vector<TaskResult> all;
    std::unordered_set<int64_t> dates;
    for (;;) {
        auto reply = results.recv();
        if (!reply) break;
        if (!reply->records.empty()) dates.insert(reply->date);
        move_reply_into(all, *reply);
    }
    const std::size_t n = all.size();
    if (n > 0) {
        console_out(stamp() + "💾 保存重试结果: " + std::to_string(n) + " 条\n");
        Result<void> ok = append(all);
        if (!ok.ok()) {
            console_err("❌ 重试结果保存失败: " + ok.error().message + "\n");
            dates.clear();
        } else {
            console_out(stamp() + "✅ 重试结果保存成功！\n");
        }
    }
    console_out(stamp() + "📊 重试收集器: 共收集 " + std::to_string(n) + " 条记录\n");
    return dates;
}

}  // namespace zb::pools
