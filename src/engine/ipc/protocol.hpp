// The documents of the worker pipes: the requests the pool side writes (queue, simple and
// date-only pools) and the tolerant decoders of the children's replies.
#pragma once

#include <cstdint>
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

}  // namespace detail

// Decodes a SingleResult payload ({"result": TaskResult}); on failure `err` holds the text.
inline bool read_single_result(const uint8_t* data, std::size_t size, TaskResult& out, std::string& err) {
    mp::Reader r(data, size);
    out = TaskResult{};
    static const std::vector<const char*> fields{"result"};
    bool ok = mp::read_record(r, "SingleResult", fields, 1,
                              [&](std::size_t) { return detail::read_task_result(r, out, 2); });
    if (!ok) err = r.error();
    return ok;
}

// Decodes a SingleDateOnlyResultWrapper payload ({"result": DateOnlyWorkerResult}).
inline bool read_date_only_worker_result(const uint8_t* data, std::size_t size, DateOnlyWorkerResult& out,
                                         std::string& err) {
    mp::Reader r(data, size);
    out = DateOnlyWorkerResult{};
    static const std::vector<const char*> fields{"result"};
    bool ok = mp::read_record(r, "SingleDateOnlyResultWrapper", fields, 1,
                              [&](std::size_t) { return detail::read_date_only_result(r, out, 2); });
    if (!ok) err = r.error();
    return ok;
}

}  // namespace zb::pools
