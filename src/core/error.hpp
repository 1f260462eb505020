// Error values shared by kernels and the binding layer. Python-free: kernels include this header.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace zb {

enum class ErrKind {
    ValueError,
    TypeError,
    RuntimeError,
    FileNotFoundError,
    OSError,
    SystemError,
    MemoryError,
    OverflowError,
    KeyError,
    IndexError,
    ImportError,
};

// The error value every implementation returns. It becomes a Python exception of `kind` with
// `message` as its only argument when the call returns.
struct PendingPyError {
    ErrKind kind = ErrKind::ValueError;
    std::string message;
    // Set for a message that does not say which call failed (one from a shared reader deep below
    // the entry): the call layer puts "<function>(): " in front when it raises it.
    bool name_call = false;
};

inline PendingPyError value_error(std::string m) { return {ErrKind::ValueError, std::move(m)}; }
inline PendingPyError type_error(std::string m) { return {ErrKind::TypeError, std::move(m)}; }
inline PendingPyError runtime_error(std::string m) { return {ErrKind::RuntimeError, std::move(m)}; }
inline PendingPyError os_error(std::string m) { return {ErrKind::OSError, std::move(m)}; }
inline PendingPyError file_not_found(std::string m) { return {ErrKind::FileNotFoundError, std::move(m)}; }
inline PendingPyError memory_error(std::string m) { return {ErrKind::MemoryError, std::move(m)}; }
// A MemoryError raised as "<function>(): <m>", the function being the entry that was called.
inline PendingPyError memory_error_in_call(std::string m) { return {ErrKind::MemoryError, std::move(m), true}; }

// Result<T>: a value or a PendingPyError.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    Result(PendingPyError e) : v_(std::in_place_index<1>, std::move(e)) {}
    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return std::get<0>(v_); }
    T* operator->() { return &std::get<0>(v_); }
    const PendingPyError& error() const { return std::get<1>(v_); }
    PendingPyError& error() { return std::get<1>(v_); }

private:
    std::variant<T, PendingPyError> v_;
};

struct Unit {};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Unit) {}
    Result(PendingPyError e) : err_(std::move(e)), failed_(true) {}
    bool ok() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return ok(); }
    const PendingPyError& error() const { return err_; }
    PendingPyError& error() { return err_; }

private:
    PendingPyError err_{};
    bool failed_ = false;
};

}  // namespace zb

// ZB_TRY(var, expr): evaluate a Result-returning expression, return its error on failure.
#define ZB_CONCAT_INNER(a, b) a##b
#define ZB_CONCAT(a, b) ZB_CONCAT_INNER(a, b)
#define ZB_TRY_IMPL(tmp, var, expr)          \
    auto tmp = (expr);                       \
    if (!tmp.ok()) return std::move(tmp.error()); \
    var = std::move(tmp).value()
#define ZB_TRY(var, expr) ZB_TRY_IMPL(ZB_CONCAT(zb_try_tmp_, __LINE__), var, expr)
#define ZB_CHECK(expr)                                   \
    do {                                                 \
        auto zb_chk_ = (expr);                           \
        if (!zb_chk_.ok()) return std::move(zb_chk_.error()); \
    } while (0)
