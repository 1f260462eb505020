"""Small calls: the cost of one call of every registered name (and of every public method and property of
`PriceTree` and `RedoR4LegacyStyleData`) at the smallest input a researcher passes when calling once per
stock in a loop, where the binding's own work weighs as much as the kernel's: a few values for the
window functions, one stock's day (2,000 trades, 1,000 snapshots) for the tick features, a 5 x 3 panel
for the matrices, a backup file of a few records for the backup queries.

A case is a set-up (Python run once, with `np`, `pd`, `rng`, `zembra`, `os`, `sys`, `tmp` (a temporary
folder) and bench/ on the path; set-ups with the same text share one namespace) and the call (an
expression), beside a NumPy/SciPy/pandas call on the same data where a natural one exists. The time of
a call is the minimum over 7 loops of N calls, N set so that a loop takes about 30 ms (20 to 50 ms; one
call a loop when a call takes longer); the smoke pass makes 3 calls. The names whose call cannot be
small have their reason in REASONS.

    python bench/run.py small_calls        # in the benchmark table (`make bench BENCH_ARGS=small_calls`)
    python bench/bench_small_calls.py --json out.json [--loops 7] [--names a,b] [--smoke]

Standalone, it runs against whatever build PYTHONPATH gives, an older one too: a name that build does
not have is skipped, and so is a call (or a set-up) that raises there, with a note on stderr. The JSON
is {name: {"us": float, "peer": str or null, "peer_us": float or null}}, microseconds a call.
"""
import argparse
import atexit
import json
import math
import os
import pathlib
import shutil
import sys
import tempfile
import timeit

HERE = pathlib.Path(__file__).resolve().parent
SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
LOOPS = 7
LOOP_SECONDS = (0.02, 0.05)  # the length of one timed loop, aimed at about 0.03 s
SMOKE_CALLS = 3

CASES = {}


def add(name, what, setup, call, peer=None, peer_call=None):
    assert name not in CASES, name
    CASES[name] = {"what": what, "setup": setup, "call": call, "peer": peer, "peer_call": peer_call}


# ---- sizes -----------------------------------------------------------------------------------------
TRADES, SNAPS = 2_000, 1_000  # one stock's day
W5 = "x = np.array([10.0, 10.2, 10.1, 10.4, 10.3])"  # a few values for a window
P53 = "m = rng.standard_normal((5, 3)); m2 = rng.standard_normal((5, 3))"  # a 5 x 3 panel
SERIES = "x = rng.standard_normal(240); y = 0.5 * x + rng.standard_normal(240)"  # a day of minute returns

# ---- scalar calls and fixed lists ------------------------------------------------------------------
# the arguments are names, so that the peer's expression is not folded into a constant when compiled
add("sum_as_string", "two ints", "a, b = 1, 2", "zembra.sum_as_string(a, b)", "str(a + b)", "str(a + b)")
add("test_function", "no argument", "", "zembra.test_function()")
for _n in ("get_agent_feature_names", "get_agent_time_grid_feature_names", "get_agent_param_axis_feature_names",
           "personalized_meeting_feature_names", "clear_theme_cluster_cache", "gp_create_default_options"):
    add(_n, "no argument", "", f"zembra.{_n}()")
add("gp_create_options", "two options", "", "zembra.gp_create_options(tau_override=2, m_override=3)")
for _c, _args in (("gaussian", "0.5"), ("t", "0.5, 4.0"), ("clayton", "2.0"), ("gumbel", "2.0")):
    for _k in ("cdf", "pdf"):
        add(f"{_c}_copula_{_k}_py", "one point", "", f"zembra.{_c}_copula_{_k}_py(0.3, 0.6, {_args})")
add("clayton_lower_tail_dependence_py", "one theta", "theta = 2.0", "zembra.clayton_lower_tail_dependence_py(theta)",
    "2 ** (-1 / theta)", "2.0 ** (-1.0 / theta)")
add("gumbel_upper_tail_dependence_py", "one theta", "theta = 2.0", "zembra.gumbel_upper_tail_dependence_py(theta)",
    "2 - 2 ** (1 / theta)", "2.0 - 2.0 ** (1.0 / theta)")
add("analyze_hawkes_indicators", "a fitted model's figures, 5 clusters", "cs = np.array([1, 2, 3, 5, 12], np.int32)",
    "zembra.analyze_hawkes_indicators(0.3, 0.5, 2.0, 0.7, 1.0, 3.0, 0.35, cs)")

# ---- window functions: a few values ------------------------------------------------------------------
add("rolling_volatility", "5 prices, lookback 3", W5, "zembra.rolling_volatility(x, 3, 1)",
    "np.std of the log returns", "np.std(np.diff(np.log(x)))")
add("rolling_cv", "5 values, lookback 3", W5, "zembra.rolling_cv(x, 3, 1)", "np.std / np.mean", "np.std(x) / np.mean(x)")
add("rolling_qcv", "5 values, lookback 3", W5, "zembra.rolling_qcv(x, 3, 1)", "np.quantile",
    "np.quantile(x, [0.25, 0.5, 0.75])")
add("rolling_window_stat", "5 ticks, 2 s window, skew", W5 + "; t = np.arange(5.0)",
    "zembra.rolling_window_stat(t, x, 2.0, 'skew', True)", "pd.Series.rolling('2s').skew",
    "s.rolling('2s').skew()")
CASES["rolling_window_stat"]["setup"] += "; s = pd.Series(x, index=pd.to_datetime(t, unit='s'))"
add("rolling_window_stat_backward", "5 ticks, 2 s window, skew", W5 + "; t = np.arange(5.0)",
    "zembra.rolling_window_stat_backward(t, x, 2.0, 'skew', True)")
add("local_correlation", "5 ticks, window 3", W5 + "; v = np.array([3.0, 1.0, 4.0, 1.0, 5.0])",
    "zembra.local_correlation(x, v, 3)")
for _s in ("", "_optimized", "_simd", "_ultra"):
    add(f"rolling_window_core_feature{_s}", "8 values, window 3", "x = rng.standard_normal(8)",
        f"zembra.rolling_window_core_feature{_s}(x, 3)")
for _s in ("", "_ridge", "_ridge_fast", "_ridge_simd", "_ridge_incremental"):
    add(f"rolling_lagged_regression{_s}", "12 values, 3 / 1", "x = rng.standard_normal(12)",
        f"zembra.rolling_lagged_regression{_s}(x, 3, 1)")
add("rolling_correlation_mean", "5 x 3, window 3", P53, "zembra.rolling_correlation_mean(m, 3)")
add("rolling_correlation_skew", "5 x 3, window 3", P53, "zembra.rolling_correlation_skew(m, 3)")
add("rolling_effective_memory_length", "20 values, window 10, 3 lags", "v = rng.standard_normal(20)",
    "zembra.rolling_effective_memory_length(v, 10, 3)")
add("rolling_information_gain", "20 values, window 10, 3 lags", "v = rng.standard_normal(20)",
    "zembra.rolling_information_gain(v, 10, 3)")
add("rolling_information_gain_fast", "20 values, window 10, 3 lags", "v = rng.standard_normal(20)",
    "zembra.rolling_information_gain_fast(v, 10, 3)")
