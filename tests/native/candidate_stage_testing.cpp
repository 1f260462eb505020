// Test entries for the candidate stage driver's pieces: the .npy reader, the JSON number and
// string forms, the console lines, and the whole driver run over a stand-in per-source
// computation. The stand-in reads each source's "factor file" as a stored result (MessagePack)
// and returns it; a file starting with "FAIL:" fails the source with the rest as its text, and
// a leading "SLEEP:<ms>:" or "HOLD:<ms>:" waits that long first.
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "binding/binding.hpp"
#include "core/stop_token.hpp"
#include "factor/pipeline/candidate_stage.hpp"
#include "factor/pipeline/candidate_stage_args.hpp"
#include "factor/pipeline/metric_files.hpp"
#include "io/json/json_string.hpp"
#include "io/npy/npy_format.hpp"

using namespace zb::py;
namespace rr = zb::redo_r4;

namespace {

// Produces the outcome of one job from its file. An empty optional means the run was stopped
// during a wait; an unreadable or undecodable file is an ordinary CandidateFailure that names the
// source.
std::optional<rr::CandidateOutcome> stand_in(const rr::StringPairMessage& job) {
    const std::string& name = job.source_name;
    // Binary mode keeps the stored bytes unchanged, which the MessagePack decoding below depends
    // on.
    std::ifstream in(job.factor_path, std::ios::binary);
    if (!in) return rr::CandidateFailure{name, "cannot open " + job.factor_path};
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // SLEEP looks at the run's stop flag every 10 ms, as the real computation does as it goes;
    // HOLD does not (a source that finishes while the run is being stopped).
    for (const char* word : {"SLEEP:", "HOLD:"}) {
        const std::size_t len = std::strlen(word);
        if (bytes.rfind(word, 0) != 0) continue;
        // Finds the colon that ends the number. For "SLEEP:50:FAIL:bad", len is 6 and colon is 8,
        // strtol reads 50 and stops there, and erasing 9 bytes leaves "FAIL:bad", which fails the
        // source with the text "bad".
        std::size_t colon = bytes.find(':', len);
        // Without a closing colon the prefix is not treated as a wait, and the bytes stay as they
        // are for the checks below.
        if (colon == std::string::npos) continue;
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(std::strtol(bytes.c_str() + len, nullptr, 10));
        const zb::common::StopToken stop = zb::common::current_stop_token();
        const bool polls = word[0] == 'S';
        // The deadline uses the steady clock, so changes to the system time do not alter the wait.
        // Only SLEEP can leave early, and it notices a stop within about one 10 ms nap.
        while (std::chrono::steady_clock::now() < until) {
            if (polls && stop.stop_requested()) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(polls ? 10 : 1));
        }
        // Stripping the prefix lets a HOLD follow a SLEEP in the same file. The reverse order does
        // not work, since SLEEP is tested first and is not looked at again.
        bytes.erase(0, colon + 1);
    }
    if (bytes.rfind("FAIL:", 0) == 0) return rr::CandidateFailure{name, bytes.substr(5)};
    rr::TailTaskResult result;
    std::string why;
    if (!rr::decode_tail_task_result(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), result, &why))
        return rr::CandidateFailure{name, "stand-in cannot decode " + job.factor_path + ": " + why};
    return result;
}

// Has the signature of a worker body: it takes jobs until the queue gives none, the run is
// stopped, or a send fails. Both channel ends are passed by value, so they are released when the
// loop returns.
void stand_in_loop(rr::CandidateJobReceiver jobs, rr::CandidateOutcomeSender outcomes) {
    try {
        while (auto job = jobs.recv()) {
            std::optional<rr::CandidateOutcome> outcome = stand_in(*job);
            if (!outcome || !outcomes.send(std::move(*outcome))) break;  // stopped, or nobody receives
        }
    } catch (...) {
    }
}

// Reads the input arrays as part of preparation, so a bad array path or file is reported before
// any source is processed. The loop it returns does not use those inputs.
zb::Result<rr::CandidateWorkerBody> stand_in_prepare(const rr::CandidateStageParams& p) {
    rr::CandidateSharedInputs inputs = rr::candidate_inputs_from(p);
    auto arrays = rr::read_candidate_arrays(p, inputs);
    if (!arrays.ok()) return std::move(arrays.error());
    return rr::CandidateWorkerBody(&stand_in_loop);
}

}  // namespace

