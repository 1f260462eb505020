// The first allocation of a pool run that failed on the caller's side: a result frame, its
// decoding, the hand-over to the collector, the collector's batch, a backup append or a thread.
// Any thread of the run notes it without allocating; the driver stops the run, lets the
// collector store what it received, and raises MemoryError with the text built here.
//
// A thread or child the system refuses for another reason than memory (EAGAIN: the process or
// its user may not have more threads and processes, `ulimit -u` or a container's pids limit) is
// noted the same way with its error number, refused(): the run stops alike, and the driver
// raises RuntimeError with the same text, which then names the refusal instead of memory.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <string>

#include "core/thread_start.hpp"

namespace zb::pools {

class MemoryShortage {
public:
    enum class Where : uint8_t { Request, Frame, Decode, Channel, Collector, Writer, Thread, Spawn, Other };

    // Keeps the first shortage of the run; later ones only confirm it. Never allocates.
    void note(Where where, uint64_t bytes) noexcept { note_first(where, bytes, 0); }
    // A start of `where` (Thread or Spawn) the system refused with `code`, memory being there.
    void note_refused(Where where, int code) noexcept { note_first(where, 0, code); }
    bool noted() const noexcept { return state_.load(std::memory_order_acquire) != 0; }
    // The first note was a refusal, not a failed allocation.
    bool refused() const noexcept { return state_.load(std::memory_order_acquire) == 2 && code_ != 0; }

    // A result the parent had read but could not hand on to the collector.
    void count_lost() noexcept { lost_.fetch_add(1, std::memory_order_relaxed); }
    uint64_t lost() const noexcept { return lost_.load(std::memory_order_relaxed); }

    // "<function>: 内存不足，<where>（<n> 字节）时无法分配内存；运行已停止，..." with the counts
    // of what the run stored and what it computed but could not store.
    std::string text(const char* function, uint64_t stored, uint64_t unstored, const char* noun) const {
        std::string s = std::string(function) + (refused() ? ": " + refusal_text() : ": 内存不足，" + what_text() + "时无法分配内存");
        s += "；运行已停止，所有子进程已结束。本次已保存 " + std::to_string(stored) + " " + noun;
        if (unstored > 0) s += "，" + std::to_string(unstored) + " " + noun + "已计算但未能保存";
        s += "；用同一备份文件重新运行时只计算未保存的任务";
        return s;
    }

    // Where it happened, with the size when known: "接收子进程的结果帧（45000056 字节）".
    std::string what_text() const {
        Where w = Where::Other;
        uint64_t bytes = 0;
        if (state_.load(std::memory_order_acquire) == 2) {
            w = where_;
            bytes = bytes_;
        }
        std::string s = what(w);
        if (bytes > 0) s += "（" + std::to_string(bytes) + " 字节）";
        return s;
    }

    // "启动线程失败，线程无法启动: Resource temporarily unavailable（…）" for a refusal.
    std::string refusal_text() const {
        const bool process = where_ == Where::Spawn;
        std::string s = process ? "启动子进程失败，进程无法启动: " : "启动线程失败，线程无法启动: ";
        s += std::strerror(code_);
        if (code_ == EAGAIN) s += zb::common::kProcessLimitNote;
        return s;
    }

private:
    void note_first(Where where, uint64_t bytes, int code) noexcept {
        int expected = 0;
        if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
        where_ = where;
        bytes_ = bytes;
        code_ = code;
        state_.store(2, std::memory_order_release);
    }

    static const char* what(Where w) noexcept {
        switch (w) {
            case Where::Request: return "为子进程准备任务请求";
            case Where::Frame: return "接收子进程的结果帧";
            case Where::Decode: return "解码子进程的结果";
            case Where::Channel: return "把结果交给结果收集器";
            case Where::Collector: return "结果收集器暂存结果";
            case Where::Writer: return "写入备份文件";
            case Where::Thread: return "启动线程";
            case Where::Spawn: return "启动子进程";
            case Where::Other: break;
        }
        return "运行";
    }

    std::atomic<int> state_{0};  // 0 none, 1 being noted, 2 noted
    std::atomic<uint64_t> lost_{0};
    Where where_ = Where::Other;
    uint64_t bytes_ = 0;
    int code_ = 0;
};

}  // namespace zb::pools
