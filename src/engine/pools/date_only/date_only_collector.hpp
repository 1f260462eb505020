// The collectors of the date-only pool. A worker hands over the records of one date as one
// reply, and a collector appends whole replies only, so a date is either fully in the backup
// file or not at all: a run stopped between two appends leaves no date half stored.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "engine/ipc/channels.hpp"
#include "engine/ipc/console.hpp"
#include "engine/ipc/protocol.hpp"
#include "engine/pools/batch_store.hpp"
#include "engine/pools/code_clashes.hpp"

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

// Notes the codes of one reply that a record cannot tell apart.
inline void scan_reply_codes(CodeClashes& clashes, const DateReply& reply) {
    clashes.next_date();
    for (const auto& r : reply.records) clashes.note(reply.date, r.code);
}

// The dates of the records `held`, each once when its records are together (as replies keep them).
inline std::vector<int64_t> held_dates(const std::vector<TaskResult>& held) {
    std::vector<int64_t> out;
    for (const auto& r : held)
        if (out.empty() || out.back() != r.date) out.push_back(r.date);
    return out;
}

// Appends everything `store` holds; the dates of an append that succeeded go to `stored`.
template <class OnFail>
bool append_noting_dates(BatchStore& store, std::unordered_set<int64_t>& stored, OnFail&& on_fail) {
    const std::vector<int64_t> dates = held_dates(store.held);
    if (!store.append(on_fail)) return false;
    stored.insert(dates.begin(), dates.end());
    return true;
}

// Makes room in `store`'s batch for the whole reply, so that its records are held together or
// not at all. When the batch cannot grow, what is held (whole dates) is appended first, with the
// dates of that append noted in `stored`, and the run is stopped. False when there is no room
// even then: the reply's records count among those not stored.
template <class OnFail>
bool room_for_reply(BatchStore& store, const DateReply& reply, std::unordered_set<int64_t>& stored,
                    OnFail&& on_fail) {
    auto reserve = [&] {
        try {
            store.held.reserve(store.held.size() + reply.records.size());
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        } catch (const std::length_error&) {
            return false;
        }
    };
    if (reserve()) return true;
    uint64_t values = 0;
    for (const auto& r : reply.records) values += r.facs.size();
    store.note_shortage(MemoryShortage::Where::Collector, 8 * values);
    if (!store.held.empty()) append_noting_dates(store, stored, on_fail);
    if (reserve()) return true;
    store.count_dropped(reply.records.size());
    return false;
}

// Replies go to `store` whole, in batches of at least `batch_size` records; a batch that could
// not be appended stays held and goes with the next one, or alone once the retry delay passed.
// Between batches, what is held is appended once its oldest reply has waited kHeldResultsMaxWait;
// those appends are no batch of the count, of the progress line or of `restart_interval`.
// `stored` gets every date whose records an append put in the file.
inline StoreTally run_date_only_collector(ResultChannel<DateReply>& results, std::chrono::steady_clock::time_point start,
                                          std::atomic<bool>& restart_signal, uint64_t batch_size,
                                          uint64_t pending_dates, uint64_t restart_interval, BatchStore& store,
                                          CodeClashes& clashes, std::unordered_set<int64_t>& stored) {
    console_out(stamp() + "🔄 结果收集器启动...\n");
    uint64_t r = 0, b = 0, a = 0;
    std::vector<TaskResult>& batch = store.held;
    uint64_t fresh = 0;  // records received since the last append attempt
    // Records of the batch being gathered that an append on the way has already stored: the
    // console counts them in that batch, so its lines do not depend on when those appends ran.
    uint64_t early = 0;
    auto fail_line = [&](const std::string& t) { console_err("❌ 第" + std::to_string(b) + "次备份失败: " + t + "\n"); };
    std::unordered_set<int64_t> seen;
    for (;;) {
        if (store.append_falls_due(results)) {
            const bool retry = store.retry_pending();
            if (retry) fresh = early = 0;
            const uint64_t n = batch.size();
            if (append_noting_dates(store, stored, fail_line) && !retry) early += n;
            continue;
        }
        auto reply = results.recv();
        if (!reply) break;
        seen.insert(reply->date);
        r += reply->records.size();
        fresh += reply->records.size();
        scan_reply_codes(clashes, *reply);
        if (!room_for_reply(store, *reply, stored, fail_line)) continue;
        move_reply_into(batch, *reply);
        store.note_held();
        if (fresh < batch_size || store.stopped()) continue;
        fresh = early = 0;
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
        if (!batch.empty()) append_noting_dates(store, stored, fail_line);
        if (++a >= restart_interval) {
            restart_signal.store(true);
            a = 0;
        }
    }
    const uint64_t last = early + batch.size();  // the records of the last batch
    auto before = [&] { console_out("\n" + stamp() + "💾 保存最终剩余结果: " + std::to_string(last) + " 条\n"); };
    auto saved = [&] { console_out(stamp() + "✅ 最终备份成功！\n"); };
    if (!batch.empty()) {
        ++b;
        const std::vector<int64_t> dates = held_dates(batch);
        store.final_append(before, [&](const std::string& t) { console_err("❌ 最终备份失败: " + t + "\n"); },
                           [&] {
                               stored.insert(dates.begin(), dates.end());
                               saved();
                           });
    } else if (last > 0 && !store.stopped()) {
        // The last batch went in with the appends on the way.
        ++b;
        before();
        saved();
    }
    console_out(stamp() + "📊 收集器: 总收集 " + std::to_string(r) + " 条记录，" + std::to_string(b) + " 次备份\n");
    return store.finish();
}

// Gathers every reply of the retry pass and appends them at the end (once more after a pause when
// that fails); what is held is appended before that once its oldest reply has waited
// kHeldResultsMaxWait. `stored` gets the dates that now have stored records.
inline StoreTally run_date_only_retry_collector(ResultChannel<DateReply>& results, BatchStore& store,
                                                CodeClashes& clashes, std::unordered_set<int64_t>& stored) {
    std::size_t n = 0;
    auto fail_line = [&](const std::string& t) { console_err("❌ 重试结果保存失败: " + t + "\n"); };
    for (;;) {
        if (store.append_falls_due(results)) {
            append_noting_dates(store, stored, fail_line);
            continue;
        }
        auto reply = results.recv();
        if (!reply) break;
        n += reply->records.size();
        scan_reply_codes(clashes, *reply);
        if (!room_for_reply(store, *reply, stored, fail_line)) continue;
        move_reply_into(store.held, *reply);
        store.note_held();
    }
    auto before = [&] { console_out(stamp() + "💾 保存重试结果: " + std::to_string(n) + " 条\n"); };
    auto saved = [&] { console_out(stamp() + "✅ 重试结果保存成功！\n"); };
    if (store.held.empty()) {
        // Everything went in with the appends on the way.
        if (n > 0 && !store.stopped()) {
            before();
            saved();
        }
    } else {
        const std::vector<int64_t> dates = held_dates(store.held);
        store.final_append(before, fail_line, [&] {
            stored.insert(dates.begin(), dates.end());
            saved();
        });
    }
    console_out(stamp() + "📊 重试收集器: 共收集 " + std::to_string(n) + " 条记录\n");
    return store.finish();
}

}  // namespace zb::pools
