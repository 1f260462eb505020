// The tasks of one pool run that ended without a result as computed: a count for each way it
// happened and the first task of each, shared by the worker threads and read by the driver once
// they are done. Python-free.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "engine/ipc/protocol.hpp"

namespace zb::pools {

enum class PoolKind { Queue, DateOnly, Simple };

class TaskIssues {
public:
    // What became of a task that has no result as computed.
    enum class Kind {
        Raised,    // the function raised (stored as NaN / no record)
        TimedOut,  // the child's own time limit (stored as NaN / no record)
        Returned,  // the function returned something that is no result (stored as NaN / no record)
        Lost,      // its child ended during the task: nothing stored
        TooLarge,  // its answer exceeded the pipe's frame limit: nothing stored, and a rerun fails alike
        Unrun,     // never run: every child of the run had ended (simple pool)
    };

    explicit TaskIssues(PoolKind pool) : pool_(pool) {}

    // The text of a TooLarge task: the size its answer announced.
    static std::string reply_size_text(uint64_t bytes) { return "回复 " + std::to_string(bytes) + " 字节"; }

    // Counts a task whose child said why it has no result; an answer without an issue is left.
    void record(const ChildIssue& issue, int64_t date, std::string_view code) {
        switch (issue.kind) {
            case ChildIssue::Kind::None: return;
            case ChildIssue::Kind::Raised: return record(Kind::Raised, std::to_string(date), code, issue.text);
            case ChildIssue::Kind::TimedOut: return record(Kind::TimedOut, std::to_string(date), code, issue.text);
            case ChildIssue::Kind::Returned: return record(Kind::Returned, std::to_string(date), code, issue.text);
        }
    }

    // Counts a task of `kind`; `text` says what happened to the first one.
    void record(Kind kind, std::string_view date, std::string_view code, std::string_view text) {
        std::lock_guard<std::mutex> g(mu_);
        if (pool_ == PoolKind::DateOnly) dates_.emplace(date);
        Slot& s = slots_[static_cast<std::size_t>(kind)];
        if (s.count++ == 0) {
            s.date = one_line(date);
            s.code = one_line(code);
            s.text.assign(text);
        }
    }

    // Date-only: a child answered for `date` (records or none). A date that legitimately gives no
    // record is not missing: the run's final count leaves it out.
    void note_answered(std::string_view date) {
        std::lock_guard<std::mutex> g(mu_);
        if (pool_ == PoolKind::DateOnly) dates_.emplace(date);
    }

    // Whether a date-only run already counts `date`, or a child answered for it.
    bool names_date(std::string_view date) const {
        std::lock_guard<std::mutex> g(mu_);
        return dates_.count(std::string(date)) > 0;
    }

    // One paragraph: a heading with the total, then one line per kind that happened, with its
    // count and first case. "" when every task gave a result.
    std::string describe() const {
        std::lock_guard<std::mutex> g(mu_);
        uint64_t total = 0;
        for (const Slot& s : slots_) total += s.count;
        if (total == 0) return std::string();
        const char* noun = pool_ == PoolKind::DateOnly ? " 个日期" : " 个任务";
        std::string out;
        switch (pool_) {
            case PoolKind::Queue: out = "run_pools_queue 有 "; break;
            case PoolKind::DateOnly: out = "run_pools_queue_date_only 有 "; break;
            case PoolKind::Simple: out = "run_pools_simple 有 "; break;
        }
        out += std::to_string(total) + noun +
               (pool_ == PoolKind::Simple ? "没有完成:" : "没有得到研究函数的结果:");
        for (std::size_t k = 0; k < slots_.size(); ++k) {
            const Slot& s = slots_[k];
            if (s.count == 0) continue;
            const auto kind = static_cast<Kind>(k);
            out += "\n  " + std::to_string(s.count) + noun + what(kind) + "首个: date " + s.date;
            if (pool_ != PoolKind::DateOnly) out += ", code " + s.code;
            if (kind == Kind::Unrun) continue;
            const std::string text = s.text.empty() ? std::string("（没有说明）") : s.text;
            if (kind == Kind::Returned) out += " 返回了 " + text;
            else if (kind == Kind::Lost || kind == Kind::TooLarge) out += "，" + text;
            else out += ": " + text;
        }
        return out;
    }

private:
    static std::string one_line(std::string_view v) {
        std::string s(v);
        for (char& ch : s)  // the warning is one text of lines
            if (static_cast<unsigned char>(ch) < 0x20) ch = ' ';
        return s;
    }

    std::string what(Kind k) const {
        const bool dates = pool_ == PoolKind::DateOnly;
        const char* kept = dates ? "，未存记录；" : "，已存为 NaN；";
        switch (k) {
            case Kind::Raised: return std::string("抛出异常") + kept;
            case Kind::TimedOut: return std::string("在子进程中超时") + kept;
            case Kind::Returned:
                return std::string(dates ? "返回的不是 list 或 tuple" : "返回的不是 list、tuple 或一维数组") + kept;
            case Kind::Lost:
                if (pool_ == PoolKind::Simple) return "的子进程在任务中途结束；";
                if (dates)
                    return "在重试后仍没有结果，子进程在任务中途结束，未写入备份文件；"
                           "用同一备份文件重新运行时会计算这些日期。";
                return "的子进程在任务中途结束，没有结果，未写入备份文件；用同一备份文件重新运行时会计算这些任务。";
            case Kind::TooLarge:
                if (dates)
                    return "的结果超过管道每帧 104857600 字节的上限（一个日期的全部代码合计至多约 1165 万个 float64 值），"
                           "未存记录；重新运行也会同样失败，请减少每个日期的结果；";
                return "的结果超过管道每帧 104857600 字节的上限（一个任务至多约 1165 万个 float64 值），"
                       "未写入备份文件；重新运行也会同样失败，请减少每个任务的结果；";
            case Kind::Unrun:
                if (dates) return "没有记录写入备份文件（没有子进程接收这些日期，或它们的回复无法读取）；"
                                  "用同一备份文件重新运行时会计算这些日期。";
                return "没有执行：所有worker的子进程都已结束；";
        }
        return std::string();
    }

    struct Slot {
        uint64_t count = 0;
        std::string date, code, text;
    };
    PoolKind pool_;
    mutable std::mutex mu_;
    std::array<Slot, 6> slots_{};  // by Kind
    std::unordered_set<std::string> dates_;  // date-only: every date counted or answered
};

}  // namespace zb::pools
