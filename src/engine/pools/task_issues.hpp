// The tasks of one pool run whose research function gave nothing to store as computed: a count
// for each way it failed and the first task of each, shared by the worker threads and read by the
// driver once they are done. Python-free.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/ipc/protocol.hpp"

namespace zb::pools {

class TaskIssues {
public:
    // `date_only`: the run's tasks are dates (no code), and what it keeps of them is no record
    // rather than a NaN row.
    explicit TaskIssues(bool date_only) : date_only_(date_only) {}

    // Counts a task whose child said why it has no result; an answer without an issue is left.
    void record(const ChildIssue& issue, int64_t date, std::string_view code) {
        if (issue.kind == ChildIssue::Kind::None) return;
        std::lock_guard<std::mutex> g(mu_);
        Slot& s = slots_[static_cast<std::size_t>(issue.kind) - 1];
        if (s.count++ == 0) {
            s.date = date;
            s.code.assign(code);
            for (char& ch : s.code)  // the warning is one text of lines
                if (static_cast<unsigned char>(ch) < 0x20) ch = ' ';
            s.text = issue.text;
        }
    }

    // One paragraph: a heading with the total, then one line per kind that happened, with its
    // count and first case. "" when every task gave a result.
    std::string describe() const {
        std::lock_guard<std::mutex> g(mu_);
        uint64_t total = 0;
        for (const Slot& s : slots_) total += s.count;
        if (total == 0) return std::string();
        const char* noun = date_only_ ? "date" : "task";
        auto counted = [&](uint64_t n) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); };
        std::string out = (date_only_ ? "run_pools_queue_date_only stored no records for "
                                      : "run_pools_queue stored NaN for ") +
                          counted(total) + " whose research function gave no result:";
        for (std::size_t k = 0; k < slots_.size(); ++k) {
            const Slot& s = slots_[k];
            if (s.count == 0) continue;
            const auto kind = static_cast<ChildIssue::Kind>(k + 1);
            out += "\n  " + counted(s.count) + " " + what(kind) + "; the first: date " + std::to_string(s.date);
            if (!date_only_) out += ", code " + s.code;
            out += (kind == ChildIssue::Kind::Returned ? " returned " : ": ") +
                   (s.text.empty() ? std::string("(no text given)") : s.text);
        }
        return out;
    }

private:
    const char* what(ChildIssue::Kind k) const {
        switch (k) {
            case ChildIssue::Kind::Raised: return "raised an exception";
            case ChildIssue::Kind::TimedOut: return "timed out in the child";
            default: return date_only_ ? "returned no list or tuple" : "returned no list, tuple or 1-D array";
        }
    }

    struct Slot {
        uint64_t count = 0;
        int64_t date = 0;
        std::string code, text;
    };
    bool date_only_;
    mutable std::mutex mu_;
    std::array<Slot, 3> slots_{};  // by ChildIssue::Kind, None left out
};

}  // namespace zb::pools
