// Python entries of the word measures and the string proximity functions.
#include <string>
#include <vector>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "core/memory_limit.hpp"
#include "text/string_proximity.hpp"
#include "text/word_measures.hpp"

using namespace zb::py;

namespace {

// The rows as lists of ints, built here with the lock held; the signal handlers run before each
// row, so that a Ctrl-C ends a large result with KeyboardInterrupt (the rows built are released).
PyObject* count_rows(const std::vector<std::vector<uint64_t>>& rows) {
    // PyList_New makes a list of null slots, to be filled by index below. The Ref owns it, so each
    // early return frees the list together with the rows already stored in it.
    Ref out(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    if (!out) return nullptr;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (signal_raised()) return nullptr;
        PyObject* row = list(rows[i]);
        if (!row) return nullptr;
        // PyList_SET_ITEM steals the reference to row, so row must not be released afterwards. It
        // also skips releasing an old item, which is right only because each slot is filled once.
        PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), row);
    }
    return out.release();
}

}  // namespace

// The number after the name counts the required arguments. The names after the docstring may be
// more, as with the optional tolerance further down, and their order gives the indexes used by
// call.arg and call.opt.
ZB_FUNCTION(vectorize_sentences, 2,
            "将两个句子转换为词频向量。\n\n"
            "句子先转为小写并删除句点“.”，再按 Unicode 空白字符切分成词；其余标点仍属于词的一部分。\n"
            "两个向量按两句的共同词表排列，词的位置顺序不固定，但两个向量共用同一顺序。\n\n"
            "参数:\n  sentence1: 第一个句子 (str)\n  sentence2: 第二个句子 (str)\n\n"
            "返回:\n  (list[int], list[int]): 两个等长的词频向量\n\n"
            "错误:\n"
            "  TypeError：sentence1 或 sentence2 不是 str；UnicodeEncodeError：字符串含无法编码为 UTF-8 的代理字符\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> vectorize_sentences('The cat.', 'the CAT')\n  ([1, 1], [1, 1])",
            "sentence1", "sentence2") {
    std::string a, b;
    if (!call.arg<kind::Str>(0, a) || !call.arg<kind::Str>(1, b)) return nullptr;
    std::vector<std::string> both;  // the two texts moved in, not copied: they may be GBs
    both.reserve(2);
    both.push_back(std::move(a));
    both.push_back(std::move(b));
    auto rows = run_interruptible([&] { return zb::text::vectorize(both); });
    // A stopped vectorize may return no rows at all, so this test has to come before rows 0 and 1
    // are indexed.
    if (!rows) return nullptr;
    // Both rows were filled by walking the same unmodified vocabulary, so position n means the
    // same word in each.
    return tuple_steal({list((*rows)[0]), list((*rows)[1])});
}

// The result is dense: every row has one entry per distinct word of the whole batch. 1,000
// sentences over 50,000 distinct words give 50 million counts, held first as uint64_t and then
// again as Python ints.
ZB_FUNCTION(vectorize_sentences_list, 1,
            "将多个句子转换为词频向量列表。\n\n"
            "规则同 vectorize_sentences：所有句子共用一个词表，每个句子一行，词的位置顺序不固定。\n\n"
            "参数:\n  sentences: 句子列表 (list[str])\n\n"
            "返回:\n  list[list[int]]: 每个句子一个等长的词频向量\n\n"
            "错误:\n"
            "  TypeError：sentences 不是序列（str 亦然）或有元素不是 str；UnicodeEncodeError：句子含无法编码为 UTF-8 的代理字符\n"
            "  MemoryError \"vectorize_sentences_list(): not enough memory for the requested size (std::bad_alloc)\"：内存不足时\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> vectorize_sentences_list(['a a b', 'b'])\n  [[2, 1], [0, 1]]",
            "sentences") {
    std::vector<std::string> sentences;
    if (!call.arg<kind::List<kind::Str>>(0, sentences)) return nullptr;
    auto rows = run_interruptible([&] { return zb::text::vectorize(sentences); });
    if (!rows) return nullptr;
    // The conversion creates Python objects and so happens after run_interruptible has returned;
    // count_rows checks for signals itself for that reason.
    return count_rows(*rows);
}

