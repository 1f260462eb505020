// Test entries for the daily stock-feature and daily-theme kernels of the minute-bar themes.
#include <cmath>
#include <vector>

#include "binding/binding.hpp"
#include "factor/themes/day_themes.hpp"

using namespace zb::py;

namespace {

// Takes over every reference in items, whether it succeeds or fails, so callers can pass fresh
// conversions without checking them. If one is null, all the others and the list are released and
// null is returned.
PyObject* steal_list(std::vector<PyObject*> items) {
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(items.size()));
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!items[i] || !l) {
            for (auto* o : items) Py_XDECREF(o);
            Py_XDECREF(l);
            return nullptr;
        }
    }
    // Filling waits until all items have been checked. Since PyList_SET_ITEM steals, a failure
    // found midway would otherwise leave some items owned by the list and released twice.
    for (std::size_t i = 0; i < items.size(); ++i) PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), items[i]);
    return l;
}

bool load_day(ArrayRef<double, -1>& x, std::vector<double>& buf) {
    // The number of dimensions is tested before shape(2) is read. Contiguity matters because the
    // day is copied as one flat run.
    if (x.ndim() != 3 || !x.c_contiguous()) {
        raise(zb::value_error("day must be a C-contiguous (minutes, stocks, fields) array with >= 34 fields"));
        return false;
    }
    if (x.shape(2) < 34) {
        raise(zb::value_error("day must be a C-contiguous (minutes, stocks, fields) array with >= 34 fields"));
        return false;
    }
    // After the copy, field c of stock s at minute t sits at (t * S + s) * F + c. With S = 100
    // stocks and F = 34 fields, minute 2, stock 3, field 5 is element 203 * 34 + 5 = 6907.
    buf.assign(x.data(), x.data() + x.size());
    return true;
}

}  // namespace

ZB_FUNCTION(theme_day_features, 5,
            "Daily stock features of one day: a list of the 20 daily vectors, the summary matrix and the 12 "
            "segment matrices, in record order.",
            "day", "start", "end", "n_segments", "summary_dim") {
    ArrayRef<double, -1> x;
    uint64_t a = 0, b = 0, g = 1, d = 3;
    if (!call.arg<kind::F64ArrN>(0, x) || !call.arg<kind::U64>(1, a) || !call.arg<kind::U64>(2, b) ||
        !call.arg<kind::U64>(3, g) || !call.arg<kind::U64>(4, d))
        return nullptr;
    std::vector<double> buf;
    if (!load_day(x, buf)) return nullptr;
    const auto T = static_cast<std::size_t>(x.shape(0)), S = static_cast<std::size_t>(x.shape(1));
    // Keeps the window inside the day: start <= end <= T, with 1 to 64 segments. An end equal to T
    // is allowed, and 0 to T is the whole-day window that theme_day_cluster uses. All violations
    // share one message.
    if (g < 1 || g > 64 || a > b || b > T) return raise(zb::value_error("bad window"));
    auto r = zb::themex::extract_stock_day_features(buf.data(), T, S, static_cast<std::size_t>(x.shape(2)), a, b, g, d);
    std::vector<PyObject*> out;
    // The position in the returned list is the only thing that identifies a vector, so this order
    // is part of the entry's contract. Each vector is moved out of r and must not be read from it
    // later.
    for (auto* v : {&r.ret, &r.intraday_vol, &r.amount, &r.log_amt, &r.buy_ratio, &r.net_flow, &r.log_avg_trade_amt,
                    &r.range, &r.close_location, &r.imbalance_12_13, &r.depth_imbalance, &r.imbalance_16_17,
                    &r.imbalance_18_19, &r.diff_20_21, &r.shift_22_27, &r.imbalance_28_29, &r.pressure_28_33,
                    &r.flow_efficiency, &r.top_amount_share, &r.book_pressure})
        out.push_back(array(std::move(*v)));
    // The width is derived from the data: 150 summary values for 50 stocks give 3 columns. It has
    // to be computed before the summary is moved out below. Dividing by 1 when S is 0 avoids a
    // division by zero.
    zb::Matrix<double> sm(S, r.summary.size() / (S ? S : 1));
    // With no stocks the width cannot be derived from the data, so it is taken from summary_dim: 3
    // and 7 stand for themselves, any other value gives 17. With zero rows there are no cells, so
    // changing cols alone is enough.
    if (S == 0) sm.cols = (d == 3 || d == 7) ? d : 17;
    sm.data = std::move(r.summary);
    out.push_back(array(std::move(sm)));
    // Each of these holds one value per stock and segment and becomes an S x g matrix. Their order
    // follows the 20 vectors and the summary, so the first one is item 21 of the list, counted
    // from 0.
    for (auto* v : {&r.seg_ret, &r.seg_cum_ret, &r.seg_vol, &r.seg_amt_share, &r.seg_net_flow, &r.seg_buy_ratio,
                    &r.seg_log_avg_trade_amt, &r.seg_imbalance_12_13, &r.seg_depth_imbalance, &r.seg_imbalance_16_17,
                    &r.seg_imbalance_28_29, &r.seg_diff_20_21}) {
        zb::Matrix<double> m(S, g);
        m.data = std::move(*v);
        out.push_back(array(std::move(m)));
    }
    return steal_list(std::move(out));
}

