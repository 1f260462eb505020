// Python entries of the personalized peer meeting features.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "tick/personalized_peers/feature_names.hpp"
#include "tick/personalized_peers/meeting.hpp"
#include "tick/personalized_peers/peer_selection.hpp"

using namespace zb::py;

// Serves two Python entries: one returns the fixed column names, the other computes the feature
// values that go with them. Both take the names from the same two functions, so names and values
// line up by position only as long as the values are appended in that same order. The computing
// entry selects peers, loads their minute bars, builds one context for the anchor and runs every
// personality over it. All of that ends in plain C++ vectors; Python lists are made only after the
// watched part has returned.
ZB_FUNCTION_NOARGS(personalized_meeting_feature_names,
                   "个性化同伴特征的列名：返回 personalized_meeting_features 结果中标量特征与向量特征的名称，不做任何计算。\n"
            "\n"
            "返回:\n"
            "  tuple (scalar_names, vector_names)：120 个标量特征名的 list 与 80 个向量特征名的 list（base、sensitive、smooth、crowded\n"
            "  四组参数各 30 个标量、20 个向量），与 personalized_meeting_features 返回的名称相同\n"
            "\n"
            "错误:\n"
            "  不报错：没有参数，总是返回同一组列名\n"
            "\n"
            "示例:\n"
            "  >>> scalar_names, vector_names = personalized_meeting_feature_names()\n"
            "  >>> len(scalar_names), len(vector_names), scalar_names[0], vector_names[0]\n"
            "  (120, 80, 'base_cwalk_peer_stability', 'base_cwalk_peer_strength_vector')") {
    return tuple_steal({list(zb::peers::scalar_feature_names()), list(zb::peers::vector_feature_names())});
}

