// Test classes for the class helper: a constructible class with methods and borrow flags, and a
// result class without a constructor.
#include <string>
#include <vector>

#include "binding/class_helper.hpp"

using namespace zb::py;

namespace {

// The history starts with the initial value and gains the new value on each add, while add_then
// changes value alone. Counter(2) followed by add(3) has value 5, history [2, 5] and total 7.
struct CounterRec {
    int64_t value = 0;
    std::vector<int64_t> history;
};

struct FrozenRec {
    std::vector<double> values;
};

// Declared ahead because the methods below borrow through this class, while its definition refers
// to those same methods.
const NativeClass<CounterRec>& counter_class();

const NativeClass<FrozenRec>& frozen_class() {
    // A function-local static is built once, on first use, and every later call returns the same
    // class object.
    static const auto cls = NativeClass<FrozenRec>("Frozen", "冻结的测试结果")
                                .property("values", [](const FrozenRec& r) { return list(r.values); })
                                .property("count", [](const FrozenRec& r) {
                                    return to_py(static_cast<int64_t>(r.values.size()));
                                });
    return cls;
}

}  // namespace

ZB_CONSTRUCTOR(Counter, 0, "start") {
    int64_t start = 0;
    if (!call.opt<kind::I64>(0, start, NoneIs::Value)) return nullptr;
    // The start value is also the first history entry, so history is never empty; an omitted start
    // gives value 0 and history [0].
    return counter_class().make(CounterRec{start, {start}});
}

ZB_METHOD(Counter, add, 1, "加上 k。", "k") {
    auto self = counter_class().borrow_mut(call);  // taken before the arguments are converted
    if (!self) return nullptr;
    int64_t k = 0;
    // The conversion comes before either field changes, so a bad k leaves the counter as it was.
    if (!call.arg<kind::I64>(0, k)) return nullptr;
    self->value += k;
    self->history.push_back(self->value);
    return none();
}

// Holds the exclusive borrow while the callback runs.
ZB_METHOD(Counter, add_then, 2, "加上 k，并在持有独占借用时调用 callback()。", "k", "callback") {
    auto self = counter_class().borrow_mut(call);
    if (!self) return nullptr;
    int64_t k = 0;
    PyObject* cb = nullptr;
    if (!call.arg<kind::I64>(0, k) || !call.arg<kind::Any>(1, cb)) return nullptr;
    // The change is made before the callback runs and is not undone if the callback raises.
    self->value += k;
    // self lives until the function returns, so the borrow spans the whole callback. Its result,
    // or null with its exception set, is passed straight on.
    return PyObject_CallNoArgs(cb);
}

// Holds a shared borrow while the callback runs.
ZB_METHOD(Counter, peek_then, 1, "在持有共享借用时调用 callback()。", "callback") {
    auto self = counter_class().borrow(call);
    if (!self) return nullptr;
    PyObject* cb = nullptr;
    if (!call.arg<kind::Any>(0, cb)) return nullptr;
    // A callback that reads the counter meets a shared borrow here, not the exclusive one of
    // add_then.
    return PyObject_CallNoArgs(cb);
}

ZB_METHOD_NOARGS(Counter, total, "历史值之和。") {
    auto self = counter_class().borrow(call);
    if (!self) return nullptr;
    int64_t s = 0;
    for (auto v : self->history) s += v;
    return to_py(s);
}

namespace {
// Defined after the methods so that the ZB_METHOD_REF entries can name them. A new method must be
// added to this chain to be visible from Python.
const NativeClass<CounterRec>& counter_class() {
    static const auto cls =
        NativeClass<CounterRec>("Counter", "测试计数器")
            .constructor(ZB_CONSTRUCTOR_REF(Counter))
            .property("value", [](const CounterRec& r) { return to_py(r.value); }, "当前值")
            .property("history", [](const CounterRec& r) { return list(r.history); })
            .method(ZB_METHOD_REF(Counter, add))
            .method(ZB_METHOD_REF(Counter, add_then))
            .method(ZB_METHOD_REF(Counter, peek_then))
            .method(ZB_METHOD_REF(Counter, total))
            .repr([](const CounterRec& r) { return to_py("Counter(value=" + std::to_string(r.value) + ")"); });
    return cls;
}
PyObject* counter_type() { return counter_class().type_new_ref(); }
}  // namespace


ZB_FUNCTION_NOARGS(counter_type_object, "The Counter class object.") { return counter_type(); }

ZB_FUNCTION(make_frozen, 1, "A Frozen result holding a copy of values.", "values") {
    std::vector<double> v;
    if (!call.arg<kind::List<kind::Float>>(0, v)) return nullptr;
    return frozen_class().make(FrozenRec{std::move(v)});
}

ZB_FUNCTION(counter_value, 1, "The value of a Counter argument (copied through its conversion kind).", "c") {
    CounterRec rec;
    // The record is copied into rec, so what is read next is a snapshot and not the live counter.
    if (!call.arg<kind::Instance<CounterRec, &counter_class>>(0, rec)) return nullptr;
    return to_py(rec.value);
}
