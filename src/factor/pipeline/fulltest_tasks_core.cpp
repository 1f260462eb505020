// The full test's tasks: their keys and buckets, the factor and task lists, and the task lists
// no run could record.
#include <set>
#include <unordered_map>

#include "factor/pipeline/fulltest_message_text.hpp"
#include "factor/pipeline/fulltest_queue.hpp"

namespace zb::redo_r4 {

// A bucket that was never counted reads as 0, which is why the progress line can print all four
// while `entries` holds only those seen.
uint64_t BucketCounts::get(std::string_view bucket) const noexcept {
    for (const auto& e : entries)
        if (e.first == bucket) return e.second;
    return 0;
}

// Stage "raw", gap 5 and name "roll.5" give "raw_gap5_roll_5". The mapping is not one to one:
// "a.b" and "a_b" both end in "a_b", and fulltest_task_list_error is what refuses such a pair.
std::string fulltest_task_key(std::string_view stage, int32_t gap, std::string_view factor_name) {
    std::string key;
    key.reserve(stage.size() + factor_name.size() + 16);
    key += stage;
    key += "_gap";
    key += std::to_string(gap);
    key += '_';
    for (unsigned char c : factor_name) {
        // A two-byte character such as 0xC3 0xA9 gives one "_": the lead byte adds it and the
        // continuation byte adds nothing.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') key += char(c);
        else if ((c & 0xC0) != 0x80) key += '_';  // one "_" per character: continuation bytes add none
    }
    return key;
}

// The views point at string literals, so they stay valid after the call.
std::optional<std::string_view> fulltest_bucket(std::string_view stage, int32_t gap) {
    if (gap == 5 && stage == "raw") return std::string_view("g5-raw");
    if (gap == 5 && stage == "neu") return std::string_view("g5-neu");
    if (gap == 1 && stage == "raw") return std::string_view("g1-raw");
    if (gap == 1 && stage == "neu") return std::string_view("g1-neu");
    return std::nullopt;
}

// A pair without a bucket is ignored without an error. The run calls this for restored and newly
// finished tasks alike, so the counts cover both.
void count_fulltest_bucket(BucketCounts& counts, std::string_view stage, int32_t gap) {
    auto b = fulltest_bucket(stage, gap);
    if (!b) return;
    for (auto& e : counts.entries)
        if (e.first == *b) {
            ++e.second;
            return;
        }
    counts.entries.emplace_back(std::string(*b), 1);
}

std::vector<std::string> fulltest_factor_list(const std::vector<std::string>& gap5,
                                              const std::vector<std::string>& gap1) {
    std::vector<std::string> out;
    // The views refer to the callers' strings, not to those in `out`, which may move as the vector
    // grows.
    std::set<std::string_view> seen;
    for (const auto* list : {&gap5, &gap1})
        for (const auto& name : *list)
            if (seen.insert(name).second) out.push_back(name);
    return out;
}

std::vector<FulltestTaskRecord> fulltest_task_list(const std::vector<std::string>& gap5,
                                                   const std::vector<std::string>& gap1) {
    // These sets only answer membership; order comes from the factor list. With gap5 {a, b} and
    // gap1 {b}, a gets two tasks and b four, six in all. A name repeated within a list adds no
    // tasks, because the factor list holds it once.
    const std::set<std::string_view> in5(gap5.begin(), gap5.end()), in1(gap1.begin(), gap1.end());
    std::vector<FulltestTaskRecord> tasks;
    for (const auto& name : fulltest_factor_list(gap5, gap1)) {
        for (int32_t gap : {5, 1}) {
            if (!(gap == 5 ? in5 : in1).count(name)) continue;
            for (const char* stage : {"raw", "neu"})
                tasks.push_back(FulltestTaskRecord{fulltest_task_key(stage, gap, name), name, stage, gap});
        }
    }
    return tasks;
}

namespace {

// The longest file name most file systems take (the temporary marker is the longest one).
constexpr std::size_t kMaxFileName = 255;
// These 9 bytes leave 246 for the key. The prefix "raw_gap5_" takes 9 more, so a factor name may
// have up to 237 characters.
constexpr std::string_view kTmpSuffix = ".json.tmp";

}  // namespace

// Tasks are checked in list order and the first problem is returned. The map holds views and
// pointers into `tasks`, which must therefore stay unchanged during the loop.
std::optional<PendingPyError> fulltest_task_list_error(const std::vector<FulltestTaskRecord>& tasks) {
    std::unordered_map<std::string_view, const FulltestTaskRecord*> by_key;
    for (const auto& t : tasks) {
        if (t.task_key.size() + kTmpSuffix.size() > kMaxFileName)
            return value_error("因子 " + in_quotes(t.factor_name) + " 的 fulltest 任务键过长（" +
                               std::to_string(t.task_key.size()) + " 字节），done 标记文件名不能超过 " +
                               std::to_string(kMaxFileName) + " 字节");
        // A key already present keeps its first task, so the message can name both factors, the
        // earlier one first. A repeated key with the same factor name is let through.
        auto [it, fresh] = by_key.emplace(t.task_key, &t);
        if (!fresh && it->second->factor_name != t.factor_name)
            return value_error("因子 " + in_quotes(it->second->factor_name) + " 与 " + in_quotes(t.factor_name) +
                               " 的 fulltest 任务键相同 (" + t.task_key + ")，它们会共用一个 done 标记");
    }
    return std::nullopt;
}

}  // namespace zb::redo_r4
