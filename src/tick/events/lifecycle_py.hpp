// The Python call of both lifecycle reconstructions: sweep and owned copies with the lock held,
// level scans with it released (both watched for Ctrl-C), result built with it taken back.
#pragma once

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "tick/events/lifecycle.hpp"

namespace zb::lifecycle {

inline PyObject* reconstruct(py::Call& call, const char* ticks_message) {
    using namespace zb::py;
    ArrayRef<double, 2> ticks, snaps;
    if (!call.arg<kind::F64Arr2>(0, ticks) || !call.arg<kind::F64Arr2>(1, snaps)) return nullptr;
    if (ticks.shape(1) < static_cast<std::ptrdiff_t>(kTickColumns)) return raise(value_error(ticks_message));
    if (snaps.shape(1) < static_cast<std::ptrdiff_t>(kSnapColumns))
        return raise(value_error(
            "snaps_array需要至少41列 (exchtime + bid_prc1-10 + bid_vol1-10 + ask_prc1-10 + ask_vol1-10)"));
    SnapshotStart st;
    Table tick_copy, snap_copy;
    const auto ready = run_interruptible([&] {
        const zb::common::StopToken stop = zb::common::current_stop_token();
        return sweep(ticks.view(), snaps.view(), stop, st) && copy_table(ticks.view(), kTickColumns, stop, tick_copy) &&
               copy_table(snaps.view(), kSnapColumns, stop, snap_copy);
    });
    if (!ready) return nullptr;
    auto out = run_interruptible([&] { return level_scans(tick_copy, snap_copy, st); }, CallLock::Released);
    if (!out) return nullptr;
    Matrix<double> m;
    m.rows = snap_copy.rows * 20;
    m.cols = kColumns;
    m.data = std::move(*out);
    return array(std::move(m));
}

}  // namespace zb::lifecycle
