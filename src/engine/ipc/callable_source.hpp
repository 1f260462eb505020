// The code text that defines the user's callable inside a worker child: its source text, or,
// when there is none, a small program that unpickles it as `user_function`.
#pragma once

#include <string>

#include "binding/binding.hpp"
#include "engine/ipc/callable_check.hpp"
#include "engine/ipc/frame_io.hpp"

namespace zb::pools {

inline constexpr const char* kCannotSerialize =
    "Cannot serialize the Python function. Please ensure the function can be pickled or provide source code.";

// Fills `out` and returns true, or returns false with the Python exception set. `source_form`,
// when given, tells which form `out` holds. Only an ordinary failure (an Exception) of
// `inspect.getsource` or `pickle.dumps` moves on to the next form; a KeyboardInterrupt, a
// SystemExit or a MemoryError raised meanwhile ends the call with that exception.
inline bool get_python_function_code(PyObject* fn, std::string& out, bool* source_form = nullptr) {
    using zb::py::Ref;
    Ref inspect(PyImport_ImportModule("inspect"));
    if (!inspect) return false;
    Ref src(PyObject_CallMethod(inspect.get(), "getsource", "O", fn));
    if (src) {
        if (source_form) *source_form = true;
        return zb::py::kind::Str::convert(src.get(), out);
    }
    if (!callable_check::clear_ordinary_failure()) return false;

    Ref pickle(PyImport_ImportModule("pickle"));
    if (!pickle) return false;
    Ref data(PyObject_CallMethod(pickle.get(), "dumps", "O", fn));
    if (!data) {
        if (!callable_check::clear_ordinary_failure()) return false;
        PyErr_SetString(PyExc_ValueError, kCannotSerialize);
        return false;
    }
    // A pickle that names anything of `__main__` cannot load in a child, whose `__main__` is the
    // worker script: a function typed at the prompt, or an instance of a class defined there.
    const int main_ref = pickle_names_main(data.get());
    if (main_ref < 0) return false;
    if (main_ref > 0) {
        PyErr_SetString(PyExc_ValueError, kCannotSerialize);
        return false;
    }
    Ref b64(PyImport_ImportModule("base64"));
    if (!b64) return false;
    Ref enc(PyObject_CallMethod(b64.get(), "b64encode", "O", data.get()));
    if (!enc) return false;
    Ref text(PyObject_CallMethod(enc.get(), "decode", nullptr));
    if (!text) return false;
    std::string b;
    if (!zb::py::kind::Str::convert(text.get(), b)) return false;
    out = "\nimport pickle\nimport base64\n_func_data = base64.b64decode('" + b +
          "')\nuser_function = pickle.loads(_func_data)\n";
    if (source_form) *source_form = false;
    return true;
}

// The bytes of a MessagePack str header for a text of `n` bytes.
inline std::size_t str_header_bytes(std::size_t n) { return n < 32 ? 1 : n < 256 ? 2 : n <= 65535 ? 3 : 5; }

// Refuses (ValueError, false) a code text whose requests would not fit a pipe frame: every
// request carries the whole text, and `task_bytes` is what the largest request of the run holds
// besides the text's own str value.
inline bool check_code_text_fits(const std::string& text, std::size_t task_bytes) {
    const std::size_t request = text.size() + str_header_bytes(text.size()) + task_bytes;
    if (request <= kMaxFrameBytes) return true;
    PyErr_SetString(PyExc_ValueError,
                    ("研究函数发给子进程的代码有 " + std::to_string(text.size()) + " 字节，连同任务信息共 " +
                     std::to_string(request) + " 字节，超过管道每帧 " + std::to_string(kMaxFrameBytes) +
                     " 字节的上限，子进程无法接收它的任务：请把大块数据放在文件中，在函数内读取")
                        .c_str());
    return false;
}

// The code text a pool sends its children, checked before any child starts: its size against the
// frame limit (`task_bytes` as for check_code_text_fits), the source form as the child will
// compile it, dedented first for the simple pool's child (`dedent`), the pickled form by
// `get_python_function_code` itself. False with the exception set.
inline bool code_text_for_children(PyObject* fn, std::string& out, bool dedent, std::size_t task_bytes) {
    bool source_form = false;
    return get_python_function_code(fn, out, &source_form) && check_code_text_fits(out, task_bytes) &&
           (!source_form || check_source_text(out, dedent));
}

}  // namespace zb::pools
