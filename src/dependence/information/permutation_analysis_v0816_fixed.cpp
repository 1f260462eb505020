// Python entry of the sequence permutation analysis.
#include <string>
#include <vector>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "core/checked.hpp"
#include "dependence/information/permutation_kernel.hpp"

using namespace zb::py;

namespace {
// Refused above this many centres: every k-means pass costs w! x k distances and the centre
// correlation k^2 / 2 pairs, so a mistyped count would never return.
constexpr uint64_t kMaxClusters = 4096;
}  // namespace

ZB_FUNCTION(analyze_sequence_permutations_v0816_fixed, 1, nullptr, "sequence", "window_size", "n_clusters") {
    ArrayRef<double, 1> seq;
    std::size_t w = 5, k = 3;
    if (!call.arg<kind::F64Arr1>(0, seq) || !call.opt<kind::USize>(1, w) || !call.opt<kind::USize>(2, k))
        return nullptr;
    const auto v = seq.view1();
    const std::size_t n = v.size();
    if (n < w) return raise(zb::value_error("序列长度不能小于窗口大小"));
    if (w > 7) return raise(zb::value_error("窗口大小不能大于7"));
    if (k > kMaxClusters) return raise(zb::value_error("聚类数不能大于4096"));
    const std::size_t rows = n - w + 1;
    auto cells = zb::common::checked_elements(rows, 9, sizeof(double));
    if (!cells.ok()) return raise(cells.error());
    // A private copy, so that the windows are computed without the interpreter lock.
    std::vector<double> values(n);
    for (std::size_t i = 0; i < n; ++i) values[i] = v[static_cast<std::ptrdiff_t>(i)];
    zb::Matrix<double> out(rows, 9, zb::perm::kNaN);
    const auto ran = run_interruptible([&] {
        zb::common::default_pool().run([&] { zb::perm::analyze_windows(values, w, k, out.data.data()); });
        return true;
    }, CallLock::Released);
    if (!ran) return nullptr;
    static const std::vector<std::string> names = {"相关性矩阵偏度", "相关性矩阵峰度", "轮廓系数", "聚类大小熵", "最大聚类大小",
                                                   "簇内平均距离熵", "簇内平均距离最大值", "簇内平均距离最小值",
                                                   "聚类中心相关性均值"};
    return named_matrix(zb::NamedMatrix{std::move(out), names});
}