// Characters that are filtered out leave no gap, so "a,b" becomes the single word "ab". In the
// docstring's example the sets share "the" and "brown": 2 / (4 + 4 - 2) = 0.333.
ZB_FUNCTION(jaccard_similarity, 2,
            "计算两个句子之间的Jaccard相似度。\n\n"
            "句子转为小写，只保留字母、数字和空白字符后按空白切分成词集合；返回交集大小除以并集大小，"
            "两句都没有词时为 0.0。\n\n"
            "参数:\n  str1: 第一个句子 (str)\n  str2: 第二个句子 (str)\n\n"
            "返回:\n  float: [0, 1] 之间的相似度\n\n"
            "错误:\n"
            "  TypeError：str1 或 str2 不是 str；UnicodeEncodeError：字符串含无法编码为 UTF-8 的代理字符\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> jaccard_similarity('the quick brown fox', 'the lazy brown dog')\n  0.3333333333333333",
            "str1", "str2") {
    std::string a, b;
    if (!call.arg<kind::Str>(0, a) || !call.arg<kind::Str>(1, b)) return nullptr;
    auto r = run_interruptible([&] { return zb::text::jaccard_similarity(a, b); });
    if (!r) return nullptr;
    return to_py(*r);
}

// Replacing a word costs 2, one removal and one addition. For "a b c" and "b d" the sets share one
// word, giving (3 - 1) + (2 - 1) = 3.
ZB_FUNCTION(min_word_edit_distance, 2,
            "计算将一个句子转换为另一个句子所需的最少单词操作次数（添加/删除）。\n\n"
            "词集合的取法同 jaccard_similarity；结果是两个词集合对称差的大小，词序和重复不计。\n\n"
            "参数:\n  str1: 第一个句子 (str)\n  str2: 第二个句子 (str)\n\n"
            "返回:\n  int: 需要添加或删除的单词数\n\n"
            "错误:\n"
            "  TypeError：str1 或 str2 不是 str；UnicodeEncodeError：字符串含无法编码为 UTF-8 的代理字符\n"
            "  MemoryError \"min_word_edit_distance(): not enough memory for the requested size (std::bad_alloc)\"：内存不足时\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> min_word_edit_distance('a a b', 'b a')\n  0",
            "str1", "str2") {
    std::string a, b;
    if (!call.arg<kind::Str>(0, a) || !call.arg<kind::Str>(1, b)) return nullptr;
    const auto r = run_interruptible([&] { return zb::text::min_word_edit_distance(a, b); });
    if (!r) return nullptr;
    return to_py(*r);
}

// A string literal without a trailing comma, so that it merges with the literals around it into
// one docstring argument.
#define ZB_PROXIMITY_OPS                                                                                      \
    "操作: 交换前四个字节中任意两个位置的字节（计 1 次）；把词中两个数字字符全部互换（计 1 次）。\n"         \
    "最多搜索 6 次操作，超过则为 NaN。不足四个字节的词只交换它已有的位置。\n\n"

// A digit exchange acts on the whole word at once: "1221" to "2112" costs 1, where byte swaps
// alone would need 2. Digits that are not already in the word cannot be introduced, so "a1" to
// "a2" is NaN.
ZB_FUNCTION(check_string_proximity, 2,
            "计算两个字符串的接近度（最少操作次数）\n\n" ZB_PROXIMITY_OPS
            "参数:\n  word1: 起始字符串 (str)\n  word2: 目标字符串 (str)\n\n"
            "返回:\n  float: 最少操作次数；长度或字符计数不同、或 6 次内无法到达时为 NaN\n\n"
            "错误:\n"
            "  TypeError：word1 或 word2 不是 str；UnicodeEncodeError：字符串含无法编码为 UTF-8 的代理字符\n"
            "  除参数转换外不报错\n"
            "\n"
            "示例:\n  >>> check_string_proximity('abcd', 'abdc')\n  1.0",
            "word1", "word2") {
    std::string a, b;
    if (!call.arg<kind::Str>(0, a) || !call.arg<kind::Str>(1, b)) return nullptr;
    // Called directly rather than through run_interruptible, so there is no empty result to test
    // for here.
    return to_py(zb::text::plain_proximity(a, b));
}

// Every ordered pair off the diagonal is computed separately, repeated words included: 1,000 words
// make 999,000 calls of plain_proximity.
ZB_FUNCTION(check_string_proximity_matrix, 1,
            "计算字符串数组中所有字符串对之间的接近度矩阵\n\n" ZB_PROXIMITY_OPS
            "参数:\n  words: 字符串列表 (list[str])\n\n"
            "返回:\n  numpy.ndarray: (k, k) float64 矩阵，[i, j] 为 words[i] 到 words[j] 的接近度，对角线为 0\n\n"
            "错误:\n"
            "  MemoryError \"所需内存过大，无法分配 k x k 的矩阵：需要 <大小>，当前可用内存仅 <大小>\"：结果超过当前可用内存（在计算之前检查）；\"所需内存过大，无法分配 k x k 的结果\"：结果无法寻址\n"
            "  TypeError：words 不是序列（str 亦然）或有元素不是 str；UnicodeEncodeError：字符串含无法编码为 UTF-8 的代理字符\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> check_string_proximity_matrix(['abcd', 'abdc'])\n  array([[0., 1.],\n         [1., 0.]])",
            "words") {
    std::vector<std::string> words;
    if (!call.arg<kind::List<kind::Str>>(0, words)) return nullptr;
    // Only the error matters here. The matrix takes k * k * 8 bytes, so 10,000 words need 800 MB,
    // and a refusal must come before any search starts.
    if (auto cells = zb::common::fillable_square_f64(words.size()); !cells) return raise(cells.error());
    auto r = run_interruptible([&] { return zb::text::proximity_matrix(words); });
    // A stopped matrix keeps 0.0 in the rows it never reached, which would read as identical
    // words, so it must not be returned.
    if (!r) return nullptr;
    return array(std::move(*r));
}

