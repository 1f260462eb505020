// Options, result record and error value of the Grassberger-Procaccia correlation dimension.
// Python-free.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zb::gp {

// The 18 options, in field order.
struct GpOptions {
    uint64_t ami_max_lag = 200;
    uint64_t ami_n_bins = 32;
    bool ami_quantile_bins = true;
    // An empty optional means no value was given, which stays distinct from an explicit 0. Code
    // that reads the overrides has to test for presence, not for a nonzero number.
    std::optional<uint64_t> tau_override;
    uint64_t fnn_m_max = 12;
    double fnn_rtol = 10.0;
    double fnn_atol = 2.0;
    double fnn_threshold = 0.02;
    std::optional<uint64_t> m_override;
    std::optional<uint64_t> theiler_override;
    uint64_t n_r = 48;  // carried only: the number of radii follows the series length
    double r_percentile_lo = 5.0;
    double r_percentile_hi = 90.0;
    uint64_t fit_min_len = 6;  // carried only
    uint64_t fit_max_len = 14;
    double c_lo = 0.0001;
    double c_hi = 0.999;
    double stability_alpha = 0.05;
};

struct GpResult {
    uint64_t tau = 0;
    uint64_t m = 0;
    uint64_t optimal_tau = 0;
    uint64_t optimal_m = 0;
    uint64_t theiler = 0;
    std::vector<double> rs;
    std::vector<double> cs;
    std::vector<double> log_r;
    std::vector<double> log_c;
    // An entry may be empty, so a position without a slope is not mistaken for a slope of 0.0.
    std::vector<std::optional<double>> local_slopes;
    uint64_t fit_start = 0;
    uint64_t fit_end = 0;
    double d2_est = 0.0;
    double fit_intercept = 0.0;
    double fit_r2 = 0.0;
    std::vector<uint64_t> ami_lags;
    std::vector<double> ami_values;
    std::vector<uint64_t> fnn_ms;
    std::vector<double> fnn_ratios;
};

// The error value of every stage. Its display text follows the fixed prefix of the entry points.
struct TooShort {
    // Both fields are plain uint64_t and are filled by position, so swapping them compiles
    // silently and only shows in the message. TooShort{10, 4} reads as 10 points needed, 4
    // received.
    uint64_t required;
    uint64_t actual;
};
struct ConstantSeries {};
struct InvalidEmbedding {};
struct Numerical {
    std::string message;
};
using GpError = std::variant<TooShort, ConstantSeries, InvalidEmbedding, Numerical>;

// std::visit picks the overload for the alternative held. V needs one operator() per alternative
// of GpError, so a new error type without its own text fails to compile.
inline std::string display(const GpError& e) {
    struct V {
        std::string operator()(const TooShort& t) const {
            return "输入序列过短，需要至少 " + std::to_string(t.required) + " 个点，得到 " + std::to_string(t.actual);
        }
        std::string operator()(const ConstantSeries&) const { return "输入序列过于恒定，标准差为 0"; }
        std::string operator()(const InvalidEmbedding&) const {
            // By the formula in this text, m = 3 and τ = 5 need (3-1)*5+1 = 11 points.
            return "无效的 τ 或 m 组合：序列长度不足，需要 (m-1)*τ+1 ≤ 序列长度";
        }
        std::string operator()(const Numerical& n) const { return "数值计算问题：" + n.message; }
    };
    return std::visit(V{}, e);
}

// A value or a GpError.
template <class T>
struct GpOut {
    // Index 0 is the value and index 1 the error; ok(), value() and error() all depend on this
    // order.
    std::variant<T, GpError> v;
    GpOut(T x) : v(std::in_place_index<0>, std::move(x)) {}
    GpOut(GpError e) : v(std::in_place_index<1>, std::move(e)) {}
    // C++ allows one user-defined conversion in an implicit chain. Without these overloads,
    // returning a TooShort would need two, first to GpError and then to GpOut, and would not
    // compile.
    GpOut(TooShort e) : GpOut(GpError(e)) {}
    GpOut(ConstantSeries e) : GpOut(GpError(e)) {}
    GpOut(InvalidEmbedding e) : GpOut(GpError(e)) {}
    GpOut(Numerical e) : GpOut(GpError(std::move(e))) {}
    bool ok() const noexcept { return v.index() == 0; }
    // Check ok() first: std::get throws std::bad_variant_access when the other alternative is
    // held, and error() behaves the same way. The reference is mutable, so a caller can move a
    // large result out.
    T& value() { return std::get<0>(v); }
    const GpError& error() const { return std::get<1>(v); }
};

}  // namespace zb::gp
