// The Python call of both lifecycle reconstructions: sweep with the lock held, owned copies,
// level scans with the lock released (watched for Ctrl-C), result built with it taken back.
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
    const SnapshotStart st = sweep(ticks.view(), snaps.view());
    const Table tick_copy = copy_table(ticks.view(), kTickColumns);
    const Table snap_copy = copy_table(snaps.view(), kSnapColumns);
    auto out = run_interruptible([&] { return level_scans(tick_copy, snap_copy, st); }, CallLock::Released);
    if (!out) return nullptr;
    Matrix<double> m;
    m.rows = snap_copy.rows * 20;
    m.cols = kColumns;
    m.data = std::move(*out);
    return array(std::move(m));
}

}  // namespace zb::lifecycle