add("calculate_effective_memory_length", "20 values, window 10, 3 lags", "v = rng.standard_normal(20)",
    "zembra.calculate_effective_memory_length(v, 10, 3)")
add("min_range_loop", "5 values", W5, "zembra.min_range_loop(x)")
add("max_range_loop", "5 values", W5, "zembra.max_range_loop(x)")
add("find_max_range_product", "a list of 5", W5 + "; xl = x.tolist()", "zembra.find_max_range_product(xl)")
add("trend", "a list of 5", W5 + "; xl = x.tolist()", "zembra.trend(xl)", "np.corrcoef with 0..n-1",
    "np.corrcoef(np.arange(len(xl)), xl)[0, 1]")
add("trend_fast", "5 values", W5, "zembra.trend_fast(x)", "np.corrcoef with 0..n-1",
    "np.corrcoef(np.arange(x.size), x)[0, 1]")
add("identify_segments", "5 values", "x = np.array([1.0, 1.0, 2.0, 2.0, 1.0])", "zembra.identify_segments(x)")
add("distances_to_frontier", "6 returns, groups of 3", "r = rng.standard_normal(6) * 0.01",
    "zembra.distances_to_frontier(r, 3)")
add("dct_1d", "5 values, k 3", W5, "zembra.dct_1d(x, 3)", "scipy.fft.dct", "sfft.dct(x, norm='ortho')[:3]")
CASES["dct_1d"]["setup"] += "; import scipy.fft as sfft"
add("brachistochrone_curve", "5 x", "xs = np.linspace(0.0, 10.0, 5)", "zembra.brachistochrone_curve(0.0, 5.0, 10.0, 0.0, xs)")
add("brachistochrone_curve_v2", "5 x", "xs = np.linspace(0.0, 10.0, 5)",
    "zembra.brachistochrone_curve_v2(0.0, 5.0, 10.0, 0.0, xs)")
add("pandas_series_rank", "5 values", W5, "zembra.pandas_series_rank(x)", "scipy.stats.rankdata", "ss.rankdata(x)")
CASES["pandas_series_rank"]["setup"] += "; import scipy.stats as ss"
add("to_uniform", "5 values", W5 + "; import scipy.stats as ss", "zembra.to_uniform(x)", "scipy.stats.rankdata / (n + 1)",
    "ss.rankdata(x) / (x.size + 1)")
add("difference_matrix", "5 values", W5, "zembra.difference_matrix(x)", "np.subtract.outer", "np.subtract.outer(x, x)")
add("difference_matrix_memory_efficient", "5 values", W5, "zembra.difference_matrix_memory_efficient(x)",
    "np.subtract.outer", "np.subtract.outer(x, x)")
add("segment_and_correlate", "10 values, min length 2", "a = rng.standard_normal(10); b = rng.standard_normal(10)",
    "zembra.segment_and_correlate(a, b, 2)")
VEC3 = "a1, a2, a3 = rng.standard_normal((3, 5)); v = np.column_stack([a1, a2, a3])"
add("vector_similarity_matrices", "5 vectors of 3", VEC3, "zembra.vector_similarity_matrices(a1, a2, a3)",
    "np.outer of the norms", "np.outer(np.linalg.norm(v, axis=1), np.linalg.norm(v, axis=1))")
add("cosine_similarity_matrix", "5 vectors of 3", VEC3 + "; u = v / np.linalg.norm(v, axis=1)[:, None]",
    "zembra.cosine_similarity_matrix(a1, a2, a3)", "normalised rows @ their transpose", "u @ u.T")

# ---- series: a day of 240 minute returns (and the few calls that need some length) ------------------
add("dtw_distance", "two walks of 5", "a = rng.standard_normal(5).cumsum(); b = rng.standard_normal(5).cumsum()",
    "zembra.dtw_distance(a, b)")
add("fast_dtw_distance", "two walks of 5", "a = rng.standard_normal(5).cumsum(); b = rng.standard_normal(5).cumsum()",
    "zembra.fast_dtw_distance(a, b)")
add("super_dtw_distance", "two walks of 5", "a = rng.standard_normal(5).cumsum(); b = rng.standard_normal(5).cumsum()",
    "zembra.super_dtw_distance(a, b)")
add("rolling_dtw_distance", "240 minutes against 5 points",
    "son = rng.standard_normal(240).cumsum(); dragon = np.sin(np.linspace(0.0, 3.0, 5)); "
    "tm = np.arange(240, dtype=np.float64) * 60e9", "zembra.rolling_dtw_distance(son, dragon, tm, 5.0)")
add("transfer_entropy", "240 values, k 1, c 3", SERIES, "zembra.transfer_entropy(x, y, 1, 3)")
add("transfer_entropy_safe", "240 values, k 1, c 3", SERIES, "zembra.transfer_entropy_safe(x, y, 1, 3)")
add("calculate_lyapunov_exponent", "240 values", "x = rng.random(240)", "zembra.calculate_lyapunov_exponent(x)")
add("hurst_exponent_rs", "240 prices", "p = 10 + np.cumsum(rng.normal(0, 1e-3, 240))", "zembra.hurst_exponent_rs(p)")
add("fractal_dimension_boxcount", "240 prices", "p = 10 + np.cumsum(rng.normal(0, 1e-3, 240)); t = np.arange(240.0)",
    "zembra.fractal_dimension_boxcount(p, t)")
add("hmm_trend_prediction", "240 prices", "p = 10 + np.cumsum(rng.normal(0, 1e-3, 240))", "zembra.hmm_trend_prediction(p)")
add("lz_complexity", "240 values, quartiles", SERIES, "zembra.lz_complexity(x, [0.25, 0.5, 0.75])")
add("lz_complexity_detailed", "240 values, quartiles", SERIES, "zembra.lz_complexity_detailed(x, [0.25, 0.5, 0.75])")
add("gp_correlation_dimension_auto", "a walk of 240", "x = np.cumsum(rng.standard_normal(240))",
    "zembra.gp_correlation_dimension_auto(x)")
add("gp_correlation_dimension", "a walk of 240, default options",
    "x = np.cumsum(rng.standard_normal(240)); o = zembra.gp_create_default_options()", "zembra.gp_correlation_dimension(x, o)")
add("analyze_sequence_permutations_v0816_fixed", "20 values, window 5", "s = rng.standard_normal(20)",
    "zembra.analyze_sequence_permutations_v0816_fixed(s, 5)")
for _s in ("static_simple", "static_detailed", "transfer_simple", "transfer_detailed"):
    add(f"time_irreversibility_{_s}", "240 values, m 3", SERIES, f"zembra.time_irreversibility_{_s}(x, 3)")
add("calculate_entropy_1d", "240 values", "x = np.round(rng.standard_normal(240), 1); import scipy.stats as ss",
    "zembra.calculate_entropy_1d(x)", "scipy.stats.entropy of np.unique counts",
    "ss.entropy(np.unique(x, return_counts=True)[1])")
add("calculate_entropy_discrete_1d", "240 values", "x = rng.integers(0, 10, 240); import scipy.stats as ss",
    "zembra.calculate_entropy_discrete_1d(x)", "scipy.stats.entropy of np.unique counts",
    "ss.entropy(np.unique(x, return_counts=True)[1])")
