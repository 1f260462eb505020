"""Every function, class and public method documents itself: the docstring's form, and its example run
as a doctest with the outputs compared."""
import doctest
import inspect
import re

import numpy as np
import pytest

import zembra

# Names whose description is still being written (form and example not yet checked), by src/ folder.
# The list only shrinks: a name leaves it when its docstring is complete.
TO_COMPLETE = {name for row in """
# factor/
RedoR4LegacyStyleData RedoR4LegacyStyleData.neutralize_block_exact batch_factor_neutralization_io_optimized
clear_theme_cluster_cache compute_theme_feature_expansion_from_minute get_theme_cluster_factor_names
get_theme_cluster_scatter_3d redo_r4_neutralize_block_exact redo_r4_run_candidates redo_r4_run_fulltest_queue
theme_cluster_factors theme_cluster_factors_batch theme_cluster_factors_batch_multi_segments
theme_cluster_factors_from_minute
# orderbook/
analyze_asks calculate_ghost_market_maker_factor_native compute_allo_microstructure_features
compute_allo_microstructure_features_tris_expanded compute_allo_microstructure_features_tris_expanded_v2
compute_allo_microstructure_features_tris_expanded_v3 compute_integer_small_peak_features
orderbook_volume_cov_factors
# series/
brachistochrone_curve brachistochrone_curve_v2 calculate_base_entropy calculate_lyapunov_exponent
calculate_shannon_entropy_change calculate_shannon_entropy_change_at_low calculate_window_entropy
column_correlation_batch column_correlation_fast dct_1d distances_to_frontier fast_find_half_extreme_time
find_half_energy_time find_half_extreme_time hmm_trend_prediction ols_predict ols_residuals rolling_cv
rolling_dtw_distance rolling_lagged_regression rolling_lagged_regression_ridge
rolling_lagged_regression_ridge_fast rolling_lagged_regression_ridge_incremental
rolling_lagged_regression_ridge_simd rolling_qcv rolling_window_core_feature_optimized
rolling_window_core_feature_simd rolling_window_core_feature_ultra segment_and_correlate
super_find_half_extreme_time vector_similarity_matrices
# tables/
fast_inner_join_dataframes fast_merge fast_merge_mixed test_function
# tick/
""".splitlines() if not row.startswith("#") for name in row.split()}


def _documented():
    """(name, object) of every module name and every public method of the module's classes."""
    for name in zembra.__all__:
        obj = getattr(zembra, name)
        yield name, obj
        if isinstance(obj, type):
            for attr, value in vars(obj).items():
                if not attr.startswith("_") and callable(value):
                    yield f"{name}.{attr}", getattr(obj, attr)


DOCUMENTED = dict(_documented())
CHECKED = [n for n in DOCUMENTED if n not in TO_COMPLETE]


def test_the_list_still_to_complete_names_real_entries():
    assert TO_COMPLETE <= set(DOCUMENTED)


def _parameters(obj):
    params = list(inspect.signature(obj).parameters.values())
    return params[1:] if params and params[0].name == "self" else params


@pytest.mark.parametrize("name", CHECKED)
def test_docstring_form(name):
    obj = DOCUMENTED[name]
    # The first line of the raw docstring is the signature, optional parameters shown as `=...`, then
    # "--" and a blank line; CPython splits it into __text_signature__ and __doc__.
    assert obj.__text_signature__ is not None, "no signature line"
    for p in _parameters(obj):
        assert p.default is inspect.Parameter.empty or p.default is Ellipsis, p.name
    doc = obj.__doc__ or ""
    first = doc.split("\n", 1)[0]
    assert re.search(r"[\u4e00-\u9fff]", first), "the description opens with a Chinese sentence"
    for p in _parameters(obj):
        assert re.search(rf"(?<![\w.]){re.escape(p.name)}(?!\w)", doc), f"parameter {p.name} is not described"
    assert "返回" in doc, "the result is not described"
    assert ">>>" in doc, "no example"


_NUMBER = re.compile(r"[-+]?(?:\d+\.\d*(?:[eE][-+]?\d+)?|\.\d+(?:[eE][-+]?\d+)?|\d+[eE][-+]?\d+|\d+)")


class NumbersToSixDigits(doctest.OutputChecker):
    """The usual comparison; failing that, the same text with every number equal to ~6 significant
    digits (how many digits numpy or repr prints, and the padding it aligns them with, is not what an
    example shows)."""

    def check_output(self, want, got, optionflags):
        if super().check_output(want, got, optionflags):
            return True
        want_numbers, got_numbers = _NUMBER.findall(want), _NUMBER.findall(got)
        if len(want_numbers) != len(got_numbers):
            return False

        def skeleton(text):
            return re.sub(r"\s+", "", _NUMBER.sub("0", text)) + "\n"

        if not super().check_output(skeleton(want), skeleton(got), optionflags):
            return False
        return all(np.isclose(float(w), float(g), rtol=1e-6, atol=1e-9) for w, g in zip(want_numbers, got_numbers))


def _globals():
    names = {n: getattr(zembra, n) for n in zembra.__all__}
    return {"np": np, "zembra": zembra, **names}


@pytest.mark.parametrize("name", CHECKED)
def test_docstring_example_runs(name, tmp_path, monkeypatch):
    # Examples that write files write them in the current folder: a fresh temporary one here.
    monkeypatch.chdir(tmp_path)
    test = doctest.DocTestParser().get_doctest(DOCUMENTED[name].__doc__, _globals(), name, None, 0)
    assert test.examples, "no example"
    runner = doctest.DocTestRunner(checker=NumbersToSixDigits(),
                                   optionflags=doctest.NORMALIZE_WHITESPACE | doctest.ELLIPSIS)
    report = []
    runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)
