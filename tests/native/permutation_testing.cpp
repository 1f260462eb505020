// Test entries for the permutation analysis: the ChaCha block, the keyed draws and the k-means.
#include <array>
#include <vector>

#include "binding/binding.hpp"
#include "dependence/information/permutation_kernel.hpp"

using namespace zb::py;

// Both arguments are checked before the block runs, because the state is copied into a fixed array
// of 16 words.
ZB_FUNCTION(perm_chacha_block, 2, "The ChaCha block function of 16 input words with the given rounds.", "state",
            "rounds") {
    std::vector<uint32_t> st;
    uint32_t rounds = 0;
    if (!call.arg<kind::List<kind::U32>>(0, st) || !call.arg<kind::U32>(1, rounds)) return nullptr;
    // ChaCha works in pairs of a column round and a diagonal round, so an odd count has no meaning
    // here: 12 passes and 13 is refused. Zero rounds pass this test as well.
    if (st.size() != 16 || rounds > 40 || rounds % 2) return raise(zb::value_error("need 16 words, even rounds"));
    std::array<uint32_t, 16> in{};
    for (int i = 0; i < 16; ++i) in[i] = st[i];
    const auto out = zb::perm::chacha_block(in, static_cast<int>(rounds));
    return list(std::vector<uint32_t>(out.begin(), out.end()));
}

ZB_FUNCTION(perm_draws, 2, "(first `count` 64-bit draws, first `count` indices below n) of the analysis generator.",
            "count", "n") {
    uint64_t count = 0, n = 0;
    if (!call.arg<kind::U64>(0, count) || !call.arg<kind::U64>(1, n)) return nullptr;
    // There is no index below 0, so n must be at least 1. The cap on count bounds the two lists; a
    // count of 0 gives two empty ones.
    if (n == 0 || count > 100000) return raise(zb::value_error("n >= 1, count <= 100000"));
    // Two generators with the same key and round count, one for each list. With a shared one,
    // every index draw would move the position of the next 64-bit draw, and neither list would
    // show its sequence from the start.
    zb::perm::ChaChaStream a(zb::perm::kKey, 12), b(zb::perm::kKey, 12);
    std::vector<uint64_t> u, idx;
    for (uint64_t i = 0; i < count; ++i) {
        u.push_back(a.next_u64());
        idx.push_back(b.index(n));
    }
    return tuple_steal({list(u), list(idx)});
}

// The rows are checked and flattened, then clustered from the given starting rows, so the caller
// fixes the start of the run. The columns are computed afterwards from the same matrix and the
// finished clustering.
ZB_FUNCTION(perm_kmeans, 3, "k-means of the rows from the given initial rows: (labels, centroids, columns 2..8).",
            "rows", "init", "k") {
    std::vector<std::vector<double>> rows;
    std::vector<uint64_t> init;
    uint64_t k = 0;
    if (!call.arg<kind::List<kind::List<kind::Float>>>(0, rows) || !call.arg<kind::List<kind::U64>>(1, init) ||
        !call.arg<kind::U64>(2, k))
        return nullptr;
    // The empty test must come before rows[0] is read below. The length of init has to equal k
    // because the clustering gets its starting rows from init while cluster_columns is given k.
    if (rows.empty() || init.size() != k) return raise(zb::value_error("need rows and k initial rows"));
    const std::size_t N = rows.size(), w = rows[0].size();
    std::vector<double> X;
    for (const auto& r : rows) {
        if (r.size() != w) return raise(zb::value_error("ragged rows"));
        // The matrix is stored row after row, so value j of row i is X[i * w + j]: the rows {1, 2}
        // and {3, 4} become 1, 2, 3, 4. A row of another length would shift all that follow it,
        // hence the check above.
        X.insert(X.end(), r.begin(), r.end());
    }
    std::vector<std::size_t> ini;
    for (uint64_t i : init) {
        if (i >= N) return raise(zb::value_error("initial row out of range"));
        ini.push_back(static_cast<std::size_t>(i));
    }
    const auto km = zb::perm::kmeans(X, N, w, ini);
    const auto cc = zb::perm::cluster_columns(X, N, w, static_cast<std::size_t>(k), km);
    std::vector<uint64_t> labels(km.labels.begin(), km.labels.end());
    return tuple_steal({list(labels), list(km.centroids), list(std::vector<double>(cc.begin(), cc.end()))});
}

// The setting outlasts this call, so a test that turns it on also affects the permutation tests
// that run after it in the same process.
ZB_FUNCTION(perm_force_baseline, 1, "True: the permutation kernels use their baseline build (no AVX2) from now on.",
            "flag") {
    bool flag = false;
    if (!call.arg<kind::Bool>(0, flag)) return nullptr;
    zb::perm::force_baseline_lanes(flag);
    Py_RETURN_NONE;
}

ZB_FUNCTION(perm_window_row, 2, "The nine indicators of one window of 3 to 7 values with k centres.", "window", "k") {
    std::vector<double> win;
    uint64_t k = 0;
    if (!call.arg<kind::List<kind::Float>>(0, win) || !call.arg<kind::U64>(1, k)) return nullptr;
    if (win.size() < 3 || win.size() > 7 || k > 4096) return raise(zb::value_error("3 to 7 values, k <= 4096"));
    const auto perms = zb::perm::swap_order_permutations(win.size());
    // The permutations come as one flat table with win.size() entries for each, so the division
    // gives their number: 18 entries for a window of 3 make 6 permutations. The size check above
    // keeps the divisor from being zero.
    const auto row = zb::perm::window_row(win.data(), win.size(),
                                          zb::perm::initial_rows(perms.size() / win.size(), k), perms);
    return list(std::vector<double>(row.begin(), row.end()));
}