add("calculate_binned_entropy_1d", "240 values, 10 bins", SERIES + "; import scipy.stats as ss",
    "zembra.calculate_binned_entropy_1d(x, 10)", "scipy.stats.entropy of np.histogram",
    "ss.entropy(np.histogram(x, 10)[0])")
add("mutual_information_knn", "240 pairs", SERIES, "zembra.mutual_information_knn(x, y)")
add("mutual_information_knn_chebyshev", "240 pairs", SERIES, "zembra.mutual_information_knn_chebyshev(x, y)")
U = "u = rng.uniform(0.01, 0.99, (2, 5))"
add("gaussian_copula_cdf_batch", "5 points", U, "zembra.gaussian_copula_cdf_batch(u[0], u[1], 0.5)")
add("gaussian_copula_pdf_batch", "5 points", U, "zembra.gaussian_copula_pdf_batch(u[0], u[1], 0.5)")
add("t_copula_cdf_batch", "5 points", U, "zembra.t_copula_cdf_batch(u[0], u[1], 0.5, 4.0)")
add("clayton_copula_cdf_batch", "5 points", U, "zembra.clayton_copula_cdf_batch(u[0], u[1], 2.0)")
add("gumbel_copula_cdf_batch", "5 points", U, "zembra.gumbel_copula_cdf_batch(u[0], u[1], 2.0)")
add("gaussian_copula_sample_py", "5 pairs", "cov = [[1.0, 0.5], [0.5, 1.0]]", "zembra.gaussian_copula_sample_py(0.5, 5)",
    "rng.multivariate_normal", "rng.multivariate_normal([0.0, 0.0], cov, size=5)")
add("t_copula_sample_py", "5 pairs", "", "zembra.t_copula_sample_py(0.5, 4.0, 5)")
add("clayton_copula_sample_py", "5 pairs", "", "zembra.clayton_copula_sample_py(2.0, 5)")
add("gumbel_copula_sample_py", "5 pairs", "", "zembra.gumbel_copula_sample_py(2.0, 5)")
XY = "x = rng.standard_normal(20); y = 0.5 * x + rng.standard_normal(20); import scipy.stats as ss"
for _s in ("gaussian_copula_estimate", "t_copula_estimate", "clayton_copula_estimate", "gumbel_copula_estimate",
           "estimate_all_copulas", "empirical_tail_dependence", "copula_analysis"):
    add(_s, "20 pairs", XY, f"zembra.{_s}(x, y)")
add("copula_kendall_tau", "20 pairs", XY, "zembra.copula_kendall_tau(x, y)", "scipy.stats.kendalltau",
    "ss.kendalltau(x, y)")

# ---- text ---------------------------------------------------------------------------------------------
S2 = "s1 = 'the fox jumps over the lazy dog'; s2 = 'the dog sleeps under the lazy fox'"
add("vectorize_sentences", "two sentences of 7 words", S2, "zembra.vectorize_sentences(s1, s2)")
add("jaccard_similarity", "two sentences of 7 words", S2, "zembra.jaccard_similarity(s1, s2)",
    "Python sets", "len(set(s1.split()) & set(s2.split())) / len(set(s1.split()) | set(s2.split()))")
add("vectorize_sentences_list", "5 sentences", S2 + "; sl = [s1, s2, s1, s2, s1]", "zembra.vectorize_sentences_list(sl)")
add("min_word_edit_distance", "two sentences of 7 words", S2, "zembra.min_word_edit_distance(s1, s2)")
add("check_string_proximity", "two words of 6", "", "zembra.check_string_proximity('abcdef', 'abdcef')")
add("check_string_proximity_with_tolerance", "two words of 6", "",
    "zembra.check_string_proximity_with_tolerance('abcdef', 'abdcef', 1)")
add("check_string_proximity_matrix", "5 words", "w = ['ab12', 'ba21', 'a1b2', 'abcd', 'abdc']",
    "zembra.check_string_proximity_matrix(w)")
add("check_string_proximity_matrix_with_tolerance", "5 words", "w = ['ab12', 'ba21', 'a1b2', 'abcd', 'abdc']",
    "zembra.check_string_proximity_matrix_with_tolerance(w, 1)")

# ---- matrices: a 5 x 3 panel -----------------------------------------------------------------------------
add("ols", "5 x 3", P53 + "; y = m[:, 0] + rng.standard_normal(5)", "zembra.ols(m, y)", "np.linalg.lstsq",
    "np.linalg.lstsq(m, y, rcond=None)")
add("ols_predict", "5 x 3, predict 5", P53 + "; y = m[:, 0] + rng.standard_normal(5)", "zembra.ols_predict(m, y, m2)",
    "np.linalg.lstsq, then @", "m2 @ np.linalg.lstsq(m, y, rcond=None)[0]")
add("ols_residuals", "5 x 3", P53 + "; y = m[:, 0] + rng.standard_normal(5)", "zembra.ols_residuals(m, y)",
    "np.linalg.lstsq, then y - x @ b", "y - m @ np.linalg.lstsq(m, y, rcond=None)[0]")
add("compute_max_eigenvalue", "3 x 3", "q = rng.standard_normal((3, 3)); q = q @ q.T", "zembra.compute_max_eigenvalue(q)",
    "np.linalg.eigvals", "np.linalg.eigvals(q)")
for _s, _shape in (("", (237, 3)), ("_optimized", (237, 3)), ("_modified", (5, 3)), ("_modified_ultra", (5, 3))):
    add(f"matrix_eigenvalue_analysis{_s}", " x ".join(map(str, _shape)) + (" (its fixed 237 rows)" if _shape[0] == 237 else ""),
        f"me = rng.standard_normal({_shape})", f"zembra.matrix_eigenvalue_analysis{_s}(me)")
add("fast_correlation_matrix", "5 x 3", P53, "zembra.fast_correlation_matrix(m)", "np.corrcoef", "np.corrcoef(m, rowvar=False)")
add("fast_correlation_matrix_v2", "5 x 3", P53 + "; df = pd.DataFrame(m)", "zembra.fast_correlation_matrix_v2(m)",
    "pd.DataFrame.corr", "df.corr()")
CORRW = P53 + "; d1 = pd.DataFrame(m); d2 = pd.DataFrame(m2)"
add("dataframe_corrwith", "5 x 3 with 5 x 3", CORRW, "zembra.dataframe_corrwith(m, m2)", "pd.DataFrame.corrwith",
    "d1.corrwith(d2)")
add("dataframe_corrwith_single_thread", "5 x 3 with 5 x 3", CORRW, "zembra.dataframe_corrwith_single_thread(m, m2)",
    "pd.DataFrame.corrwith", "d1.corrwith(d2)")
SQ = "q1 = rng.standard_normal((3, 3)); q2 = rng.standard_normal((3, 3)); d1 = pd.DataFrame(q1); d2 = pd.DataFrame(q2)"
add("column_correlation_fast", "3 x 3 (square only)", SQ, "zembra.column_correlation_fast(q1, q2)",
    "pd.DataFrame.corrwith", "d1.corrwith(d2)")
add("column_correlation_batch", "3 x 3 (square only)", SQ, "zembra.column_correlation_batch(q1, q2)",
    "pd.DataFrame.corrwith", "d1.corrwith(d2)")
