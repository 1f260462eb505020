// The collector of a queue-pool run: receives every result, appends them to the backup file in
// batches, shows the progress of the run on one console line and raises the restart signal
// every `restart_interval` batches.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/ipc/channels.hpp"
#include "engine/ipc/console.hpp"
#include "engine/ipc/protocol.hpp"
#include "engine/pools/batch_store.hpp"

namespace zb::pools {

inline std::string hms(uint64_t s) {
    return std::to_string(s / 3600) + "小时" + std::to_string((s % 3600) / 60) + "分钟" + std::to_string(s % 60) + "秒";
}

// Results go to `store` in batches of `batch_size`; a batch that could not be appended stays
// held and goes with the next one, or alone once the retry delay has passed. Between batches,
// what is held is appended once its oldest result has waited kHeldResultsMaxWait; those appends
// are no batch of the count, of the progress line or of `restart_interval`.
inline StoreTally run_queue_collector(ResultChannel<TaskResult>& results, std::chrono::steady_clock::time_point start,
                                      std::atomic<bool>& restart_signal, uint64_t pending, uint64_t batch_size,
                                      uint64_t restart_interval, BatchStore& store) {
    uint64_t received = 0;
    const uint64_t planned = batch_size == 0 ? 0 : (pending + batch_size - 1) / batch_size;
    uint64_t b = 0, since_raise = 0;
    std::vector<TaskResult>& buffer = store.held;
    uint64_t fresh = 0;  // results received since the last append attempt
    // Results of the batch being gathered that an append on the way has already stored: the
    // console counts them in that batch, so its lines do not depend on when those appends ran.
    uint64_t early = 0;
    auto fail_line = [&](const std::string& t) { console_err("❌ 第" + std::to_string(b) + "次备份失败: " + t + "\n"); };
    console_out(stamp() + "🔄 结果收集器启动，等待worker结果...\n");
    for (;;) {
        if (store.append_falls_due(results)) {
            // The retry of a failed append, or held results that have waited long enough.
            const bool retry = store.retry_pending();
            if (retry) fresh = early = 0;
            const uint64_t n = buffer.size();
            if (store.append(fail_line) && !retry) early += n;
            continue;
        }
        auto r = results.recv();
        if (!r) break;
        ++received;
        if (!store.take(std::move(*r), fail_line)) continue;
        store.note_held();
        if (++fresh < batch_size || store.stopped()) continue;
        fresh = early = 0;
        ++b;
        double e = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        uint64_t es = static_cast<uint64_t>(e);
        double p = planned == 0 ? 1.0 : static_cast<double>(b) / static_cast<double>(planned);
        double total = (p > 0.0 && p < 1.0) ? e / p : e;
        double rem = total - e;
        uint64_t rs = rem > 0.0 ? static_cast<uint64_t>(rem) : 0;
        console_out("\r" + stamp() + "💾 第 " + std::to_string(b) + "/" + std::to_string(planned) + " 次备份。已用" +
                    hms(es) + "，预余" + hms(rs));
        if (!buffer.empty()) store.append(fail_line);
        if (++since_raise >= restart_interval) {
            restart_signal.store(true);
            since_raise = 0;
        }
    }
    const uint64_t last = early + buffer.size();  // the results of the last batch
    auto before = [&] { console_out(stamp() + "💾 保存最终剩余结果: " + std::to_string(last) + " 个\n"); };
    auto saved = [&] { console_out(stamp() + "✅ 最终备份成功！\n"); };
    if (!buffer.empty()) {
        ++b;
        store.final_append(before, [&](const std::string& t) { console_err("❌ 最终备份失败: " + t + "\n"); }, saved);
    } else if (last > 0 && !store.stopped()) {
        // The last batch went in with the appends on the way.
        ++b;
        before();
        saved();
    }
    console_out(stamp() + "📊 收集器统计: 总收集" + std::to_string(received) + "个结果，进行了" +
                std::to_string(b) + "次备份\n");
    return store.finish();
}

}  // namespace zb::pools
