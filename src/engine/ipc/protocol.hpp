// The documents of the worker pipes: the requests the pool side writes (queue, simple and
// date-only pools) and the tolerant decoders of the children's replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store/format.hpp"
#include "io/msgpack/msgpack.hpp"

namespace zb::pools {

// One result of a pool, as a child reports it: the backup store's own result, so that the
// collectors append what they hold without a copy.
using TaskResult = zb::backup::TaskResult;

struct CodeFacs {
    std::string code;
    std::vector<double> facs;
};

struct DateOnlyWorkerResult {
    int64_t date = 0;
    int64_t timestamp = 0;
    std::vector<CodeFacs> records;
};

// Why a child's answer holds no computed result, when it says so: the reply of a task whose
// function raised, ran out of time or returned the wrong type carries, beside its "result", an
// entry "issue": {"kind": "raised" | "timeout" | "returned", "text": what happened}. The reply of
// a task that succeeded has no such entry.
struct ChildIssue {
    enum class Kind : uint8_t { None, Raised, TimedOut, Returned };
    Kind kind = Kind::None;
    std::string text;
};

// The longest text kept of a child's issue, in bytes.
inline constexpr std::size_t kChildIssueTextMax = 400;

// {"python_code": code, "task": {"date": date, "code": code}, "expected_result_length": n}
inline std::vector<uint8_t> write_task_request(std::string_view python_code, int64_t date, std::string_view code,
                                               uint64_t expected_result_length) {
    mp::Writer w;
    w.bytes().reserve(python_code.size() + code.size() + 64);
    w.map_header(3);
    w.str("python_code");
    w.str(python_code);
    w.str("task");
    w.map_header(2);
    w.str("date");
    w.integer(date);
    w.str("code");
    w.str(code);
    w.str("expected_result_length");
    w.uint(expected_result_length);
    return w.take();
}

// {"python_code": code, "task": {"date": date text, "code": code text}}
inline std::vector<uint8_t> write_simple_task_request(std::string_view python_code, std::string_view date,
                                                      std::string_view code) {
    mp::Writer w;
    w.bytes().reserve(python_code.size() + date.size() + code.size() + 48);
    w.map_header(2);
    w.str("python_code");
    w.str(python_code);
    w.str("task");
    w.map_header(2);
    w.str("date");
    w.str(date);
    w.str("code");
    w.str(code);
    return w.take();
}

// {"python_code": code, "task": {"date": date}, "expected_result_length": n}
inline std::vector<uint8_t> write_date_only_task_request(std::string_view python_code, int64_t date,
                                                         uint64_t expected_result_length) {
    mp::Writer w;
    w.bytes().reserve(python_code.size() + 64);
    w.map_header(3);
    w.str("python_code");
    w.str(python_code);
    w.str("task");
    w.map_header(1);
    w.str("date");
    w.integer(date);
    w.str("expected_result_length");
    w.uint(expected_result_length);
    return w.take();
}

namespace detail {

inline bool read_task_result(mp::Reader& r, TaskResult& out, int depth) {
    static const std::vector<const char*> fields{"date", "code", "timestamp", "facs"};
    return mp::read_record(r, "TaskResult", fields, depth, [&](std::size_t f) {
        switch (f) {
            case 0: return r.read_i64(out.date);
            case 1: return r.read_text(out.code);
            case 2: return r.read_i64(out.timestamp);
            default: return r.read_f64_array(out.facs, depth + 1);
        }
    });
}

inline bool read_code_facs(mp::Reader& r, CodeFacs& out, int depth) {
    static const std::vector<const char*> fields{"code", "facs"};
    return mp::read_record(r, "CodeFacs", fields, depth, [&](std::size_t f) {
        return f == 0 ? r.read_text(out.code) : r.read_f64_array(out.facs, depth + 1);
    });
}

inline bool read_date_only_result(mp::Reader& r, DateOnlyWorkerResult& out, int depth) {
    static const std::vector<const char*> fields{"date", "timestamp", "records"};
    return mp::read_record(r, "DateOnlyWorkerResult", fields, depth, [&](std::size_t f) {
        if (f == 0) return r.read_i64(out.date);
        if (f == 1) return r.read_i64(out.timestamp);
        mp::Marker m;
        if (!r.marker(m)) return false;
        if (m.kind != mp::Kind::Array) return r.fail("invalid type: " + r.describe(m) + ", expected a sequence");
        if (depth + 1 >= mp::Reader::kMaxDepth) return r.fail("depth limit exceeded");
        out.records.clear();
        for (uint64_t k = 0; k < m.u; ++k) {
            CodeFacs cf;
            if (!read_code_facs(r, cf, depth + 2)) return false;
            out.records.push_back(std::move(cf));
        }
        return true;
    });
}

// The first `kChildIssueTextMax` bytes of a child's text, cut at a character boundary, every
// control character (C0, DEL, C1) a space: the text is one line of a warning. "" when it is not
// UTF-8.
inline std::string bounded_issue_text(std::string_view sv) {
    if (sv.size() > kChildIssueTextMax) {
        std::size_t n = kChildIssueTextMax;
        while (n > 0 && (static_cast<unsigned char>(sv[n]) & 0xC0) == 0x80) --n;
        sv = sv.substr(0, n);
    }
    if (!mp::utf8_valid(sv)) return std::string();
    std::string out;
    out.reserve(sv.size());
    for (std::size_t i = 0; i < sv.size(); ++i) {
        const auto b = static_cast<unsigned char>(sv[i]);
        if (b < 0x20 || b == 0x7f) {
            out += ' ';
        } else if (b == 0xC2 && i + 1 < sv.size() && static_cast<unsigned char>(sv[i + 1]) < 0xA0) {
            out += ' ';  // U+0080..U+009F
            ++i;
        } else {
            out += sv[i];
        }
    }
    return out;
}

// Reads the value of a reply's "issue" entry. Whatever its shape, a well-formed value never
// fails the reply: what is not a map of the known keys and string values is passed over.
inline bool read_child_issue(mp::Reader& r, ChildIssue& out, int depth) {
    mp::Marker m;
    if (!r.marker(m)) return false;
    if (m.kind != mp::Kind::Map) return r.skip_after(m, depth);
    if (depth >= mp::Reader::kMaxDepth) return r.fail("depth limit exceeded");
    ChildIssue got;
    for (uint64_t e = 0; e < m.u; ++e) {
        mp::Marker k, v;
        std::string_view key, val;
        if (!r.marker(k)) return false;
        const bool named = k.kind == mp::Kind::Str;
        if (named ? !r.payload(k, key) : !r.skip_after(k, depth + 1)) return false;
        if (!r.marker(v)) return false;
        if (!named || v.kind != mp::Kind::Str || (key != "kind" && key != "text")) {
            if (!r.skip_after(v, depth + 1)) return false;
            continue;
        }
        if (!r.payload(v, val)) return false;
        if (key == "text") got.text = bounded_issue_text(val);
        else if (val == "raised") got.kind = ChildIssue::Kind::Raised;
        else if (val == "timeout") got.kind = ChildIssue::Kind::TimedOut;
        else if (val == "returned") got.kind = ChildIssue::Kind::Returned;
        else got.kind = ChildIssue::Kind::None;
    }
    if (got.kind == ChildIssue::Kind::None) got.text.clear();
    out = std::move(got);
    return true;
}

// Whether a payload starts with a map header (the form the children write).
inline bool starts_with_map(const uint8_t* data, std::size_t size) {
    return size > 0 && ((data[0] & 0xf0) == 0x80 || data[0] == 0xde || data[0] == 0xdf);
}

// A reply {"result": ...}, with `inner` reading the result; with `issue`, a map's "issue" entry is
// read into it (left as it is when there is none).
template <class Out, class Inner>
inline bool read_reply(const char* name, const uint8_t* data, std::size_t size, Out& out, std::string& err,
                       ChildIssue* issue, Inner&& inner) {
    mp::Reader r(data, size);
    out = Out{};
    bool ok;
    if (issue && starts_with_map(data, size)) {
        static const std::vector<const char*> fields{"result", "issue"};
        static const std::vector<bool> optional{false, true};
        ok = mp::read_record_with_optional(r, name, fields, optional, 1, [&](std::size_t f) {
            return f == 0 ? inner(r, out) : read_child_issue(r, *issue, 2);
        });
    } else {
        static const std::vector<const char*> fields{"result"};
        ok = mp::read_record(r, name, fields, 1, [&](std::size_t) { return inner(r, out); });
    }
    if (!ok) err = r.error();
    return ok;
}

}  // namespace detail

// Decodes a SingleResult payload ({"result": TaskResult}); on failure `err` holds the text. With
// `issue`, a map's "issue" entry is read into it (left as it is when there is none).
inline bool read_single_result(const uint8_t* data, std::size_t size, TaskResult& out, std::string& err,
                               ChildIssue* issue = nullptr) {
    return detail::read_reply("SingleResult", data, size, out, err, issue,
                              [](mp::Reader& r, TaskResult& o) { return detail::read_task_result(r, o, 2); });
}

// Decodes a SingleDateOnlyResultWrapper payload ({"result": DateOnlyWorkerResult}); `issue` as
// for read_single_result.
//
// A date-only child whose function returned a number of Series other than the request's
// `expected_result_length` says so in a map's entry "series_count": that number (its records
// are stored as usual, by position). With `series_count`, it is read into it (left as it is when
// there is none, or when the value is not an unsigned integer).
inline bool read_date_only_worker_result(const uint8_t* data, std::size_t size, DateOnlyWorkerResult& out,
                                         std::string& err, ChildIssue* issue = nullptr,
                                         std::optional<uint64_t>* series_count = nullptr) {
    auto inner = [](mp::Reader& r, DateOnlyWorkerResult& o) { return detail::read_date_only_result(r, o, 2); };
    if (!series_count || !detail::starts_with_map(data, size))
        return detail::read_reply("SingleDateOnlyResultWrapper", data, size, out, err, issue, inner);
    mp::Reader r(data, size);
    out = DateOnlyWorkerResult{};
    static const std::vector<const char*> fields{"result", "issue", "series_count"};
    static const std::vector<bool> optional{false, true, true};
    const bool ok = mp::read_record_with_optional(r, "SingleDateOnlyResultWrapper", fields, optional, 1,
                                                  [&](std::size_t f) {
        if (f == 0) return inner(r, out);
        if (f == 1) {
            if (issue) return detail::read_child_issue(r, *issue, 2);
            mp::Marker m;
            return r.marker(m) && r.skip_after(m, 2);
        }
        mp::Marker m;
        if (!r.marker(m)) return false;
        if (m.kind == mp::Kind::UInt) {
            *series_count = m.u;
            return true;
        }
        return r.skip_after(m, 2);
    });
    if (!ok) err = r.error();
    return ok;
}

}  // namespace zb::pools