add("rank_axis1", "5 x 3", P53 + "; import scipy.stats as ss", "zembra.rank_axis1(m)", "scipy.stats.rankdata(axis=1)",
    "ss.rankdata(m, axis=1)")
add("trend_2d", "5 x 3 by columns", P53, "zembra.trend_2d(m, 0)")
add("calculate_entropy_2d", "5 x 3 by rows", P53, "zembra.calculate_entropy_2d(m, 0)")
add("calculate_entropy_discrete_2d", "5 x 3 by rows", "m = rng.integers(0, 3, (5, 3))",
    "zembra.calculate_entropy_discrete_2d(m, 0)")
add("calculate_binned_entropy_2d", "5 x 3, 2 bins", P53, "zembra.calculate_binned_entropy_2d(m, 2, None, 0)")
for _s in ("", "_chebyshev", "_fixed", "_final"):
    add(f"mutual_information_2d_knn{_s}", "5 x 3 with 5 x 3, k 1", P53, f"zembra.mutual_information_2d_knn{_s}(m, m2, 1)")
add("skew_numba", "3 x 3 x 5", "a = rng.standard_normal((3, 3, 5)); import scipy.stats as ss", "zembra.skew_numba(a)",
    "scipy.stats.skew(axis=2)", "ss.skew(a, axis=2)")
add("dct_2d", "5 x 3, k 2", P53 + "; import scipy.fft as sfft", "zembra.dct_2d(m, 2)", "scipy.fft.dctn",
    "sfft.dctn(m, norm='ortho')[:2, :2]")
add("topk_corr_matrix", "5 x 3, window 3, top 2", P53, "zembra.topk_corr_matrix(m, m2, 0, 3, 3, 2, True)")
add("tail_v2_select_by_ic_corr_abs_f32", "5 dates x 3 factors", "ic = rng.standard_normal((5, 3), dtype=np.float32)",
    "zembra.tail_v2_select_by_ic_corr_abs_f32(ic, 0.9)")
RR = "x32 = rng.standard_normal((5, 3), dtype=np.float32)"
add("tail_v2_rank_roll_factor_f32", "5 x 3, windows 2 and 3", RR, "zembra.tail_v2_rank_roll_factor_f32(x32, [2, 3])")
add("tail_v3_rank_roll_block_f32", "5 x 3, windows 2 and 3", RR, "zembra.tail_v3_rank_roll_block_f32(x32, [2, 3])")
PANEL = "from bench_factor_groups import panel; d, r, f = panel(5, 3)"
add("factor_grouping", "5 stocks x 3 dates, 2 groups", PANEL, "zembra.factor_grouping(d, f, 2)")
add("factor_correlation_by_date", "5 stocks x 3 dates", PANEL, "zembra.factor_correlation_by_date(d, r, f)")
FLOAT_T = ("from bench_table_joins import float_tables; l, r = float_tables(5, 3); "
           "L = pd.DataFrame(l, columns=['l0', 'l1', 'l2', 'l3']); R = pd.DataFrame(r, columns=['r0', 'r1', 'r2'])")
add("fast_merge", "5 x 4 outer 3 x 3", FLOAT_T, "zembra.fast_merge(l, r, [0, 1], [0, 1], 'outer')", "pd.merge",
    "pd.merge(L, R, how='outer', left_on=['l0', 'l1'], right_on=['r0', 'r1'])")
add("fast_merge_mixed", "5 rows (code, Timestamp) left 5",
    "import datetime; ts = [pd.Timestamp('2024-01-02') + pd.Timedelta(days=i) for i in range(5)]; "
    "lm = [[f'00000{i % 3}.SH', ts[i], float(i)] for i in range(5)]; rm = [[f'00000{i % 3}.SH', ts[i], 2.0 * i] for i in range(5)]",
    "zembra.fast_merge_mixed(lm, rm, [0, 1], [0, 1], 'left')")
add("fast_inner_join_dataframes", "DataFrames 5 x 4 / 3 x 3", FLOAT_T, "zembra.fast_inner_join_dataframes(L, R, [0, 1], [0, 1])",
    "pd.merge", "pd.merge(L, R, how='inner', left_on=['l0', 'l1'], right_on=['r0', 'r1'])")

# ---- factor blocks: a few dates of a small universe ----------------------------------------------------
BT = ("fb = rng.standard_normal((5, 20, 3), dtype=np.float32); "
      "ret, rs = rng.standard_normal((2, 5, 20), dtype=np.float32); "
      "rr = np.zeros((5, 20), np.float32); ir = rng.standard_normal(5, dtype=np.float32)")
add("tail_v2_backtest_block_f32", "5 dates x 20 stocks x 3 factors", BT, "zembra.tail_v2_backtest_block_f32(fb, ret, rs, rr, ir, 1, 2)")
add("tail_v2_backtest_block", "5 dates x 20 stocks x 3 factors (float64)",
    BT + "; fb, ret, rs, rr, ir = (a.astype(np.float64) for a in (fb, ret, rs, rr, ir))",
    "zembra.tail_v2_backtest_block(fb, ret, rs, rr, ir, 1, 2)")
NEU = ("style = rng.standard_normal((2, 20, 3), dtype=np.float32); "
       "factor = rng.standard_normal((2, 20, 2), dtype=np.float32)")
for _s in ("tail_v2_neutralize_block_f32", "tail_v2_neutralize_block_f32_out", "redo_r4_neutralize_block_f32_out_legacy"):
    add(_s, "2 dates x 20 stocks x 2 factors, 3 styles", NEU, f"zembra.{_s}(style, factor)")
for _s in ("tail_v2_neutralize_block", "redo_r4_neutralize_block_f64_out_legacy"):
    add(_s, "2 dates x 20 stocks x 2 factors, 3 styles (float64)",
        NEU + "; style = style.astype(np.float64); factor = factor.astype(np.float64)", f"zembra.{_s}(style, factor)")
EXACT = ("from bench_style_data import style_file; path = style_file(2, 20)\n"
         "dates = [20100101, 20100102]; stocks = [f'{i:06d}' for i in range(20)]\n"
         "block = rng.normal(size=(2, 20, 2)).astype(np.float32)")
add("redo_r4_neutralize_block_exact", "a style file of 2 dates x 20 stocks, 2 factors", EXACT,
    "zembra.redo_r4_neutralize_block_exact(path, dates, stocks, block)")
add("RedoR4LegacyStyleData", "a style file of 2 dates x 20 stocks", EXACT, "zembra.RedoR4LegacyStyleData(path)")
add("RedoR4LegacyStyleData.neutralize_block_exact", "2 dates x 20 stocks x 2 factors",
    EXACT + "\nlegacy = zembra.RedoR4LegacyStyleData(path)", "legacy.neutralize_block_exact(dates, stocks, block)")
add("batch_factor_neutralization_io_optimized", "1 factor file of 5 dates x 20 stocks",
    "import bench_batch_neutralization as b; b.T, b.N, b.BIG, b.SMALL, b.SMALL_T, b.SMALL_N = 5, 20, 1, 1, 5, 20; fd = b._data(); "
    "out = os.path.join(tmp, 'neut_out')",
    "zembra.batch_factor_neutralization_io_optimized(fd['style'], fd['big'], out, 1)")

