"""hmm_trend_prediction and its result class HMMPredictionResult."""
import math

import numpy as np
import pytest

import zembra

TOO_SHORT = "^价格序列长度太短，无法进行有效的HMM分析$"


def floor_norm(row, floor):
    row = [floor if v < floor else v for v in row]
    s = row[0] + row[1] + row[2]
    return [v / s for v in row] if s > 1e-10 else [1 / 3] * 3


def reference(prices, w=30, st=0.0003, r2t=0.4, lr=0.1):
    """Plain-Python transliteration of the model (training, then the online steps)."""
    n = len(prices)
    L = int(max(0.3 * n, 3.0 * w))

    def label(t):
        ys = [math.log(prices[t - w + k]) for k in range(w)]
        m = float(w)
        sx = sy = sxy = sxx = 0.0
        for k, y in enumerate(ys):
            sx += k; sy += y; sxy += k * y; sxx += k * k
        xb, yb = sx / m, sy / m
        slope = (sxy - m * xb * yb) / (sxx - xb * (m * xb))
        icpt = yb - slope * xb
        ssr = sst = 0.0
        for k, y in enumerate(ys):
            ssr += (y - (slope * k + icpt)) ** 2
            sst += (y - yb) ** 2
        r2 = 0.0 if sst == 0 else 1 - ssr / sst
        if r2 < r2t:
            return 0
        return 1 if slope > st else (-1 if slope < -st else 0)

    def cls(r):
        return 2 if r > 0.001 else (0 if r < -0.001 else 1)

    s = {t: label(t) + 1 for t in range(w, L)}
    ret = [math.log(prices[k + 1] / prices[k]) for k in range(L - 1)]
    ct = [[0] * 3 for _ in range(3)]
    for t in range(w + 1, L):
        ct[s[t - 1]][s[t]] += 1
    T = []
    for i in range(3):
        row = [(ct[i][j] + 3) / (sum(ct[i]) + 9) for j in range(3)]
        row = [0.1 if v < 0.1 else v for v in row]
        tot = row[0] + row[1] + row[2]
        T.append([v / tot for v in row])
    ce = [[0] * 3 for _ in range(3)]
    for t in range(w, L):
        ce[s[t]][cls(ret[t - 1])] += 1
    E = [[(ce[i][o] + 1) / (sum(ce[i]) + 3) for o in range(3)] for i in range(3)]
    c = [sum(1 for t in range(w, L) if s[t] == i) for i in range(3)]
    q = [0.15 if (ci + 1) / (sum(c) + 3) < 0.15 else (ci + 1) / (sum(c) + 3) for ci in c]
    tot = q[0] + q[1] + q[2]
    q = [v / tot for v in q]
    argmax = lambda v: max(range(3), key=lambda i: (v[i], i))  # highest index on ties
    a, b = 0.1 * lr, 0.2 * lr
    hist = ([], [], [], [])
    for t in range(L, n):
        pred = [q[0] * T[0][j] + q[1] * T[1][j] + q[2] * T[2][j] for j in range(3)]
        o = cls(math.log(prices[t] / prices[t - 1]))
        z = pred[0] * E[0][o] + pred[1] * E[1][o] + pred[2] * E[2][o]
        post = [pred[i] * E[i][o] / z if z > 0 else 1 / 3 for i in range(3)]
        for h, v in zip(hist, (pred, post, [r[:] for r in E], [r[:] for r in T])):
            h.append(v if not isinstance(v[0], list) else v)
        i_, j_ = argmax(q), argmax(post)
        if q[i_] > 0.6 and post[j_] > 0.6:
            T[i_] = [T[i_][j] + a if j == j_ else T[i_][j] * (1 - 0.5 * a) for j in range(3)]
        T = [floor_norm(r, 0.15) for r in T]
        k_ = argmax(post)
        if post[k_] > 0.5:
            E[k_][o] = E[k_][o] * (1 - b) + b
        E = [floor_norm(r, 0.1) for r in E]
        q = post
    return hist


def test_constant_series_follows_the_formulas():
    res = zembra.hmm_trend_prediction([1.0] * 1000)
    assert repr(res) == "HMMPredictionResult(steps=700)"
    assert len(res.state_predictions) == len(res.transition_probs) == 700
    # 270 labels, all sideways; 269 transitions 1 -> 1; 270 returns, all of class 1
    row1 = [(0 + 3) / (269 + 9), (269 + 3) / (269 + 9), (0 + 3) / (269 + 9)]
    row1 = [0.1 if v < 0.1 else v for v in row1]
    tot = row1[0] + row1[1] + row1[2]
    row1 = [v / tot for v in row1]
    T0 = res.transition_probs[0]
    assert T0 == [[1 / 3] * 3, row1, [1 / 3] * 3]
    E0 = res.emission_probs[0]
    assert E0 == [[1 / 3] * 3, [1 / 273, 271 / 273, 1 / 273], [1 / 3] * 3]
    pi = [0.15, 271 / 273, 0.15]
    tot = pi[0] + pi[1] + pi[2]
    pi = [v / tot for v in pi]
    assert pi == pytest.approx([0.11604, 0.76793, 0.11604], abs=1e-5)
    assert res.state_predictions[0] == [sum(pi[i] * T0[i][j] for i in range(3)) for j in range(3)]