// A non-zero tolerance replaces the search with a count of differing positions. "abcd" and "badc"
// differ in 4 places: tolerance 4 gives 0, while tolerance 1 gives ceil(4 / 2) = 2.
ZB_FUNCTION(check_string_proximity_with_tolerance, 2,
            "计算两个字符串的接近度（最少操作次数），支持宽限参数\n\n" ZB_PROXIMITY_OPS
            "宽限: 字符计数差异需替换的字符数超过 tolerance 时为 NaN；tolerance 为 0 时同 check_string_proximity；"
            "否则不一致的位置数 M 不超过 tolerance 时为 0，超过时为 ceil(M / 2)。\n\n"
            "参数:\n  word1: 第一个字符串 (str)\n  word2: 第二个字符串 (str)\n  tolerance: 宽限数（非负整数），默认 0\n\n"
            "返回:\n  float: 接近度或 NaN\n\n"
            "错误:\n"
            "  TypeError：word1 或 word2 不是 str，tolerance 不是整数（None 亦然）；OverflowError：tolerance 为负；UnicodeEncodeError：字符串含无法编码为 UTF-8 的代理字符\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> check_string_proximity_with_tolerance('abc', 'abd', 1)\n  0.0",
            "word1", "word2", "tolerance") {
    std::string a, b;
    // Zero is the default for an omitted argument, and it selects the breadth-first search.
    uint64_t tolerance = 0;
    // NoneIs::Value makes an explicit None go through the integer conversion and fail there,
    // instead of counting as omitted.
    if (!call.arg<kind::Str>(0, a) || !call.arg<kind::Str>(1, b) ||
        !call.opt<kind::U64>(2, tolerance, NoneIs::Value))
        return nullptr;
    const auto r = run_interruptible([&] { return zb::text::proximity_with_tolerance(a, b, tolerance); });
    if (!r) return nullptr;
    return to_py(*r);
}

// Only pairs above the diagonal are computed, then mirrored. That holds for tolerance 0 too, since
// a swap or a digit exchange undoes itself. For "abc", "abd", "abc", pair (0, 1) is computed, (0,
// 2) copies the zero diagonal and (1, 2) copies cell (1, 0).
ZB_FUNCTION(check_string_proximity_matrix_with_tolerance, 1,
            "计算字符串数组中所有字符串对之间的接近度矩阵，支持宽限参数\n\n" ZB_PROXIMITY_OPS
            "宽限规则同 check_string_proximity_with_tolerance；每对不同的字符串值只计算一次，矩阵对称。\n\n"
            "参数:\n  words: 字符串列表 (list[str])\n  tolerance: 宽限数（非负整数），默认 0\n\n"
            "返回:\n  numpy.ndarray: (k, k) float64 对称矩阵，对角线为 0\n\n"
            "错误:\n"
            "  MemoryError \"所需内存过大，无法分配 k x k 的矩阵：需要 <大小>，当前可用内存仅 <大小>\"：结果超过当前可用内存（在计算之前检查）；\"所需内存过大，无法分配 k x k 的结果\"：结果无法寻址\n"
            "  TypeError：words 不是序列（str 亦然）或有元素不是 str，tolerance 不是整数（None 亦然）；OverflowError：tolerance 为负；UnicodeEncodeError：字符串含无法编码为 UTF-8 的代理字符\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> check_string_proximity_matrix_with_tolerance(['abc', 'abd'], 1)\n  array([[0., 0.],\n         [0., 0.]])",
            "words", "tolerance") {
    std::vector<std::string> words;
    uint64_t tolerance = 0;
    if (!call.arg<kind::List<kind::Str>>(0, words) || !call.opt<kind::U64>(1, tolerance, NoneIs::Value))
        return nullptr;
    // The matrix is always k by k, however many words repeat, so the check uses the full word
    // count.
    if (auto cells = zb::common::fillable_square_f64(words.size()); !cells) return raise(cells.error());
    auto r = run_interruptible([&] { return zb::text::proximity_matrix_with_tolerance(words, tolerance); });
    // As in the plain matrix, cells not reached before a stop still hold 0.0 and have to be
    // dropped.
    if (!r) return nullptr;
    return array(std::move(*r));
}