# a stored source is restored, not computed, by the next call into the same folder: a fresh one each call
add("redo_r4_run_candidates", "1 source of 30 dates x 20 stocks, 1 job, a fresh cache folder",
    "import itertools, bench_candidate_stage as cs; cs.S, cs.D, cs.N = 1, 30, 20; cd = cs.fixture(); cn = itertools.count()\n"
    "ca = (['src0'], [os.path.join(cd, 'src0.parquet')], [20200101 + i for i in range(30)], [f'{i:06d}' for i in range(20)],\n"
    "      cs.WINDOWS, False, 1, 12)\n"
    "cb = (os.path.join(cd, 'style.parquet'), *[os.path.join(cd, n + '.npy') for n in ['ret_gap1', 'ret_sum_gap1', 'ret_gap5',\n"
    "      'ret_sum_gap5', 'restrict', 'index_ret']], 20200101)",
    "zembra.redo_r4_run_candidates(*ca, os.path.join(tmp, f'cand{next(cn)}'), *cb)")

# ---- tick data: one stock's day ------------------------------------------------------------------------
FOLLOW = f"from bench_follow_trades import trade_day; t, p, v, f = trade_day({TRADES})"
add("find_follow_volume_sum_same_price", f"{TRADES:,} trades, 0.1 s window", FOLLOW,
    "zembra.find_follow_volume_sum_same_price(t, p, v, 0.1)")
add("find_follow_volume_sum_same_price_and_flag", f"{TRADES:,} trades, 0.1 s window", FOLLOW,
    "zembra.find_follow_volume_sum_same_price_and_flag(t, p, v, f, 0.1)")
add("mark_follow_groups", f"{TRADES:,} trades", FOLLOW, "zembra.mark_follow_groups(t, p, v)")
add("mark_follow_groups_with_flag", f"{TRADES:,} trades", FOLLOW, "zembra.mark_follow_groups_with_flag(t, p, v, f)")
HALF = f"from bench_half_move import day; tm, px = day({TRADES})"
for _n in ("find_half_energy_time", "find_half_extreme_time", "fast_find_half_extreme_time"):
    add(_n, f"{TRADES:,} trades, 5 s window", HALF, f"zembra.{_n}(tm, px, 5.0)")
add("super_find_half_extreme_time", f"{TRADES:,} trades out of order, 5 s window",
    f"from bench_half_move import day; tm, px = day({TRADES}, jitter=True)", "zembra.super_find_half_extreme_time(tm, px, 5.0)")
add("calculate_large_order_nearby_small_order_time_gap", f"{TRADES:,} records, 5 neighbours",
    f"from bench_follow_trades import gap_day; g = gap_day({TRADES})",
    "zembra.calculate_large_order_nearby_small_order_time_gap(*g, 0.9, 0.1, 5)")
ENT = f"from bench_order_entropy import _day; tm, o, v, p = _day({TRADES}, 300)"
add("calculate_shannon_entropy_change", f"{TRADES:,} orders, 60 s window", ENT,
    "zembra.calculate_shannon_entropy_change(tm, o, v, p, 60.0)")
add("calculate_shannon_entropy_change_at_low", f"{TRADES:,} orders, 60 s window", ENT,
    "zembra.calculate_shannon_entropy_change_at_low(tm, o, v, p, 60.0)")
add("calculate_base_entropy", f"{TRADES:,} orders, last index", ENT, "zembra.calculate_base_entropy(tm, o, v, tm.size - 1)")
add("calculate_window_entropy", f"{TRADES:,} orders, last index, 60 s window", ENT,
    "zembra.calculate_window_entropy(tm, o, v, tm.size - 1, 60.0)")
add("find_local_peaks_within_window", f"{TRADES:,} ticks, 30 s window",
    f"t = np.sort(rng.uniform(0, 14_400, {TRADES})); p = 10 + np.cumsum(rng.integers(-1, 2, t.size)) / 100",
    "zembra.find_local_peaks_within_window(t, p, 30.0)")
RETREAT = f"from bench_retreat_advance import day, ns; d = day({TRADES}, {SNAPS * 20}, 4)"
add("analyze_retreat_advance", f"{TRADES:,} trades, {SNAPS:,} snapshots x 20 levels", RETREAT, "zembra.analyze_retreat_advance(*d)")
add("analyze_retreat_advance_v2", f"{TRADES:,} trades, {SNAPS:,} snapshots x 20 levels", RETREAT + "; d = ns(d)",
    "zembra.analyze_retreat_advance_v2(*d)")
ORD = (f"t = np.sort(rng.integers(0, 4 * 3600 * 10**9, {TRADES})).astype(np.int64); "
       f"o = rng.integers(0, {TRADES // 20}, {TRADES}).astype(np.int64); v = rng.integers(1, 10, {TRADES}).astype(np.int64) * 100")
add("order_contamination", f"{TRADES:,} orders, 60 s", ORD, "zembra.order_contamination(t, o, v, 10.0, 60.0)")
add("order_contamination_parallel", f"{TRADES:,} orders, 60 s", ORD, "zembra.order_contamination_parallel(t, o, v, 10.0, 60.0)")
add("order_contamination_bilateral", f"{TRADES:,} orders, 60 s", ORD + "; o2 = o[::-1].copy()",
    "zembra.order_contamination_bilateral(t, o, o2, v, 10.0, 60.0)")
PEAKS = f"from bench_breakthrough_peaks import _day; t, v, p, f = _day({TRADES})"
add("trade_peak_analysis", f"{TRADES:,} trades, 30 s window", PEAKS + "; f32 = f.astype(np.int32)",
    "zembra.trade_peak_analysis(t, v, f32, 0.01, 0.1, 30.0, False, True)")
add("compute_non_breakthrough_stats", f"{TRADES:,} trades", PEAKS + "; f64 = f.astype(np.int64)",
    "zembra.compute_non_breakthrough_stats(t, v, p, f64)")
add("order_neighborhood_analysis", f"{TRADES:,} trades, percentage range",
    f"from bench_nearby_orders import _trades; ask, bid, vol, t = _trades({TRADES})",
    "zembra.order_neighborhood_analysis(ask, bid, vol, t, 'percentage', 1000, 10.0, 1)")
GAP = f"import bench_gap_percentile as gp; gp.N = {TRADES}; g = gp._day()"
add("calculate_trade_time_gap_and_price_percentile_ultra_sorted", f"{TRADES:,} trades", GAP,
    "zembra.calculate_trade_time_gap_and_price_percentile_ultra_sorted(*g[:4], 100)")
for _s in ("", "_v6", "_v3", "_bucketed", "_v2_bucketed", "_v2"):
    add(f"calculate_order_time_gap_and_price_percentile_ultra_sorted{_s}", f"{TRADES:,} trades", GAP,
        f"zembra.calculate_order_time_gap_and_price_percentile_ultra_sorted{_s}(*g, 100)")
for _s in ("", "_optimized", "_ultra_fast", "_v3", "_bucketed", "_bucketed_v3"):
    add(f"calculate_trade_price_statistics_by_volume{_s}", f"{TRADES:,} trades",
        f"from bench_price_stats import trade_day; d = trade_day({TRADES})",
        f"zembra.calculate_trade_price_statistics_by_volume{_s}(*d, 10, 'same')")
