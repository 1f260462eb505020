// Rolling window core feature with degenerate correlations resolved (flat windows correlate
// 1 or 0) and a blended change measure.
#pragma once

#include "series/statistics/rolling_window_core_feature.hpp"

namespace zb::stats::rwcf {

inline Result<CoreMinor> core_feature_ultra(const ArrayView1<double>& values, std::optional<uint64_t> window_size) {
    std::size_t w = 0;
    ZB_TRY(const std::vector<double> x, prepare(values, window_size, w));
    const std::size_t n = x.size(), W = n - w + 1;
    CoreMinor out = nan_result(n);

    ZB_TRY(std::optional<Profiles> prof, make_profiles(w, W));
    Profiles& pr = *prof;  // reused across windows
    std::vector<double> change(w);
    const common::StopToken stop = common::current_stop_token();
    // A pair's profile is some w² / 2 terms, so a long window looks between pairs as well.
    common::StopEvery every(stop);
    const std::size_t pair_terms = w * (w + 1) / 2;
    for (std::size_t j = 0; j < W; ++j) {
        if (stop.stop_requested()) return common::stopped();
        pr.clear();
        for (std::size_t k = 0; k < W; ++k) {
            if (k == j) continue;
            if (every.after(pair_terms)) return common::stopped();
            pr.add_pair(pair_profile(&x[j], &x[k], w, corr_ultra, pr.prefix.data(), pr.masked.data()));
        }
        if (pr.base.empty()) continue;
        for (std::size_t p = 0; p < w; ++p) change[p] = change_blend(pr, p);
        select(change, x, j, w, out);
    }
    return out;
}

}  // namespace zb::stats::rwcf
