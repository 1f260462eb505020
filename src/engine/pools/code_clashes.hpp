// Codes a backup record cannot tell apart. A record keeps the first 32 bytes of a code (and the
// hash of the whole code), and readers show those bytes as text, a character the cut broke as
// U+FFFD; two codes of one date that read back as the same text read back, and resume, as one.
// Either they share those 32 bytes (they differ only after them), or their bytes differ where a
// character was cut and read back alike all the same. Only codes of 32 bytes or more are stored
// cut: shorter ones are never looked at, so the usual short codes cost nothing here. Python-free.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/store/format.hpp"
#include "engine/store/reader.hpp"

namespace zb::pools {

// The stored form of a code (at most 32 bytes, invalid UTF-8 replaced): what readers show and
// resume compares.
inline std::string stored_key_code(const std::string& code) {
    uint32_t n = code.size() > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(code.size());
    return zb::backup::stored_code_text(reinterpret_cast<const uint8_t*>(code.data()), n);
}

// The text naming a (date, code) in a message.
inline std::string key_text(int64_t date, const std::string& code) {
    return "(" + std::to_string(date) + ", '" + code + "')";
}

// Up to five named cases and the count of all: "a; b; ...".
struct NamedCases {
    std::vector<std::string> first;
    uint64_t count = 0;
    void add(std::string text) {
        if (++count <= 5) first.push_back(std::move(text));
    }
    std::string list() const {
        std::string s;
        for (std::size_t i = 0; i < first.size(); ++i) s += (i ? "; " : "") + first[i];
        if (count > first.size()) s += "; ...";
        return s;
    }
};

// Whether two codes keep the same bytes in a record (their first 32).
inline bool stored_alike(const std::string& a, const std::string& b) {
    const std::size_t n = zb::backup::kCodeBytes;
    return a.compare(0, n, b, 0, n) == 0;
}

// Why the codes of a named case read back alike, in the words of a message.
inline constexpr const char* kSameStoredBytes = "只在第32个字节之后不同";
inline constexpr const char* kSameTextRead =
    "前32个字节不同，但读回的文本相同（截在字符中间的残缺字节读回为 U+FFFD）";

// Pairs of (date, code) whose codes differ but read back alike, in the order met: those whose
// stored bytes are the same, and those whose bytes differ but read back as the same text.
class CodeClashes {
public:
    void note(int64_t date, const std::string& code) {
        if (code.size() < zb::backup::kCodeBytes) return;  // stored whole
        auto [it, fresh] = seen_.emplace(std::make_pair(date, stored_key_code(code)), code);
        if (fresh || it->second == code) return;
        (stored_alike(it->second, code) ? same_bytes_ : same_text_)
            .add(key_text(date, it->second) + " 与 " + key_text(date, code));
    }
    // Forgets the codes noted so far (their pairs stay): a date-only reply holds one date.
    void next_date() { seen_.clear(); }
    uint64_t count() const { return same_bytes_.count + same_text_.count; }

    // The queue run's refusal ("" when none).
    std::string refusal() const {
        auto part = [](const NamedCases& c, const char* why) {
            return std::string("以下同一日期的任务代码") + why +
                   "，备份记录只保存代码的前32个字节，无法区分它们 (" + std::to_string(c.count) + " 对): " + c.list();
        };
        return joined(part);
    }

    // The date-only run's finding ("" when none).
    std::string describe() const {
        auto part = [](const NamedCases& c, const char* why) {
            return std::to_string(c.count) + " 对同一日期的代码" + why +
                   "，备份记录只保存代码的前32个字节，读回时无法区分: " + c.list();
        };
        return joined(part);
    }

private:
    template <class Part>
    std::string joined(Part&& part) const {
        std::string s;
        if (same_bytes_.count) s = part(same_bytes_, kSameStoredBytes);
        if (same_text_.count) s += (s.empty() ? "" : "；") + part(same_text_, kSameTextRead);
        return s;
    }

    std::unordered_map<std::pair<int64_t, std::string>, std::string, zb::backup::KeyHash> seen_;
    NamedCases same_bytes_, same_text_;
};

}  // namespace zb::pools
