// Codes a backup record cannot tell apart. A record keeps the first 32 bytes of a code (and the
// hash of the whole code), so two codes of one date that share those bytes read back, and
// resume, as one. Only codes of 32 bytes or more are stored cut: shorter ones are never looked
// at, so the usual short codes cost nothing here. Python-free.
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

// Pairs of (date, code) whose codes differ but are stored alike, in the order met.
class CodeClashes {
public:
    void note(int64_t date, const std::string& code) {
        if (code.size() < zb::backup::kCodeBytes) return;  // stored whole
        auto [it, fresh] = seen_.emplace(std::make_pair(date, stored_key_code(code)), code);
        if (!fresh && it->second != code) pairs_.add(key_text(date, it->second) + " 与 " + key_text(date, code));
    }
    // Forgets the codes noted so far (their pairs stay): a date-only reply holds one date.
    void next_date() { seen_.clear(); }
    uint64_t count() const { return pairs_.count; }
    std::string list() const { return pairs_.list(); }

    // The date-only run's finding ("" when none).
    std::string describe() const {
        if (pairs_.count == 0) return std::string();
        return std::to_string(pairs_.count) +
               " 对同一日期的代码只在第32个字节之后不同，备份记录只保存代码的前32个字节，读回时无法区分: " + list();
    }

private:
    std::unordered_map<std::pair<int64_t, std::string>, std::string, zb::backup::KeyHash> seen_;
    NamedCases pairs_;
};

}  // namespace zb::pools