for _s in ("_v2", "_order_level", "_v2_bucketed"):
    add(f"calculate_trade_price_statistics_by_volume{_s}", f"{TRADES:,} trades of 500 orders",
        f"from bench_price_stats import order_day; d = order_day({TRADES}, 500)",
        f"zembra.calculate_trade_price_statistics_by_volume{_s}(*d, 10, 'same')")
LONG = (f"t = np.sort(rng.integers(0, 14_400_000_000_000, {TRADES})).astype(np.int64); "
        f"o = np.sort(rng.integers(0, {TRADES // 5}, {TRADES})).astype(np.int64); v = rng.integers(1, 100, {TRADES}) * 100.0")
add("analyze_long_orders", f"{TRADES:,} trades", LONG, "zembra.analyze_long_orders(t, o, v)")
add("analyze_long_orders_python", f"{TRADES:,} trades", LONG, "zembra.analyze_long_orders_python(t, o, v)")
LIFE = f"from bench_long_orders_lifecycle import _day; d = _day({TRADES}, {SNAPS})"
add("reconstruct_limit_order_lifecycle", f"{TRADES:,} ticks, {SNAPS:,} snapshots", LIFE, "zembra.reconstruct_limit_order_lifecycle(*d)")
add("reconstruct_limit_order_lifecycle_v2", f"{TRADES:,} ticks, {SNAPS:,} snapshots", LIFE,
    "zembra.reconstruct_limit_order_lifecycle_v2(*d)")
add("analyze_asks", f"{SNAPS:,} snapshots x 10 levels",
    f"import bench_abnormal_asks as aa; aa.SNAPS = {SNAPS}; d = aa._day()", "zembra.analyze_asks(*d, 0.995)")
HAWK = f"from bench_hawkes import trade_day; day = trade_day({TRADES})"
add("fit_hawkes_process", f"{TRADES:,} trades", HAWK, "zembra.fit_hawkes_process(day[0], day[1])")
add("hawkes_event_indicators", f"{TRADES:,} trades", HAWK, "zembra.hawkes_event_indicators(*day)")
add("calculate_passive_order_features", f"{TRADES:,} trades, 240 minutes",
    f"times = np.sort(rng.integers(0, 14_400 * 1000, {TRADES})).astype(np.int64); "
    f"flags = rng.choice([66, 83, 32], {TRADES}, p=[0.48, 0.48, 0.04]).astype(np.int32); "
    f"ids = rng.integers(1, {TRADES // 4}, (2, {TRADES})).astype(np.int64); "
    f"vol = rng.integers(1, 100, {TRADES}).astype(np.int64) * 100; mk = np.arange(0, 14_400 * 1000 + 1, 60_000, dtype=np.int64)",
    "zembra.calculate_passive_order_features(times, flags, ids[0], ids[1], vol, mk)")
ALLO = f"from bench_allo import synthetic_day; d, _, _ = synthetic_day(n={SNAPS}, ntr={TRADES}, events=10)"
for _s in ("", "_tris_expanded", "_tris_expanded_v2", "_tris_expanded_v3"):
    add(f"compute_allo_microstructure_features{_s}", f"{SNAPS:,} snapshots, {TRADES:,} trades", ALLO,
        f"zembra.compute_allo_microstructure_features{_s}(*d)")
# the plain form compares every pair of windows (some 10 s at 2,000 trades): a quiet stock's 200
for _s, _m, _n in (("", "bench_pattern_features", 200), ("_optimized", "bench_pattern_features_optimized", TRADES),
                   ("_v2", "bench_pattern_features_v2", TRADES)):
    add(f"calculate_microstructure_pattern_features{_s}", f"{_n:,} trades", f"from {_m} import day; d = day({_n})",
        f"zembra.calculate_microstructure_pattern_features{_s}(*d)")
add("compute_integer_small_peak_features", f"{SNAPS:,} snapshots, {TRADES:,} trades",
    f"from bench_integer_small_peaks import _day; d = _day({SNAPS}, {TRADES})", "zembra.compute_integer_small_peak_features(*d)")
add("price_volume_orderbook_correlation", f"{TRADES:,} trades, {SNAPS:,} book rows a side, per minute",
    f"import bench_market_correlation as mc; mc.NT, mc.NB = {TRADES}, {SNAPS}; tr, ask, bid = mc._day()",
    "zembra.price_volume_orderbook_correlation(*tr, *ask, *bid, 'per_minute')")
add("compute_price_cycle_features_b_segments_enhanced", f"{TRADES:,} trades, {SNAPS // 10:,} snapshots, 20 levels",
    f"from bench_price_cycle import _day\n"
    f"t, p, v, f, bt, bp, vol, num, ap = _day({TRADES}, {SNAPS // 10})\n"
    "grid = np.floor(p.min() * 100) / 100 + np.arange(20) * 0.01\n"
    "d = (t, p, v, f, bt, bt, bp, vol, num, ap, vol, num, 0.01, 0.01, 0.01, False, grid)",
    "zembra.compute_price_cycle_features_b_segments_enhanced(*d)")
PAIRS = (f"from bench_order_pairs_v2 import _day; td = _day({TRADES}, {TRADES // 10}, 1_000_000, 1); "
         f"yd = _day({TRADES}, {TRADES // 10}, 1_000_300, 2)")
for _s in ("", "_more", "_more_v2", "_more_v2_faster"):
    add(f"calculate_order_pair_metrics{_s}", f"{TRADES:,} trades a day, {TRADES // 10:,} orders", PAIRS,
        f"zembra.calculate_order_pair_metrics{_s}(td, yd)")
add("illusion_liquidity_distance_factors", f"{TRADES:,} ticks, window 50",
    f"from bench_liquidity_distance import _day; d = _day({TRADES})", "zembra.illusion_liquidity_distance_factors(*d, 50)")
OBC = f"import bench_orderbook_cov as oc; oc.T = {SNAPS}; bid, ask = oc._day(); ba = np.hstack([bid, ask])"
add("orderbook_volume_cov_factors", f"{SNAPS:,} snapshots x 20, window 100", OBC, "zembra.orderbook_volume_cov_factors(bid, ask, 100)")
add("calculate_ghost_market_maker_factor_native", f"{SNAPS:,} snapshots x 20, window 100", OBC,
    "zembra.calculate_ghost_market_maker_factor_native(ba, 100)")
AGENT = f"from bench_agent_simulator import synthetic_day, params; d = synthetic_day({TRADES}); q = params(2); k = 2"
add("simulate_momentum_agents_py", f"2 agents, {TRADES:,} ticks", AGENT,
    "zembra.simulate_momentum_agents_py(*d, q['names'], q['sw'], [0.02] * k, [False] * k, [100] * k, q['cd'], [True] * k)")
add("simulate_buy_ratio_agents_py", f"2 agents, {TRADES:,} ticks", AGENT,
    "zembra.simulate_buy_ratio_agents_py(*d, q['names'], q['sw'], [0.6] * k, [100] * k, q['cd'], [True] * k)")
add("simulate_bottom_fishing_agents_py", f"2 agents, {TRADES:,} ticks", AGENT,
    "zembra.simulate_bottom_fishing_agents_py(*d, q['names'], q['sw'], q['tw'], q['cd'])")