ZB_FUNCTION(candidate_npy_read_f32, 2, "(shape, flat C-order float32 array) of a .npy file; RuntimeError otherwise.",
            "path", "rank") {
    std::string path;
    uint64_t rank = 0;
    if (!call.arg<kind::Str>(0, path) || !call.arg<kind::U64>(1, rank)) return nullptr;
    auto r = rr::read_npy_f32(path, static_cast<std::size_t>(rank));
    if (!r.ok()) return raise(r.error());
    // The shape tuple is built slot by slot; PyTuple_SET_ITEM steals each number, and Ref frees
    // the tuple if a later one cannot be created.
    Ref shape(PyTuple_New(static_cast<Py_ssize_t>(r->shape.size())));
    if (!shape) return nullptr;
    for (std::size_t i = 0; i < r->shape.size(); ++i) {
        PyObject* d = PyLong_FromSize_t(r->shape[i]);
        if (!d) return nullptr;
        PyTuple_SET_ITEM(shape.get(), static_cast<Py_ssize_t>(i), d);
    }
    PyObject* data = array(std::move(r->data));
    // The data goes out flat and the shape separately, so the caller does any reshaping. Releasing
    // shape hands its reference to tuple_steal.
    return tuple_steal({shape.release(), data});
}

ZB_FUNCTION(candidate_npy_v1_header, 2, "Version 1.0 .npy preamble for (descr, shape).", "descr", "shape") {
    std::string descr;
    std::vector<uint64_t> shape;
    if (!call.arg<kind::Str>(0, descr) || !call.arg<kind::List<kind::U64>>(1, shape)) return nullptr;
    std::vector<std::size_t> dims(shape.begin(), shape.end());
    std::string h = rr::npy_v1_header(descr.c_str(), dims);
    // The length is passed explicitly because the preamble contains zero bytes, such as the minor
    // version number, and would be cut short if treated as a C string.
    return PyBytes_FromStringAndSize(h.data(), static_cast<Py_ssize_t>(h.size()));
}

ZB_FUNCTION(candidate_json_number, 1, "JSON text of a float64 in the metric files.", "x") {
    double x = 0;
    if (!call.arg<kind::Float>(0, x)) return nullptr;
    return to_py(rr::json_number(x));
}

ZB_FUNCTION(candidate_json_string, 1, "JSON text of a string in the metric files.", "s") {
    std::string s;
    if (!call.arg<kind::Str>(0, s)) return nullptr;
    // append_string adds to the text it is given, so it starts from an empty one to return this
    // string's JSON form alone.
    std::string out;
    zb::json::append_string(out, s);
    return to_py(out);
}

ZB_FUNCTION(candidate_progress_line, 5, "Progress line after k of P pending, R restored, elapsed seconds.", "time",
            "k", "pending", "restored", "elapsed") {
    // The time text and the elapsed seconds are supplied by the caller rather than measured here,
    // so a test can choose both.
    std::string time;
    uint64_t k = 0, pending = 0, restored = 0;
    double elapsed = 0;
    if (!call.arg<kind::Str>(0, time) || !call.arg<kind::U64>(1, k) || !call.arg<kind::U64>(2, pending) ||
        !call.arg<kind::U64>(3, restored) || !call.arg<kind::Float>(4, elapsed))
        return nullptr;
    return to_py(rr::candidate_progress_line(time, k, pending, restored, elapsed));
}

ZB_FUNCTION(candidate_start_line, 4, "Start line for P pending of N, R restored.", "time", "pending", "total",
            "restored") {
    std::string time;
    uint64_t pending = 0, total = 0, restored = 0;
    if (!call.arg<kind::Str>(0, time) || !call.arg<kind::U64>(1, pending) || !call.arg<kind::U64>(2, total) ||
        !call.arg<kind::U64>(3, restored))
        return nullptr;
    return to_py(rr::candidate_start_line(time, pending, total, restored));
}

// The first 17 arguments, up to backtest_start, are required; the thresholds and the two
// ic_more_important settings after them may be omitted. Argument handling and the run belong to
// run_candidates_call, and only the preparation function is swapped.
ZB_FUNCTION(candidate_stage_run_stand_in, 17, "", "factor_names", "factor_paths", "dates", "stocks", "windows", "fold",
            "n_jobs", "min_valid", "cache_root", "style_data_path", "ret_gap1_path", "ret_sum_gap1_path",
            "ret_gap5_path", "ret_sum_gap5_path", "restrict_path", "index_ret_path", "backtest_start", "cover_rate",
            "ret_point_neu_gap5", "ret_point_neu_gap1", "ic_point_neu_gap5", "ic_point_neu_gap1", "ret_point_gap5",
            "ret_point_gap1", "ic_point_gap5", "ic_point_gap1", "ic_more_important_gap5", "ic_more_important_gap1") {
    return rr::py::run_candidates_call(call, &stand_in_prepare);
}
