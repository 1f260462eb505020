// Test entry for the seven series statistics and the phrase count of a symbol string.
#include "binding/binding.hpp"
#include "tick/order_ids/passive_series_stats.hpp"

using namespace zb::py;

// All seven values come from one call on the whole sequence, and the tuple follows the order mean,
// std, skew, kurtosis, autocorr, trend, lz_complexity.
ZB_FUNCTION(series_stats_probe, 1, "Returns the seven statistics of a float sequence.", "values") {
    std::vector<double> v;
    if (!call.arg<kind::List<kind::Float>>(0, v)) return nullptr;
    const auto s = zb::passive::compute_series_stats(v);
    return tuple_steal({to_py(s.mean), to_py(s.std), to_py(s.skew), to_py(s.kurtosis), to_py(s.autocorr),
                        to_py(s.trend), to_py(s.lz_complexity)});
}

ZB_FUNCTION(lz76_phrases_probe, 1, "Returns the phrase count of a '0'/'1' string.", "symbols") {
    std::string s;
    if (!call.arg<kind::Str>(0, s)) return nullptr;
    std::vector<unsigned char> sym;
    // Every character other than '1' counts as 0, so "10x1" is read as 1, 0, 0, 1 and a stray
    // character raises no error.
    for (char ch : s) sym.push_back(ch == '1' ? 1 : 0);
    return to_py(static_cast<uint64_t>(zb::passive::lz76_phrases(sym)));
}
