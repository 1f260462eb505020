// Python entries of the exact legacy neutralization: the module function, which loads the style
// file on every call, and RedoR4LegacyStyleData, which loads it once and keeps it.
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/binding.hpp"
#include "binding/class_helper.hpp"
#include "binding/interrupt.hpp"
#include "factor/style/style_loader.hpp"
#include "factor/pipeline/legacy_neutralize.hpp"

using namespace zb::py;

namespace {

// The immutable style data of one instance, shared with every call that runs on it.
struct LegacyStyleModel {
    zb::styleio::StyleDataHandle data;
};

struct BlockArgs {
    std::vector<int32_t> dates;
    std::vector<std::string> stocks;
    ArrayRef<float, 3> block;
    bool rank_before = true;
    uint64_t min_valid = 12;
};

// Converts (dates, stocks, factor_block, rank_before=True, min_valid=12) from slot `first` on.
bool convert_block_args(Call& call, std::size_t first, BlockArgs& a) {
    return call.arg<kind::List<kind::I32>>(first, a.dates) && call.arg<kind::List<kind::Str>>(first + 1, a.stocks) &&
           call.arg<kind::Array<float, 3>>(first + 2, a.block) &&
           call.opt<kind::Bool>(first + 3, a.rank_before, NoneIs::Value) &&
           call.opt<kind::U64>(first + 4, a.min_valid, NoneIs::Value);
}

// The style file loaded off the calling thread, which keeps the interpreter lock and answers
// Ctrl-C meanwhile (the loader looks at the stop token per batch and per date). Empty with the
// exception set when interrupted or failed.
std::optional<zb::styleio::StyleDataHandle> load_style(const std::string& path) {
    auto loaded = run_interruptible([&]() -> zb::Result<zb::styleio::StyleDataHandle> {
        try {
            return zb::styleio::load_style_data_shared(path);
        } catch (const std::bad_alloc&) {
            return zb::memory_error("风格数据内存不足");
        }
    });
    if (!loaded) return std::nullopt;
    if (!loaded->ok()) {
        raise(loaded->error());
        return std::nullopt;
    }
    return std::move(loaded->value());
}

// Runs the core without the interpreter lock (answering Ctrl-C: it looks at the stop token per
// date) and builds the C-order float32 result.
PyObject* neutralize(const zb::styleio::StyleData& style, BlockArgs& a) {
    const auto nv = a.block.viewn();
    zb::redo::BlockViewF32 view;
    view.data = nv.data;
    view.dates = static_cast<std::size_t>(nv.shape[0]);
    view.stocks = static_cast<std::size_t>(nv.shape[1]);
    view.factors = static_cast<std::size_t>(nv.shape[2]);
    view.date_stride = nv.strides[0];
    view.stock_stride = nv.strides[1];
    view.factor_stride = nv.strides[2];
    auto out = run_interruptible(
        [&]() -> zb::Result<std::vector<float>> {
            try {
                return zb::redo::legacy_neutralize_exact(style, view, a.dates, a.stocks, a.rank_before, a.min_valid);
            } catch (const std::bad_alloc&) {
                return zb::memory_error("legacy neutralize exact 内存不足");
            }
        },
        CallLock::Released);
    if (!out) return nullptr;  // Ctrl-C: the handler's exception is set
    if (!out->ok()) return raise(out->error());
    return array_nd<float>(std::move(out->value()), {nv.shape[0], nv.shape[1], nv.shape[2]});
}

const NativeClass<LegacyStyleModel>& legacy_style_class();

}  // namespace

ZB_FUNCTION(redo_r4_neutralize_block_exact, 4, "", "style_data_path", "dates", "stocks", "factor_block",
            "rank_before", "min_valid") {
    std::string path;
    BlockArgs a;
    if (!call.arg<kind::Str>(0, path) || !convert_block_args(call, 1, a)) return nullptr;
    auto loaded = load_style(path);  // with the interpreter lock held
    if (!loaded) return nullptr;
    return neutralize(**loaded, a);
}

ZB_CONSTRUCTOR(RedoR4LegacyStyleData, 1, "style_data_path") {
    std::string path;
    if (!call.arg<kind::Str>(0, path)) return nullptr;
    auto loaded = load_style(path);
    if (!loaded) return nullptr;
    return legacy_style_class().make(LegacyStyleModel{std::move(*loaded)});
}

ZB_METHOD(RedoR4LegacyStyleData, neutralize_block_exact, 3, "", "dates", "stocks", "factor_block", "rank_before",
          "min_valid") {
    auto self = legacy_style_class().borrow(call);  // shared: many threads may run at once
    if (!self) return nullptr;
    BlockArgs a;
    if (!convert_block_args(call, 0, a)) return nullptr;
    const zb::styleio::StyleDataHandle data = self->data;
    return neutralize(*data, a);
}

namespace {
const NativeClass<LegacyStyleModel>& legacy_style_class() {
    static const auto cls = NativeClass<LegacyStyleModel>("RedoR4LegacyStyleData", nullptr)
                                .constructor(ZB_CONSTRUCTOR_REF(RedoR4LegacyStyleData))
                                .method(ZB_METHOD_REF(RedoR4LegacyStyleData, neutralize_block_exact));
    return cls;
}
PyObject* legacy_style_type() { return legacy_style_class().type_new_ref(); }
}  // namespace

ZB_CLASS(RedoR4LegacyStyleData, &legacy_style_type);