// The 2 is the number of required arguments: date and symbol are read with arg, the other two with
// opt.
ZB_FUNCTION(personalized_meeting_features, 2,
            "个性化同伴相遇特征：对一只股票（锚点）在一个交易日，从同分组股票中选出同伴，读取各自的逐笔成交与盘口文件，"
            "在 239 个分钟格点上按四种性格（base、sensitive、smooth、crowded）计算锚点与同伴相遇的特征，"
            "每种性格 30 个标量、20 个向量。整个调用在调用线程上运行，持有解释器锁。\n"
            "数据根目录取自环境变量 ZEMBRA_MEETING_DATA_ROOT（供测试使用），未设置或为空时为 /ssd_data/stock；"
            "文件为 根目录/日期/transaction/代码_日期_transaction.csv 与 根目录/日期/market_data/代码_日期_market_data.csv。\n\n"
            "参数:\n  date: int，交易日 yyyymmdd（32 位有符号整数）\n  symbol: str，锚点股票代码\n"
            "  universe_size: 正 int，同伴池大小（含锚点），默认 100\n"
            "  selection_method: str，同伴选取方法，默认 \"code\"（按代码顺序取锚点的邻居），也可为相似度准则之一\n\n"
            "返回:\n  tuple (scalars, scalar_names, vectors, vector_names):\n"
            "    scalars: 120 个 float 的 list；第 p × 30 + s 个属于性格 p 的第 s 个基础标量\n"
            "    scalar_names: 120 个 str，顺序同 scalars（与 personalized_meeting_feature_names() 相同）\n"
            "    vectors: 80 个 list，每个 239 个 float（每个分钟格点一个值）\n"
            "    vector_names: 80 个 str，顺序同 vectors\n\n"
            "错误:\n  ValueError \"universe_size 必须大于0\"；\"不支持的selection_method: \" 加方法名\n"
            "  ValueError \"未找到与锚点同分组的股票: \"、\"未在候选股票中找到锚点股票: \"、\"未找到锚点股票: \" 加代码\n"
            "  RuntimeError \"读取交易目录失败: dir=\" 加目录与 \", err=\" 加系统错误（该日没有数据目录）；读取 CSV、表头或缺列的错误\n"
            "  TypeError: 参数类型不符（universe_size 或 selection_method 传 None 亦然）；OverflowError: universe_size 为负\n  KeyboardInterrupt：计算中按 Ctrl-C 时\n\n"
            "示例（在当前文件夹下写两只股票各一行的文件）:\n"
            "  >>> import os\n"
            "  >>> os.environ[\"ZEMBRA_MEETING_DATA_ROOT\"] = \"meeting\"\n"
            "  >>> for code in (\"000001\", \"000002\"):\n"
            "  ...     for kind, head, row in ((\"transaction\", \"time,price,volume,turnover,flag\", \"093100000,10.0,100,1000,66\"),\n"
            "  ...                             (\"market_data\", \"time,last_prc,bid_vol1,ask_vol1,bid_vol10,ask_vol10\",\n"
            "  ...                              \"093100000,10.0,100,100,100,100\")):\n"
            "  ...         os.makedirs(f\"meeting/20240102/{kind}\", exist_ok=True)\n"
            "  ...         with open(f\"meeting/20240102/{kind}/{code}_20240102_{kind}.csv\", \"w\") as f:\n"
            "  ...             _ = f.write(head + \"\\n\" + row + \"\\n\")\n"
            "  >>> scalars, scalar_names, vectors, vector_names = personalized_meeting_features(20240102, \"000001\")\n"
            "  >>> len(scalars), len(vectors), len(vectors[0])\n"
            "  (120, 80, 239)\n"
            "  >>> scalar_names[0], scalars[0]\n"
            "  ('base_cwalk_peer_stability', 1.0)\n"
            "  >>> del os.environ[\"ZEMBRA_MEETING_DATA_ROOT\"]",
            "date", "symbol", "universe_size", "selection_method") {
    int32_t date = 0;
    std::string symbol;
    // This value and the "code" below are the defaults: an omitted argument leaves the variable
    // untouched.
    uint64_t universe_size = 100;
    std::string method = "code";
    // NoneIs::Value makes an explicit None count as a passed value, so it fails conversion with
    // TypeError instead of selecting the default.
    if (!call.arg<kind::I32>(0, date) || !call.arg<kind::Str>(1, symbol) ||
        !call.opt<kind::U64>(2, universe_size, NoneIs::Value) || !call.opt<kind::Str>(3, method, NoneIs::Value))
        return nullptr;
    // Carries the result out of the watched lambda. It holds no Python objects, so an interrupted
    // or failed run has no references to release.
    struct Features {
        std::vector<double> scalars;
        std::vector<std::vector<double>> vectors;
    };
    // Selection, loading and the meetings run watched for Ctrl-C.
    auto done = run_interruptible([&]() -> zb::Result<Features> {
        auto peers = zb::peers::select_peer_universe(date, symbol, universe_size, method);
        // Each stage hands its own error on, so a failed selection ends the call before any bar is
        // loaded.
        if (!peers.ok()) return peers.error();
        auto stocks = zb::peers::load_stock_minute_data(peers.value(), date);
        if (!stocks.ok()) return stocks.error();
        const zb::peers::MeetingContext ctx = zb::peers::build_meeting_context(stocks.value(), symbol);
        const auto stop = zb::common::current_stop_token();
        Features r;
        // 4 personalities × 30 scalars and 4 × 20 vectors. These are capacities only; the final
        // lengths follow from what each personality delivers.
        r.scalars.reserve(120);
        r.vectors.reserve(80);
        for (const auto& p : zb::peers::kPersonalities) {
            // A stop is noticed here between personalities, so at most the one in progress is
            // finished first.
            if (stop.stop_requested()) return zb::common::stopped();
            auto f = zb::peers::compute_personality_features(ctx, p);
            // Appending in kPersonalities order is what puts scalar s of personality p at p × 30 +
            // s; scalar 5 of personality 2 lands at index 65.
            r.scalars.insert(r.scalars.end(), f.scalars.begin(), f.scalars.end());
            for (auto& v : f.vectors) r.vectors.push_back(std::move(v));
        }
        return r;
    });
    // Two layers: an empty outer value means interrupted, with the Python exception already set;
    // the inner Result carries an ordinary error that still has to be raised.
    if (!done) return nullptr;
    if (!*done) return raise(done->error());
    const std::vector<double>& scalars = done->value().scalars;
    const std::vector<std::vector<double>>& vectors = done->value().vectors;
    PyObject* vec_list = PyList_New(static_cast<Py_ssize_t>(vectors.size()));
    if (!vec_list) return nullptr;
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        PyObject* item = list(vectors[i]);
        if (!item) {
            // Releasing the list also releases the items stored so far; slots not yet filled are
            // null, which the list's destructor accepts.
            Py_DECREF(vec_list);
            return nullptr;
        }
        // The list takes over the reference to item, so it must not be released here.
        PyList_SET_ITEM(vec_list, static_cast<Py_ssize_t>(i), item);
    }
    // tuple_steal takes over vec_list and the three new lists, so none of them is released after
    // this point.
    return tuple_steal({list(scalars), list(zb::peers::scalar_feature_names()), vec_list,
                        list(zb::peers::vector_feature_names())});
}
