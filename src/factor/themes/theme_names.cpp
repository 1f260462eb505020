// Python entries for the batch theme factor names and the cluster cache.
#include <cstring>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "factor/themes/theme_args.hpp"
#include "factor/themes/theme_cluster_cache.hpp"
#include "factor/themes/theme_names.hpp"

using namespace zb::py;

namespace {

// One piece of a name: an ASCII text of ours or a str of the caller's.
struct Piece {
    const void* data;
    Py_ssize_t len;
    int kind;  // PyUnicode_1BYTE_KIND, _2BYTE_ or _4BYTE_
};

Piece ascii_piece(const std::string& s) { return {s.data(), static_cast<Py_ssize_t>(s.size()), PyUnicode_1BYTE_KIND}; }
Piece str_piece(PyObject* s) { return {PyUnicode_DATA(s), PyUnicode_GET_LENGTH(s), PyUnicode_KIND(s)}; }

// Copies `p` to `dst`, widened to CharT; returns the end.
template <class CharT>
CharT* put(CharT* dst, const Piece& p) {
    if (static_cast<int>(sizeof(CharT)) == p.kind) {
        std::memcpy(dst, p.data, static_cast<std::size_t>(p.len) * sizeof(CharT));
        return dst + p.len;
    }
    switch (p.kind) {
        case PyUnicode_1BYTE_KIND: {
            const auto* s = static_cast<const Py_UCS1*>(p.data);
            for (Py_ssize_t i = 0; i < p.len; ++i) *dst++ = s[i];
            break;
        }
        case PyUnicode_2BYTE_KIND: {
            const auto* s = static_cast<const Py_UCS2*>(p.data);
            for (Py_ssize_t i = 0; i < p.len; ++i) *dst++ = static_cast<CharT>(s[i]);
            break;
        }
        default: {
            const auto* s = static_cast<const Py_UCS4*>(p.data);
            for (Py_ssize_t i = 0; i < p.len; ++i) *dst++ = static_cast<CharT>(s[i]);
        }
    }
    return dst;
}

// The caller's texts back as str objects (they arrived as UTF-8 of str, so they decode as given).
bool decode_all(const std::vector<std::string>& texts, std::vector<Ref>& out) {
    out.reserve(texts.size());
    for (const auto& t : texts) {
        out.emplace_back(PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "strict"));
        if (!out.back()) return false;
    }
    return true;
}

// Names checked between two looks for a pending Ctrl-C.
constexpr std::size_t kNamesPerSignalCheck = 1 << 14;

// One combination's block: each factor name, one str created at its exact length in the width
// of the suffix, put in the list's next slot. False with an exception set (a failed allocation);
// the fillers below return the same for the KeyboardInterrupt of a Ctrl-C.
template <class CharT>
bool fill_block(PyObject* list, Py_ssize_t& at, const std::vector<CharT>& suffix, Py_UCS4 maxchar,
                const std::vector<std::string>& prefixes) {
    if (at + static_cast<Py_ssize_t>(prefixes.size()) > PyList_GET_SIZE(list)) {
        PyErr_SetString(PyExc_SystemError, "zembra internal error: theme name count");
        return false;
    }
    for (const auto& p : prefixes) {
        const Py_ssize_t n = static_cast<Py_ssize_t>(p.size() + suffix.size());
        PyObject* s = PyUnicode_New(n, maxchar);
        if (!s) return false;
        auto* d = static_cast<CharT*>(PyUnicode_DATA(s));
        d = put(d, ascii_piece(p));
        std::memcpy(d, suffix.data(), suffix.size() * sizeof(CharT));
        PyList_SET_ITEM(list, at++, s);
    }
    return true;
}

// The blocks of one (segment, k, align, metric): every threshold and lookback in grid order, each
// suffix written once in CharT and shared by its block's names.
template <class CharT>
bool fill_combos(PyObject* list, Py_ssize_t& at, std::size_t& since_check, const Piece (&head)[6],
                 const Piece& seg, Py_UCS4 maxchar, const std::vector<std::string>& t_texts,
                 const std::vector<std::string>& lb_texts, const std::vector<std::string>& prefixes,
                 std::vector<CharT>& suffix) {
    static const std::string kSep = "_", kLb = "_lb", kSeg = "__";
    std::size_t head_len = 0;
    for (const auto& p : head) head_len += static_cast<std::size_t>(p.len);
    suffix.resize(head_len);
    CharT* d = suffix.data();
    for (const auto& p : head) d = put(d, p);
    for (const auto& t : t_texts)
        for (const auto& lb : lb_texts) {
            const Piece tail[] = {ascii_piece(kSep), ascii_piece(t), ascii_piece(kLb), ascii_piece(lb),
                                  ascii_piece(kSeg), seg};
            std::size_t len = head_len;
            for (const auto& p : tail) len += static_cast<std::size_t>(p.len);
            suffix.resize(len);
            d = suffix.data() + head_len;
            for (const auto& p : tail) d = put(d, p);
            if (!fill_block(list, at, suffix, maxchar, prefixes)) return false;
            since_check += prefixes.size();
            if (since_check >= kNamesPerSignalCheck) {
                since_check = 0;
                if (signal_raised()) return false;
            }
        }
    return true;
}

