// Python side of the candidate stage: conversion of the 28 arguments, the run without the
// interpreter lock, and the result dict. Included by the module entry only (and by the test
// extension, which runs the same conversion over a stand-in computation).
#pragma once

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "factor/pipeline/candidate_stage.hpp"

namespace zb::redo_r4::py {

using namespace ::zb::py;

inline constexpr std::size_t kCandidateRequired = 17;

// Converts the matched arguments into `p`; false with the Python exception set.
inline bool convert_candidate_args(Call& call, CandidateStageParams& p) {
    using StrList = kind::List<kind::Str>;
    if (!call.arg<StrList>(0, p.factor_names) || !call.arg<StrList>(1, p.factor_paths) ||
        !call.arg<kind::List<kind::I32>>(2, p.dates) || !call.arg<StrList>(3, p.stocks) ||
        !call.arg<kind::List<kind::U64>>(4, p.windows) || !call.arg<kind::Bool>(5, p.fold) ||
        !call.arg<kind::U64>(6, p.n_jobs) || !call.arg<kind::U64>(7, p.min_valid) ||
        !call.arg<kind::Str>(8, p.cache_root) || !call.arg<kind::Str>(9, p.style_data_path) ||
        !call.arg<kind::Str>(10, p.ret_gap1_path) || !call.arg<kind::Str>(11, p.ret_sum_gap1_path) ||
        !call.arg<kind::Str>(12, p.ret_gap5_path) || !call.arg<kind::Str>(13, p.ret_sum_gap5_path) ||
        !call.arg<kind::Str>(14, p.restrict_path) || !call.arg<kind::Str>(15, p.index_ret_path) ||
        !call.arg<kind::I32>(16, p.backtest_start))
        return false;
    // Thresholds: omitted takes the default; None is no value of theirs, a TypeError.
    CandidateThresholds& t = p.thresholds;
    double* thresholds[9] = {&t.cover_rate,     &t.ret_point_neu_gap5, &t.ret_point_neu_gap1,
                             &t.ic_point_neu_gap5, &t.ic_point_neu_gap1, &t.ret_point_gap5,
                             &t.ret_point_gap1, &t.ic_point_gap5,     &t.ic_point_gap1};
    for (std::size_t i = 0; i < 9; ++i)
        if (!call.opt<kind::Float>(17 + i, *thresholds[i], NoneIs::Value)) return false;
    // Omitted takes the default; an explicit None means no value.
    std::optional<double>* optional_points[2] = {&t.ic_more_important_gap5, &t.ic_more_important_gap1};
    for (std::size_t i = 0; i < 2; ++i) {
        const std::size_t slot = 26 + i;
        if (!call.given(slot)) continue;
        if (call.slot(slot) == Py_None) {
            optional_points[i]->reset();
            continue;
        }
        double v = 0.0;
        if (!call.arg<kind::Float>(slot, v)) return false;
        *optional_points[i] = v;
    }
    return true;
}

inline PyObject* candidate_result_dict(const CandidateStageCounts& c) {
    Ref counts(PyDict_New());
    if (!counts) return nullptr;
    const std::pair<const char*, std::size_t> items[4] = {
        {"rolled_gap1", c.rolled_gap1}, {"rolled_gap5", c.rolled_gap5}, {"neu_gap1", c.neu_gap1}, {"neu_gap5", c.neu_gap5}};
    for (const auto& [key, n] : items) {
        Ref v(PyLong_FromSize_t(n));
        if (!v || PyDict_SetItemString(counts.get(), key, v.get()) != 0) return nullptr;
    }
    Ref out(PyDict_New());
    if (!out) return nullptr;
    Ref processed(PyLong_FromSize_t(c.processed));
    if (!processed || PyDict_SetItemString(out.get(), "processed_sources", processed.get()) != 0) return nullptr;
    Ref restored(PyLong_FromSize_t(c.restored));
    if (!restored || PyDict_SetItemString(out.get(), "restored_sources", restored.get()) != 0) return nullptr;
    if (PyDict_SetItemString(out.get(), "candidate_counts", counts.get()) != 0) return nullptr;
    return out.release();
}

// Converts, validates, runs with the interpreter lock released (Ctrl-C honoured), and builds the dict.
inline PyObject* run_candidates_call(Call& call, const StagePrepare& prepare) {
    CandidateStageParams p;
    if (!convert_candidate_args(call, p)) return nullptr;
    auto valid = validate_candidate_params(p);
    if (!valid.ok()) return raise(valid.error());
    auto out = run_watched_here([&]() -> Result<CandidateStageCounts> {
        try {
            return run_candidate_stage(p, prepare);
        } catch (const std::bad_alloc&) {
            return memory_error("内存不足");
        } catch (const std::exception& e) {
            return runtime_error(std::string("内部错误: ") + e.what());
        }
    });
    if (!out) return nullptr;  // Ctrl-C: the sources saved so far stay for a resumed run
    if (!out->ok()) return raise(out->error());
    return candidate_result_dict(out->value());
}

}  // namespace zb::redo_r4::py
