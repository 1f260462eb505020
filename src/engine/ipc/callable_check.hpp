// The driver's look at the code text before any child starts. A child executes the text in a
// namespace that holds only the builtins, so a text that cannot run there fails every task, and
// each failure would be stored as if it were a result. Such a text is refused at the start: a
// source that does not compile as the child compiles it, and a pickle that names `__main__`
// (the child's `__main__` is the worker script). A name that the source loads but neither
// defines nor imports is only warned of, since the branch that uses it may never run.
//
// Every step here runs Python code; a KeyboardInterrupt or SystemExit raised in it ends the
// check with that exception. An ordinary failure of the inspection itself (not of the user's
// text) gives no verdict, and the run goes on as it would have without the check.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "binding/binding.hpp"

namespace zb::pools {

namespace callable_check {

using zb::py::Ref;

// The text of `o` when it is a str.
inline std::optional<std::string> str_value(PyObject* o) {
    if (!o || !PyUnicode_Check(o)) return std::nullopt;
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(o, &n);
    if (!p) return std::nullopt;  // a lone surrogate: no text
    return std::string(p, static_cast<std::size_t>(n));
}

// Clears the pending exception when it is an ordinary failure (an Exception) that leaves the
// next step a chance, and returns true; a MemoryError stays set like a KeyboardInterrupt (false):
// a failed allocation is reported as what it is, never turned into a verdict on the function.
inline bool clear_ordinary_failure() {
    if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
    return zb::py::clear_ordinary_error();
}

// -1 with the exception kept when it is not an ordinary one; else `fallback`, the error cleared.
inline int give_up(int fallback) { return clear_ordinary_failure() ? fallback : -1; }

// The names one code object and the code nested in it load and bind.
struct NameScan {
    std::set<std::string> loads;  // globals, and module-level names read by a class body
    std::set<std::string> bound;  // what the text binds in the child's namespace
    bool star = false;            // a `from m import *` at the top: the bound names are unknown
};

// Walks `code` and every code object in its constants. False with the exception set.
inline bool scan_code(PyObject* get_instructions, PyObject* code, bool module_level, NameScan& s) {
    Ref it(PyObject_CallOneArg(get_instructions, code));
    if (!it) return false;
    Ref iter(PyObject_GetIter(it.get()));
    if (!iter) return false;
    std::vector<std::string> name_loads;  // LOAD_NAME of a class body: local when the body binds it
    std::set<std::string> local_stores;
    for (;;) {
        Ref ins(PyIter_Next(iter.get()));
        if (!ins) {
            if (PyErr_Occurred()) return false;
            break;
        }
        Ref opname_obj(PyObject_GetAttrString(ins.get(), "opname"));
        if (!opname_obj) return false;
        Ref argval_obj(PyObject_GetAttrString(ins.get(), "argval"));
        if (!argval_obj) return false;
        const auto opname = str_value(opname_obj.get());
        if (!opname) continue;
        const std::string& op = *opname;
        if (op == "IMPORT_STAR") {
            if (module_level) s.star = true;
            continue;
        }
        if (op == "CALL_INTRINSIC_1") {  // 3.12 and later spell `import *` this way
            Ref repr(PyObject_GetAttrString(ins.get(), "argrepr"));
            if (!repr) return false;
            if (module_level && str_value(repr.get()) == std::optional<std::string>("INTRINSIC_IMPORT_STAR"))
                s.star = true;
            continue;
        }
        const auto name = str_value(argval_obj.get());
        if (!name) continue;
        if (op == "LOAD_GLOBAL") {
            s.loads.insert(*name);
        } else if (op == "LOAD_NAME" || op == "LOAD_FROM_DICT_OR_GLOBALS") {
            if (module_level) s.loads.insert(*name);
            else name_loads.push_back(*name);
        } else if (op == "STORE_NAME") {
            if (module_level) s.bound.insert(*name);
            else local_stores.insert(*name);
        } else if (op == "STORE_GLOBAL") {
            s.bound.insert(*name);
        }
    }
    for (const auto& n : name_loads)
        if (!local_stores.count(n)) s.loads.insert(n);

    Ref consts(PyObject_GetAttrString(code, "co_consts"));
    if (!consts) return false;
    if (!PyTuple_Check(consts.get())) return true;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); ++i) {
        PyObject* c = PyTuple_GET_ITEM(consts.get(), i);
        if (PyCode_Check(c) && !scan_code(get_instructions, c, false, s)) return false;
    }
    return true;
}