// The segmented name list with 8 micro columns, built straight into one pre-sized list of
// `count` str (the grid's order: segment, k, align, metric, threshold, lookback, factor name).
PyObject* segment_names_list(const std::vector<std::string>& segments, const zb::theme::ThemeParamLists& l,
                             std::size_t count) {
    const std::vector<std::string> prefixes = zb::theme::theme_block_names("", 8);
    std::vector<std::string> k_texts, t_texts, lb_texts;
    for (uint64_t k : l.k_values) k_texts.push_back(std::to_string(k));
    for (double t : l.distance_thresholds) t_texts.push_back(zb::theme::threshold_text(t));
    for (uint64_t lb : l.lookback_values) lb_texts.push_back(std::to_string(lb));
    std::vector<Ref> segs, aligns, metrics;
    if (!decode_all(segments, segs) || !decode_all(l.align_methods, aligns) || !decode_all(l.distance_metrics, metrics))
        return nullptr;

    Ref list(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!list) return nullptr;
    Py_ssize_t at = 0;
    std::size_t since_check = 0;
    std::vector<Py_UCS1> s1;
    std::vector<Py_UCS2> s2;
    std::vector<Py_UCS4> s4;
    static const std::string kK = "__k", kSep = "_";
    for (const auto& seg : segs)
        for (const auto& k : k_texts)
            for (const auto& a : aligns)
                for (const auto& m : metrics) {
                    // A name holds ASCII of ours and these three texts: it is stored in the widest
                    // width among them.
                    Py_UCS4 maxchar = 127;
                    for (PyObject* s : {seg.get(), a.get(), m.get()})
                        maxchar = std::max(maxchar, PyUnicode_MAX_CHAR_VALUE(s));
                    const Piece head[6] = {ascii_piece(kK), ascii_piece(k),   ascii_piece(kSep),
                                           str_piece(a.get()), ascii_piece(kSep), str_piece(m.get())};
                    const Piece g = str_piece(seg.get());
                    const bool ok =
                        maxchar <= 255     ? fill_combos(list.get(), at, since_check, head, g, maxchar, t_texts,
                                                         lb_texts, prefixes, s1)
                        : maxchar <= 65535 ? fill_combos(list.get(), at, since_check, head, g, maxchar, t_texts,
                                                         lb_texts, prefixes, s2)
                                           : fill_combos(list.get(), at, since_check, head, g, maxchar, t_texts,
                                                         lb_texts, prefixes, s4);
                    if (!ok) return nullptr;  // the list drops the names made so far
                }
    if (static_cast<std::size_t>(at) != count) {
        PyErr_SetString(PyExc_SystemError, "zembra internal error: theme name count");
        return nullptr;
    }
    return list.release();
}

}  // namespace

ZB_FUNCTION(get_theme_cluster_factor_names, 6, "获取主题聚类因子的列名（不计算因子，仅生成列名）\n"
            "\n"
            "列名与 theme_cluster_factors_from_minute 的结果列一一对应：按时段、参数组合（k、对齐方法、距离、阈值、回溯天数的\n"
            "笛卡尔积）、32 个因子的顺序，格式为 {factor_name}__k{k}_{align}_{dist}_{thresh}_lb{lookback}__{segment}（阈值为负时写 None）。\n"
            "\n"
            "参数:\n"
            "  segments: str 序列，时段名称\n"
            "  k_values: int 序列，聚类数\n"
            "  align_methods: str 序列，对齐方法\n"
            "  distance_metrics: str 序列，距离度量\n"
            "  distance_thresholds: float 序列，距离阈值（负数表示不设阈值）\n"
            "  lookback_values: int 序列，回溯天数\n"
            "\n"
            "返回:\n"
            "  list[str]，长度为 时段数 × 参数组合数 × 32\n"
            "\n"
            "错误:\n"
            "  MemoryError \"get_theme_cluster_factor_names(): not enough memory for the requested size (<个数> names = <s> segments x <k> k_values x … per combination, <字节数>)\"：列名总数所需内存无法满足，在生成任何列名之前拒绝\n"
            "  TypeError：参数不是序列（str 亦然），segments、align_methods、distance_metrics 的元素不是 str，k_values、lookback_values 的元素不是整数，distance_thresholds 的元素不是实数（None 亦然）；OverflowError：k_values 或 lookback_values 的元素为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> names = get_theme_cluster_factor_names([\"am\"], [4], [\"hungarian\"], [\"euclidean\"], [-1.0], [2])\n"
            "  >>> len(names), names[0]\n"
            "  (32, 'theme_return_mean__k4_hungarian_euclidean_None_lb2__am')", "segments",
            "k_values", "align_methods", "distance_metrics", "distance_thresholds", "lookback_values") {
    std::vector<std::string> segments;
    zb::theme::ThemeParamLists lists;
    if (!call.arg<kind::List<kind::Str>>(0, segments) || !zb::theme::param_lists_arg(call, 1, lists)) return nullptr;
    // The size of the whole list first: a grid that could never be held is refused before any name.
    const zb::theme::GridBudget budget = zb::theme::grid_budget(call);
    const auto size = zb::theme::name_list_size(&segments, lists, 8, budget.costs);
    if (auto fits = zb::theme::check_grid_fits(budget, size, lists, segments.size(), 8); !fits) return raise(fits.error());
    return segment_names_list(segments, lists, *size.count);
}

ZB_FUNCTION_NOARGS(clear_theme_cluster_cache, "清除聚类缓存\n"
            "\n"
            "清空进程级的按日聚类记录缓存（受互斥锁保护）。批量主题聚类函数的聚类只保存在每次调用自己的表中、不写入该缓存，\n"
            "所以调用它不改变任何结果。\n"
            "\n"
            "返回:\n"
            "  None\n"
            "\n"
            "错误:\n"
            "  不报错：没有参数\n"
            "\n"
            "示例:\n"
            "  >>> clear_theme_cluster_cache() is None\n"
            "  True") {
    zb::theme::ThemeClusterCache::instance().clear();
    Py_RETURN_NONE;
}