add("simulate_follow_flow_agents_py", f"2 agents, {TRADES:,} ticks", AGENT,
    "zembra.simulate_follow_flow_agents_py(*d, q['names'], q['sw'], q['tw'], q['thr'], q['cd'])")
add("simulate_acceleration_follow_agents_py", f"2 agents, {TRADES:,} ticks", AGENT,
    "zembra.simulate_acceleration_follow_agents_py(*d, q['names'], q['sw'], q['tw'], q['thr'], q['acc'], q['cd'])")
add("simulate_exhaustion_reversal_agents_py", f"2 agents, {TRADES:,} ticks", AGENT,
    "zembra.simulate_exhaustion_reversal_agents_py(*d, q['names'], q['sw'], q['tw'], q['thr'], q['dec'], q['cd'])")
add("simulate_thematic_agents_py", f"2 agents of 2 kinds, {TRADES:,} ticks", AGENT + "; kinds = ['exhaustion', 'follow']",
    "zembra.simulate_thematic_agents_py(*d, q['names'], kinds, q['sw'], q['tw'], q['thr'], q['acc'], q['dec'], q['cd'])")
AF = (f"from bench_agent_features import synthetic_day, agent_trades; mkt = synthetic_day({TRADES}); "
      f"idx, dirs, vols = agent_trades({TRADES}, 50, rng); ag = [agent_trades({TRADES}, 50, rng) for _ in range(2)]; "
      "cols = [list(c) for c in zip(*ag)]")
add("compute_agent_trading_features", f"{TRADES:,} ticks, 50 agent trades, 60 s window", AF,
    "zembra.compute_agent_trading_features(*mkt, idx, dirs, vols, 60_000, 100)")
add("compute_agent_trading_features_multi", f"{TRADES:,} ticks, 2 agents x 50 trades", AF,
    "zembra.compute_agent_trading_features_multi(*mkt, cols[0], cols[1], cols[2], 0, 60_000, 100)")
add("personalized_meeting_features", "5 stocks x 200 trades",
    "import bench_personalized_peers as pp; os.environ['ZEMBRA_MEETING_DATA_ROOT'] = tmp\n"
    "g = np.random.default_rng(7); uni = [f'0{k:05d}' for k in range(5)]\n"
    "for c in uni:\n"
    "    pp.write_day(tmp, c, *pp.fast_stock(g, 200, 100))",
    "zembra.personalized_meeting_features(pp.DATE, uni[2], 5)")

# ---- themes ------------------------------------------------------------------------------------------
THEME = ("base = rng.normal(size=(30, 12)); fl = [base + 0.5 * rng.normal(size=(30, 12)) for _ in range(2)]; "
         "mi = [rng.normal(size=(30, 8)) for _ in range(2)]; GRID = ([3], ['hungarian'], ['euclidean'], [0.5], [2])")
add("theme_cluster_factors", "30 stocks x 2 days, k 3", THEME, "zembra.theme_cluster_factors(fl, mi, 3, 'hungarian', 'euclidean', 0.5, 2)")
add("theme_cluster_factors_batch", "30 stocks x 2 days, 1 combination", THEME, "zembra.theme_cluster_factors_batch(fl, mi, *GRID, 1)")
MULTI = ("import bench_theme_multi_segment as tm; tm.DAYS, tm.MINUTES, tm.STOCKS = 2, 20, 30; "
         "tm.BOUNDS = [(0, 10), (10, 20)]; xm = tm.minute_bars(); GRID = ([3], ['hungarian'], ['euclidean'], [-1.0], [2])")
add("theme_cluster_factors_from_minute", "2 days x 20 minutes x 30 stocks, 2 segments", MULTI,
    "zembra.theme_cluster_factors_from_minute(xm, tm.NAMES, tm.BOUNDS, *GRID, 1)")
add("theme_cluster_factors_batch_multi_segments", "30 stocks x 2 days, 2 segments",
    MULTI + "; segs = [(nm,) + tuple(tm.numpy_tables(xm, s0, e0)) for nm, (s0, e0) in zip(tm.NAMES, tm.BOUNDS)]",
    "zembra.theme_cluster_factors_batch_multi_segments(segs, *GRID, 1)")
add("get_theme_cluster_factor_names", "a grid of one combination", "",
    "zembra.get_theme_cluster_factor_names(['am'], [3], ['hungarian'], ['euclidean'], [0.5], [2])")
EXP = "xe = rng.uniform(0.5, 2.0, (2, 20, 30, 34))"
add("compute_theme_feature_expansion_from_minute", "2 days x 20 minutes x 30 stocks, k 3", EXP,
    "zembra.compute_theme_feature_expansion_from_minute(xe, k=3)")
add("get_theme_cluster_scatter_3d", "2 days x 20 minutes x 30 stocks, k 3", EXP, "zembra.get_theme_cluster_scatter_3d(xe, k=3)")

# ---- backups: a file of a few records ----------------------------------------------------------------
BACKUP = ("from bench_backup import make_records, header\n"
          "bk = os.path.join(tmp, 'small.bin'); cache = bk + '.colblk_cache_v1'\n"
          "with open(bk, 'wb') as fh:\n"
          "    fh.write(header(5, 3))\n"
          "    make_records(5, 3).tofile(fh)\n"
          "recs = make_records(5, 3); bdates = [int(recs['date'][0])]; bcodes = [recs['code'][0].decode()]")
add("query_backup", "5 records x 3 factors", BACKUP, "zembra.query_backup(bk)")
add("query_backup_fast", "5 records x 3 factors", BACKUP, "zembra.query_backup_fast(bk)")
add("query_backup_single_column", "5 records x 3 factors", BACKUP, "zembra.query_backup_single_column(bk, 1)")
add("query_backup_single_column_with_filter", "5 records, one date", BACKUP,
    "zembra.query_backup_single_column_with_filter(bk, 1, bdates)")
add("query_backup_columns_range_with_filter", "5 records, columns 0-1, one date", BACKUP,
    "zembra.query_backup_columns_range_with_filter(bk, 0, 1, bdates)")
add("query_backup_factor_only", "5 records x 3 factors", BACKUP, "zembra.query_backup_factor_only(bk, 1)")
add("query_backup_factor_only_with_filter", "5 records, one code", BACKUP,
    "zembra.query_backup_factor_only_with_filter(bk, 1, None, bcodes)")
add("query_backup_factor_only_ultra_fast", "5 records x 3 factors", BACKUP, "zembra.query_backup_factor_only_ultra_fast(bk, 1)")
add("build_backup_column_block_cache_single_thread", "5 records x 3 factors, rebuilt", BACKUP,
    "zembra.build_backup_column_block_cache_single_thread(bk, force_rebuild=True)")
CACHED = BACKUP + "\nzembra.build_backup_column_block_cache_single_thread(bk)"
add("query_backup_single_column_compact_cached", "the column cache of 5 records", CACHED,
    "zembra.query_backup_single_column_compact_cached(bk, 1)")
add("query_backup_single_column_compact_cached_from_cache_dir", "the column cache of 5 records", CACHED,
    "zembra.query_backup_single_column_compact_cached_from_cache_dir(cache, 1)")
add("query_backup_codebook_cached", "the column cache of 5 records", CACHED, "zembra.query_backup_codebook_cached(bk)")
add("query_backup_codebook_cached_from_cache_dir", "the column cache of 5 records", CACHED,
    "zembra.query_backup_codebook_cached_from_cache_dir(cache)")

