// Python entries of the personalized peer meeting features.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "tick/personalized_peers/feature_names.hpp"
#include "tick/personalized_peers/meeting.hpp"
#include "tick/personalized_peers/peer_selection.hpp"

using namespace zb::py;

ZB_FUNCTION_NOARGS(personalized_meeting_feature_names,
                   "个性化同伴特征的列名：返回 personalized_meeting_features 结果中标量特征与向量特征的名称，不做任何计算。\n"
            "\n"
            "返回:\n"
            "  tuple (scalar_names, vector_names)：120 个标量特征名的 list 与 80 个向量特征名的 list（base、sensitive、smooth、crowded\n"
            "  四组参数各 30 个标量、20 个向量），与 personalized_meeting_features 返回的名称相同\n"
            "\n"
            "示例:\n"
            "  >>> scalar_names, vector_names = personalized_meeting_feature_names()\n"
            "  >>> len(scalar_names), len(vector_names), scalar_names[0], vector_names[0]\n"
            "  (120, 80, 'base_cwalk_peer_stability', 'base_cwalk_peer_strength_vector')") {
    return tuple_steal({list(zb::peers::scalar_feature_names()), list(zb::peers::vector_feature_names())});
}

ZB_FUNCTION(personalized_meeting_features, 2,
            "personalized_meeting_features(date, symbol, universe_size=..., selection_method=...)\n--\n\n"
            "数据根目录取自环境变量 ZEMBRA_MEETING_DATA_ROOT（供测试使用），未设置或为空时为 /ssd_data/stock。",
            "date", "symbol", "universe_size", "selection_method") {
    int32_t date = 0;
    std::string symbol;
    uint64_t universe_size = 100;
    std::string method = "code";
    if (!call.arg<kind::I32>(0, date) || !call.arg<kind::Str>(1, symbol) ||
        !call.opt<kind::U64>(2, universe_size, NoneIs::Value) || !call.opt<kind::Str>(3, method, NoneIs::Value))
        return nullptr;
    struct Features {
        std::vector<double> scalars;
        std::vector<std::vector<double>> vectors;
    };
    // Selection, loading and the meetings run off the calling thread.
    auto done = run_interruptible([&]() -> zb::Result<Features> {
        auto peers = zb::peers::select_peer_universe(date, symbol, universe_size, method);
        if (!peers.ok()) return peers.error();
        auto stocks = zb::peers::load_stock_minute_data(peers.value(), date);
        if (!stocks.ok()) return stocks.error();
        const zb::peers::MeetingContext ctx = zb::peers::build_meeting_context(stocks.value(), symbol);
        const auto stop = zb::common::current_stop_token();
        Features r;
        r.scalars.reserve(120);
        r.vectors.reserve(80);
        for (const auto& p : zb::peers::kPersonalities) {
            if (stop.stop_requested()) return zb::common::stopped();
            auto f = zb::peers::compute_personality_features(ctx, p);
            r.scalars.insert(r.scalars.end(), f.scalars.begin(), f.scalars.end());
            for (auto& v : f.vectors) r.vectors.push_back(std::move(v));
        }
        return r;
    });
    if (!done) return nullptr;
    if (!*done) return raise(done->error());
    const std::vector<double>& scalars = done->value().scalars;
    const std::vector<std::vector<double>>& vectors = done->value().vectors;
    PyObject* vec_list = PyList_New(static_cast<Py_ssize_t>(vectors.size()));
    if (!vec_list) return nullptr;
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        PyObject* item = list(vectors[i]);
        if (!item) {
            Py_DECREF(vec_list);
            return nullptr;
        }
        PyList_SET_ITEM(vec_list, static_cast<Py_ssize_t>(i), item);
    }
    return tuple_steal({list(scalars), list(zb::peers::scalar_feature_names()), vec_list,
                        list(zb::peers::vector_feature_names())});
}
