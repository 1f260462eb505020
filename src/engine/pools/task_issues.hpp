// The tasks of one pool run whose research function gave nothing to store as computed: a count
// for each way it failed and the first task of each, shared by the worker threads and read by the
// driver once they are done. Python-free.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace zb::pools {

enum class TaskIssueKind : uint8_t {
    Raised,        // the function raised
    TimedOut,      // no result within the child's own time limit
    NotAVector,    // queue pool: no list, tuple or 1-D array
    NoSeriesList,  // date-only pool: no list or tuple
};

class TaskIssues {
public:
    // `date_only`: the run's tasks are dates (no code), and what it keeps of them is no record
    // rather than a NaN row.
    explicit TaskIssues(bool date_only) : date_only_(date_only) {}

    void record(TaskIssueKind kind, int64_t date, std::string_view code, std::string_view text) {
        std::lock_guard<std::mutex> g(mu_);
        Slot& s = slots_[static_cast<std::size_t>(kind)];
        if (s.count++ == 0) {
            s.date = date;
            s.code.assign(code);
            for (char& ch : s.code)  // the warning is one text of lines
                if (static_cast<unsigned char>(ch) < 0x20) ch = ' ';
            s.text.assign(text);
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
            out += "\n  " + counted(s.count) + " " + what(static_cast<TaskIssueKind>(k)) + "; the first: date " +
                   std::to_string(s.date);
            if (!date_only_) out += ", code " + s.code;
            const bool returned = k == static_cast<std::size_t>(TaskIssueKind::NotAVector) ||
                                  k == static_cast<std::size_t>(TaskIssueKind::NoSeriesList);
            out += (returned ? " returned " : ": ") + (s.text.empty() ? std::string("(no text given)") : s.text);
        }
        return out;
    }

private:
    static const char* what(TaskIssueKind k) {
        switch (k) {
            case TaskIssueKind::Raised: return "raised an exception";
            case TaskIssueKind::TimedOut: return "timed out in the child";
            case TaskIssueKind::NotAVector: return "returned no list, tuple or 1-D array";
            default: return "returned no list or tuple";
        }
    }

    struct Slot {
        uint64_t count = 0;
        int64_t date = 0;
        std::string code, text;
    };
    bool date_only_;
    mutable std::mutex mu_;
    std::array<Slot, 4> slots_{};
};

}  // namespace zb::pools