# ---- the price tree: one stock's day ---------------------------------------------------------------------
TREE = f"from bench_price_tree import walk_day; tm, pr, vo = walk_day({TRADES})"
BUILT = TREE + "; tree = zembra.PriceTree(); tree.build_tree(tm, pr, vo)"
add("PriceTree", "an empty tree", "", "zembra.PriceTree()")
add("PriceTree.build_tree", f"a walk of {TRADES:,} ticks", TREE + "; tree = zembra.PriceTree()", "tree.build_tree(tm, pr, vo)")
for _m in ("get_tree_structure", "get_visualization_data", "get_all_features", "get_tree_statistics"):
    add(f"PriceTree.{_m}", f"the tree of a {TRADES:,}-tick walk", BUILT, f"tree.{_m}()")
for _m in ("asl", "avg_balance_factor", "avg_depth", "avg_path_length", "avg_subtree_nodes", "avg_volume_per_node",
           "avg_width", "completeness", "critical_nodes", "degree_one_nodes", "degree_ratio", "degree_two_nodes",
           "density", "diameter", "internal_nodes", "leaf_internal_ratio", "leaf_nodes", "max_balance_factor",
           "max_depth", "max_path_length", "max_subtree_nodes", "max_width", "min_depth", "min_width", "price_range",
           "skewness", "time_range", "total_nodes", "total_volume", "wpl"):
    add(f"PriceTree.{_m}", f"a property of the tree of a {TRADES:,}-tick walk", BUILT, f"tree.{_m}")

# ---- names without a case ---------------------------------------------------------------------------
POOL = "starts its worker processes (each a fresh interpreter) on every call: no call of it is small"
REASONS = {
    "run_pools_queue": POOL,
    "run_pools_queue_date_only": POOL,
    "run_pools_simple": POOL,
    "redo_r4_run_fulltest_queue": "runs each task in a child Python process: no call of it is small",
}


# ---- measuring ---------------------------------------------------------------------------------------------
_TMP = None


def _tmp():
    global _TMP
    if _TMP is None:
        _TMP = tempfile.mkdtemp(prefix="zb_small_calls_")
        atexit.register(shutil.rmtree, _TMP, True)
    return _TMP


_SPACES = {}  # set-up text -> its namespace (or the exception it raised)


def namespace(setup, module):
    if setup not in _SPACES:
        import numpy as np
        import pandas as pd
        ns = {"np": np, "pd": pd, "rng": np.random.default_rng(0), "zembra": module, "os": os, "sys": sys, "tmp": _tmp()}
        try:
            exec(compile(setup, "<set-up>", "exec"), ns)
        except Exception as exc:  # noqa: BLE001 - the cases of this set-up report it
            ns = exc
        _SPACES[setup] = ns
    return _SPACES[setup]


def per_call_seconds(call, ns, loops=LOOPS, smoke=SMOKE):
    """Minimum over `loops` loops of N calls, N set so that one loop lasts about 30 ms."""
    timer = timeit.Timer(call, globals=ns)
    if smoke:
        return timer.timeit(SMOKE_CALLS) / SMOKE_CALLS
    n, dt = 1, timer.timeit(1)  # the first call warms up, and sizes N
    while dt < LOOP_SECONDS[0] and n < 1 << 24:
        n = max(n * 2, min(n * 100, math.ceil(n * 0.03 / max(dt, 1e-9))))
        dt = timer.timeit(n)
    return min(timer.timeit(n) for _ in range(loops)) / n


class Call:
    """One call of a case, as the runner wants it: calling it makes the call once, `seconds()` times it."""

    def __init__(self, text, setup, module):
        self.text, self.setup, self.module = text, setup, module

    def _ns(self):
        ns = namespace(self.setup, self.module)
        if isinstance(ns, Exception):
            raise ns
        return ns

    def __call__(self):
        return eval(self.text, self._ns())

    def seconds(self):
        return per_call_seconds(self.text, self._ns())


def has(module, name):
    cls, _, attr = name.partition(".")
    obj = getattr(module, cls, None)
    if obj is None or cls not in getattr(module, "__all__", ()):
        return False
    return not attr or hasattr(obj, attr)


def cases():
    if str(HERE) not in sys.path:
        sys.path.insert(0, str(HERE))
    import zembra

    for name, c in CASES.items():
        if not has(zembra, name):
            continue
        peer = Call(c["peer_call"], c["setup"], zembra) if c["peer_call"] else None
        yield (f"{name} ({c['what']})", Call(c["call"], c["setup"], zembra), c["peer"] or "-", peer)


def measure_all(names=None, loops=LOOPS, smoke=SMOKE, say=print):
    """{name: {"us", "peer", "peer_us"}} for the chosen names this build has; notes on stderr."""
    if str(HERE) not in sys.path:
        sys.path.insert(0, str(HERE))
    import zembra

    out = {}
    for name, c in CASES.items():
        if names and name not in names:
            continue
        if not has(zembra, name):
            print(f"note: {name}: not in this build, skipped", file=sys.stderr)
            continue
        ns = namespace(c["setup"], zembra)
        try:
            if isinstance(ns, Exception):
                raise ns
            us = per_call_seconds(c["call"], ns, loops, smoke) * 1e6
        except Exception as exc:  # noqa: BLE001 - an older build may refuse these arguments
            text = f"{type(exc).__name__}: {exc}".replace("\n", " ")[:200]
            print(f"note: {name}: raised on this build, skipped ({text})", file=sys.stderr)
            continue
        peer_us = None
        if c["peer_call"]:
            try:
                peer_us = per_call_seconds(c["peer_call"], ns, loops, smoke) * 1e6
            except Exception as exc:  # noqa: BLE001
                print(f"note: {name}: peer {c['peer']} raised ({type(exc).__name__}: {exc})", file=sys.stderr)
        out[name] = {"us": us, "peer": c["peer"] if peer_us is not None else None, "peer_us": peer_us}
        say(f"{name:<64} {us:>12.2f} us   {c['peer'] or '-':<44} "
            f"{'-' if peer_us is None else f'{peer_us:.2f} us':>14}", flush=True)
    return out


def main(argv):
    ap = argparse.ArgumentParser(description="per-call time of every name at its smallest input, in microseconds")
    ap.add_argument("--json", help="write {name: {us, peer, peer_us}} here")
    ap.add_argument("--loops", type=int, default=LOOPS)
    ap.add_argument("--names", help="comma-separated names (default: all)")
    ap.add_argument("--smoke", action="store_true", help=f"{SMOKE_CALLS} calls a name, no timing loops")
    a = ap.parse_args(argv)
    names = set(a.names.split(",")) if a.names else None
    unknown = (names or set()) - set(CASES) - set(REASONS)
    if unknown:
        raise SystemExit(f"no small-call case for: {', '.join(sorted(unknown))}")
    # what the calls print goes to stderr, so that stdout holds the table only
    sys.stdout.flush()
    table = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    result = measure_all(names, max(1, a.loops), a.smoke or SMOKE, say=lambda *t, **k: print(*t, file=table, **k))
    table.flush()
    if a.json:
        with open(a.json, "w") as f:
            json.dump(result, f, indent=1, sort_keys=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