ZB_FUNCTION(theme_day_cluster, 4,
            "Daily themes of one day's whole-day record (8 segments): [labels, theme_ret_mean, theme_dispersion, "
            "theme_skewness, theme_leader_gap, theme_breadth, theme_amt_share, ret_rank, n_clusters].",
            "day", "summary_dim", "k", "ret_override") {
    ArrayRef<double, -1> x;
    ArrayRef<double, 1> ov;
    uint64_t d = 3, k = 0;
    if (!call.arg<kind::F64ArrN>(0, x) || !call.arg<kind::U64>(1, d) || !call.arg<kind::U64>(2, k) ||
        !call.arg<kind::F64Arr1>(3, ov))
        return nullptr;
    std::vector<double> buf;
    if (!load_day(x, buf)) return nullptr;
    const auto T = static_cast<std::size_t>(x.shape(0)), S = static_cast<std::size_t>(x.shape(1));
    // The window and segment count are fixed here, 0 to T with 8 segments, so the range checks of
    // theme_day_features are not needed.
    auto r = zb::themex::extract_stock_day_features(buf.data(), T, S, static_cast<std::size_t>(x.shape(2)), 0, T, 8, d);
    // Optional replacement of the per-stock returns used by the statistics (not by the clustering).
    if (static_cast<std::size_t>(ov.shape(0)) == S)
        for (std::size_t s = 0; s < S; ++s) r.ret[s] = ov.view1()[static_cast<std::ptrdiff_t>(s)];
    // Must follow the override, since the statistics read r.ret. An override whose length is not
    // S, such as an empty array, is ignored and the computed returns stay in use.
    auto c = zb::themex::cluster_day_themes(r, k);
    return steal_list({array(std::move(c.labels)), array(std::move(c.theme_ret_mean)), array(std::move(c.theme_dispersion)),
                       array(std::move(c.theme_skewness)), array(std::move(c.theme_leader_gap)),
                       array(std::move(c.theme_breadth)), array(std::move(c.theme_amt_share)),
                       array(std::move(c.ret_rank)), PyLong_FromUnsignedLongLong(c.n_clusters)});
}

ZB_FUNCTION(theme_soft_membership, 1, "Soft membership of one row of centre distances: (probs, nearest, top, second).",
            "distances") {
    ArrayRef<double, 1> x;
    if (!call.arg<kind::F64Arr1>(0, x)) return nullptr;
    // The kernel takes a bare pointer and a length, so the distances are first copied through the
    // view into one contiguous vector.
    std::vector<double> d(static_cast<std::size_t>(x.shape(0)));
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = x.view1()[static_cast<std::ptrdiff_t>(i)];
    auto m = zb::themex::soft_membership(d.data(), d.size());
    // nearest_dists and top_probs are copied into vectors for the conversion, whereas probs can be
    // moved. steal_list releases everything if one conversion fails.
    return steal_list({array(std::move(m.probs)), array(std::vector<double>(m.nearest_dists.begin(), m.nearest_dists.end())),
                       array(std::vector<double>(m.top_probs.begin(), m.top_probs.end())),
                       PyLong_FromUnsignedLongLong(m.second_index)});
}
