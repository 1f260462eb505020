// The full test's pipe documents: the task a worker process is sent and the reply it gives.
#include <cstdint>

#include "factor/pipeline/fulltest_queue.hpp"
#include "io/msgpack/msgpack.hpp"

namespace zb::redo_r4 {

namespace mp = zb::pools::mp;

// Each string is checked before any byte is written: 0xFFFFFFFF is the largest length a
// MessagePack string header can carry. A longer one becomes a runtime error, so no partial frame
// comes out.
Result<std::vector<uint8_t>> encode_fulltest_task(const FulltestTaskRecord& t) {
    for (const std::string* s : {&t.task_key, &t.factor_name, &t.stage})
        if (s->size() > 0xFFFFFFFFull) return runtime_error("序列化 fulltest 任务失败: string exceeds 4 GiB");
    mp::Writer w;
    // Only a capacity hint. The map header and the four keys take 32 bytes in their shortest
    // forms, which leaves 16 for the value headers and the gap.
    w.bytes().reserve(48 + t.task_key.size() + t.factor_name.size() + t.stage.size());
    // This count must equal the number of key and value pairs written below; a new field means
    // raising it too.
    w.map_header(4);
    w.str("task_key");
    w.str(t.task_key);
    w.str("factor_name");
    w.str(t.factor_name);
    w.str("stage");
    w.str(t.stage);
    w.str("gap");
    w.integer(t.gap);
    return w.take();
}

bool decode_fulltest_worker_result(const uint8_t* data, std::size_t size, RedoR4FulltestWorkerResult& out,
                                   std::string& err) {
    // A name's position is the index `f` handed to the callback, so this list, `optional` and the
    // switch cases must change together. Only the last field, `error`, may be absent.
    static const std::vector<const char*> fields{"ok", "task_key", "factor_name", "stage", "gap", "error"};
    static const std::vector<bool> optional{false, false, false, false, false, true};
    mp::Reader r(data, size);
    // Resetting first keeps values of an earlier reply out of a reused object. After a failure
    // `out` may still hold the fields read before the error.
    out = RedoR4FulltestWorkerResult{};
    bool ok = mp::read_record_with_optional(r, "RedoR4FulltestWorkerResult", fields, optional, 1, [&](std::size_t f) {
        switch (f) {
            case 0: {
                mp::Marker m;
                if (!r.marker(m)) return false;
                if (m.kind != mp::Kind::Bool) return r.fail("invalid type: " + r.describe(m) + ", expected a boolean");
                out.ok = m.b;
                return true;
            }
            case 1: return r.read_text(out.task_key);
            case 2: return r.read_text(out.factor_name);
            case 3: return r.read_text(out.stage);
            case 4: {
                int64_t g = 0;
                if (!r.read_i64(g)) return false;
                // The gap is read as 64 bits so that 2147483648 is refused here instead of being
                // changed by the narrowing cast.
                if (g < INT32_MIN || g > INT32_MAX)
                    return r.fail("invalid value: integer `" + std::to_string(g) + "`, expected i32");
                out.gap = static_cast<int32_t>(g);
                return true;
            }
            // Index 5, `error`: nil leaves the optional empty, the same result as a reply without
            // the field.
            default: {
                mp::Marker m;
                if (!r.marker(m)) return false;
                if (m.kind == mp::Kind::Nil) {
                    out.error.reset();
                    return true;
                }
                // Binary payloads are taken as text too, so the UTF-8 check below covers both
                // kinds.
                if (m.kind != mp::Kind::Str && m.kind != mp::Kind::Bin)
                    return r.fail("invalid type: " + r.describe(m) + ", expected a string");
                std::string_view sv;
                if (!r.payload(m, sv)) return false;
                if (!mp::utf8_valid(sv)) return r.fail("invalid value: string with invalid UTF-8, expected a string");
                out.error = std::string(sv);
                return true;
            }
        }
    });
    if (!ok) err = r.error();
    return ok;
}

}  // namespace zb::redo_r4
