// The daily theme cluster factors of one feature history, from the caller's strided day
// matrices. Python-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/checked.hpp"
#include "core/error.hpp"
#include "core/views.hpp"
#include "factor/themes/day_matrix_checks.hpp"
#include "factor/themes/theme_factors.hpp"

namespace zb::theme {

// Validates the day matrices, copies them from strided views into dense Mat objects, runs
// compute_theme_cluster_factors and moves its values into the result. The row count and the micro
// width come from day 0, and the checks hold the other days to them, so checking must precede
// copying.
inline Result<Matrix<double>> theme_cluster_factors_daily(const std::vector<ArrayView2<double>>& features,
                                                          const std::vector<ArrayView2<double>>& micro, uint64_t k,
                                                          const std::string& align_method,
                                                          const std::string& distance_metric,
                                                          double distance_threshold, uint64_t lookback) {
    if (features.empty()) return value_error("features_list不能为空");
    const std::ptrdiff_t n = features[0].rows;
    ZB_CHECK(check_feature_days(features, n, ""));
    const std::ptrdiff_t n_micro = micro.empty() ? 0 : micro[0].cols;
    ZB_CHECK(check_micro_days(micro, features.size(), n, n_micro, "", "micro_metrics_list"));
    if (!micro.empty()) {
        // An overflowing width is pinned to SIZE_MAX rather than wrapping to a small number that
        // could pass the element check. Two micro metrics give 16 + 2 * 2 = 20 columns.
        auto cols = common::add_size(kBaseFactorCount,
                                     common::mul_size(2, static_cast<std::size_t>(n_micro)).value_or(SIZE_MAX))
                        .value_or(SIZE_MAX);
        ZB_CHECK(common::checked_elements(static_cast<std::size_t>(n), cols, sizeof(double)));
    }
    std::vector<Mat> F, M;
    F.reserve(features.size());
    for (const auto& f : features) F.push_back(mat_from_view(f));
    // Only the last two micro matrices are read.
    const std::size_t T = features.size();
    if (!micro.empty()) {
        M.resize(T);
        // M keeps one slot per day so that indices match F. With T = 5 only M[3] and M[4] are
        // filled; with T = 1 only M[0].
        for (std::size_t t = (T >= 2 ? T - 2 : 0); t < T; ++t) M[t] = mat_from_view(micro[t]);
        M[0].cols = static_cast<std::size_t>(n_micro);  // n_micro, also when day 0 is not read
    }
    // The struct holds pointers to F and M, so both must outlive the call. The trailing {} leaves
    // the clustering switches at their defaults, unlike the batch engine's kBatchOptions.
    const FactorInputs in{&F, &M, k, align_method, distance_metric, distance_threshold, lookback, {}};
    Mat out = compute_theme_cluster_factors(in);
    Matrix<double> res(out.rows, out.cols);
    res.data = std::move(out.v);
    return res;
}

}  // namespace zb::theme