// The names the compiled text loads that neither it nor the builtins define, sorted. -1 with
// the exception set, 0 with no verdict (the inspection failed), 1 with `missing` filled.
inline int missing_globals(PyObject* module_code, std::vector<std::string>& missing) {
    Ref dis(PyImport_ImportModule("dis"));
    if (!dis) return give_up(0);
    Ref get_instructions(PyObject_GetAttrString(dis.get(), "get_instructions"));
    if (!get_instructions) return give_up(0);
    NameScan s;
    if (!scan_code(get_instructions.get(), module_code, true, s)) return give_up(0);
    if (s.star) return 0;
    Ref builtins(PyImport_ImportModule("builtins"));
    if (!builtins) return give_up(0);
    PyObject* names = PyModule_GetDict(builtins.get());  // borrowed
    if (!names) return give_up(0);
    for (const auto& n : s.loads) {
        if (s.bound.count(n)) continue;
        Ref key(PyUnicode_FromStringAndSize(n.data(), static_cast<Py_ssize_t>(n.size())));
        if (!key) return give_up(0);
        const int in_builtins = PyDict_Contains(names, key.get());
        if (in_builtins < 0) return give_up(0);
        if (!in_builtins) missing.push_back(n);
    }
    return 1;
}

// compile(src, "<string>", "exec") as the child compiles it: the caller's __future__ flags are
// not inherited, and the warnings of the compiler (an invalid escape, say) are neither shown
// nor turned into errors here; the user met them when the function's own file was compiled.
// NULL with the exception set.
inline PyObject* compile_quietly(PyObject* src) {
    Ref warnings(PyImport_ImportModule("warnings"));
    if (!warnings) return nullptr;
    Ref quiet(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
    if (!quiet) return nullptr;
    Ref entered(PyObject_CallMethod(quiet.get(), "__enter__", nullptr));
    if (!entered) return nullptr;
    Ref ignore(PyObject_CallMethod(warnings.get(), "simplefilter", "s", "ignore"));
    PyObject* code = nullptr;
    if (ignore || clear_ordinary_failure()) {
        Ref builtins(PyImport_ImportModule("builtins"));
        if (builtins)
            code = PyObject_CallMethod(builtins.get(), "compile", "Ossii", src, "<string>", "exec", 0, 1);
    }
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Ref left(PyObject_CallMethod(quiet.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
    if (!left) {  // the filters could not be put back: that failure wins
        Py_XDECREF(code);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        return nullptr;
    }
    PyErr_Restore(type, value, tb);
    return code;
}

}  // namespace callable_check

// 1 when the pickle bytes `data` name a global of the module `__main__`, 0 when they do not or
// cannot be read, -1 with the exception set. The opcodes are read with `pickletools.genops`,
// nothing is unpickled: a global is GLOBAL/INST "module name", or STACK_GLOBAL over the two
// strings pushed before it, which may come from the memo.
inline int pickle_names_main(PyObject* data) {
    using callable_check::give_up;
    using callable_check::str_value;
    using zb::py::Ref;
    Ref pickletools(PyImport_ImportModule("pickletools"));
    if (!pickletools) return give_up(0);
    Ref ops(PyObject_CallMethod(pickletools.get(), "genops", "O", data));
    if (!ops) return give_up(0);
    Ref iter(PyObject_GetIter(ops.get()));
    if (!iter) return give_up(0);
    using Value = std::optional<std::string>;  // a pushed str, or something else
    std::unordered_map<long long, Value> memo;
    Value top, below;
    auto push = [&](Value v) {
        below = std::move(top);
        top = std::move(v);
    };
    for (;;) {
        Ref item(PyIter_Next(iter.get()));
        if (!item) {
            if (PyErr_Occurred()) return give_up(0);
            return 0;
        }
        if (!PyTuple_Check(item.get()) || PyTuple_GET_SIZE(item.get()) < 2) return 0;
        Ref name_obj(PyObject_GetAttrString(PyTuple_GET_ITEM(item.get(), 0), "name"));
        if (!name_obj) return give_up(0);
        PyObject* arg = PyTuple_GET_ITEM(item.get(), 1);
        const auto name = str_value(name_obj.get());
        if (!name) return 0;
        const std::string& op = *name;
        if (op == "PROTO" || op == "FRAME" || op == "STOP") continue;
        if (op == "MEMOIZE") {
            memo[static_cast<long long>(memo.size())] = top;
            continue;
        }
        if (op == "PUT" || op == "BINPUT" || op == "LONG_BINPUT" || op == "GET" || op == "BINGET" ||
            op == "LONG_BINGET") {
            long long idx = PyLong_Check(arg) ? PyLong_AsLongLong(arg) : -1;
            if (idx == -1 && PyErr_Occurred() && !callable_check::clear_ordinary_failure()) return -1;
            if (op[op.size() - 3] == 'P') {  // ...PUT
                memo[idx] = top;
            } else {
                auto it = memo.find(idx);
                push(it == memo.end() ? Value() : it->second);
            }
            continue;
        }
        if (op == "GLOBAL" || op == "INST") {
            const auto text = str_value(arg);
            if (text && text->substr(0, text->find(' ')) == "__main__") return 1;
            push(Value());
            continue;
        }
        if (op == "STACK_GLOBAL") {
            if (below == Value("__main__")) return 1;
            push(Value());
            continue;
        }
        if (op == "SHORT_BINUNICODE" || op == "BINUNICODE" || op == "BINUNICODE8" || op == "UNICODE" ||
            op == "SHORT_BINSTRING" || op == "BINSTRING" || op == "STRING") {
            push(str_value(arg));
            continue;
        }
        push(Value());
    }
}

// The checks of the source form, on the text as the child will compile it: the simple pool's
// child dedents it first (`dedent`), the queue pools' children take it as received. Refuses a
// text that does not compile (ValueError), warns once (RuntimeWarning) of the global names it
// loads but never binds. False with the exception set.
inline bool check_source_text(const std::string& text, bool dedent) {
    using zb::py::Ref;
    Ref src(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!src) return false;
    if (dedent) {
        Ref textwrap(PyImport_ImportModule("textwrap"));
        if (!textwrap) return false;
        src = Ref(PyObject_CallMethod(textwrap.get(), "dedent", "O", src.get()));
        if (!src) return false;
    }
    Ref code(callable_check::compile_quietly(src.get()));
    if (!code) {
        // The compiler ran out of memory: that is no fault of the source.
        if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
        std::string what;
        if (!zb::py::take_error_text(what)) return false;
        PyErr_SetString(PyExc_ValueError,
                        ("用户函数的源码无法在子进程中编译（" + what +
                         "）。子进程只执行函数自身的源码：请在模块顶层定义函数（写在 .py 文件或 notebook "
                         "单元格中），不要嵌套在其他函数或类中")
                            .c_str());
        return false;
    }
    std::vector<std::string> missing;
    const int found = callable_check::missing_globals(code.get(), missing);
    if (found < 0) return false;
    if (found == 0 || missing.empty()) return true;
    std::string names;
    for (const auto& n : missing) names += (names.empty() ? "" : ", ") + n;
    const std::string msg = "用户函数用到的全局名称在子进程中不存在: " + names +
                            "。子进程只带内置名称执行函数的源码，用到这些名称的任务会失败；请在函数体内导入它们"
                            "（例如 import numpy as np）";
    return PyErr_WarnEx(PyExc_RuntimeWarning, msg.c_str(), 1) == 0;
}

}  // namespace zb::pools