@pytest.mark.parametrize("seed,kw", [(0, {}), (1, {"window": 12, "learning_rate": 0.9}),
                                     (2, {"slope_threshold": 0.0, "r2_threshold": 0.0}),
                                     (3, {"window": 5, "r2_threshold": 0.9, "learning_rate": 5.0})])
def test_matches_transliteration(seed, kw):
    rng = np.random.default_rng(seed)
    trend = np.repeat(rng.choice([-0.004, 0.0, 0.004], 12), 40)
    prices = list(100 * np.exp(np.cumsum(trend + rng.normal(0, 0.003, trend.size))))
    res = zembra.hmm_trend_prediction(prices, **kw)
    want = reference(prices, **{{"window": "w", "slope_threshold": "st", "r2_threshold": "r2t",
                                 "learning_rate": "lr"}[k]: v for k, v in kw.items()})
    got = (res.state_predictions, res.updated_state_probs, res.emission_probs, res.transition_probs)
    for g, wnt in zip(got, want):
        assert len(g) == len(wnt)
        np.testing.assert_allclose(np.array(g, dtype=float), np.array(wnt, dtype=float), rtol=1e-12, atol=1e-15)
    # the learning of step t shows in the matrices recorded for step t + 1
    assert res.transition_probs[1] != res.transition_probs[0] or res.emission_probs[1] != res.emission_probs[0]


def test_empty_result_and_class():
    res = zembra.hmm_trend_prediction([1.0 + 0.01 * i for i in range(90)])  # n = 3w: L = n
    assert repr(res) == "HMMPredictionResult(steps=0)"
    assert res.state_predictions == res.updated_state_probs == res.emission_probs == res.transition_probs == []
    cls = type(res)
    assert cls.__name__ == "HMMPredictionResult" and cls.__doc__ == "HMM预测结果"
    assert not hasattr(zembra, "HMMPredictionResult")
    assert "HMMPredictionResult" not in zembra.__all__
    with pytest.raises(TypeError, match="^No constructor defined$"):
        cls()
    for name in ("emission_probs", "transition_probs", "state_predictions", "updated_state_probs"):
        with pytest.raises(AttributeError):
            setattr(res, name, [])
    assert type(zembra.hmm_trend_prediction([1.0] * 100)) is cls


def test_properties_return_fresh_lists():
    res = zembra.hmm_trend_prediction([1.0] * 100)
    a, b = res.transition_probs, res.transition_probs
    assert a == b and a is not b and a[0] is not b[0]
    a[0][0][0] = 99.0
    assert res.transition_probs[0][0][0] != 99.0
    assert all(len(m) == 3 and all(len(r) == 3 for r in m) for m in res.emission_probs)
    assert all(len(v) == 3 for v in res.updated_state_probs)


@pytest.mark.parametrize("n,w", [(40, 30), (89, 30), (9, 0), (14, 5), (5, 1), (10**4, 2**64 - 1)])
def test_too_short(n, w):
    with pytest.raises(ValueError, match=TOO_SHORT):
        zembra.hmm_trend_prediction([1.0] * n, window=w)


def test_window_zero_is_refused():
    with pytest.raises(ValueError, match="^窗口大小必须大于0$"):
        zembra.hmm_trend_prediction([1.0] * 100, window=0)


def test_arguments():
    with pytest.raises(TypeError, match="^argument 'prices': "):
        zembra.hmm_trend_prediction("abc")
    with pytest.raises(TypeError, match="^argument 'window': "):
        zembra.hmm_trend_prediction([1.0] * 100, None)
    with pytest.raises(TypeError, match="^argument 'learning_rate': "):
        zembra.hmm_trend_prediction([1.0] * 100, learning_rate=None)
    with pytest.raises(OverflowError):
        zembra.hmm_trend_prediction([1.0] * 100, window=-1)
    assert zembra.hmm_trend_prediction.__text_signature__ == (
        "(prices, window=..., slope_threshold=..., r2_threshold=..., learning_rate=...)")
    res = zembra.hmm_trend_prediction(tuple([1.0] * 100), 10, 0, 1, 2)  # any sequence, ints as floats
    assert repr(res) == "HMMPredictionResult(steps=70)"


def test_nonpositive_prices_and_nan_learning_rate_stay_sound():
    prices = [1.0] * 40 + [0.0, -1.0] * 30 + [1.0] * 100
    res = zembra.hmm_trend_prediction(prices, window=10)
    assert len(res.state_predictions) == 200 - 60
    res = zembra.hmm_trend_prediction([1.0 + (i % 7) * 0.01 for i in range(200)], learning_rate=float("nan"))
    for T in res.transition_probs[1:]:
        for row in T:
            assert all(math.isfinite(v) for v in row)
            assert sum(row) == pytest.approx(1.0)
    res = zembra.hmm_trend_prediction([1.0 + (i % 7) * 0.01 for i in range(200)], learning_rate=float("inf"))
    assert len(res.transition_probs) == 110
