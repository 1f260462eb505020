"""Local peaks within a forward time window."""
import math

import numpy as np
import pytest

import zembra

NAN = math.nan
peaks = zembra.find_local_peaks_within_window
S = 1e9  # nanoseconds per second


def ref_peaks(times, prices, window):
    t = [x / 1e9 for x in times]
    out = []
    for j in range(len(t)):
        peak = True
        for k in range(j + 1, len(t)):
            if t[k] - t[j] > window:
                break
            if prices[k] > prices[j]:
                peak = False
                break
        out.append(peak)
    return out


def arr(*v):
    return np.array(v, dtype=np.float64)


@pytest.mark.parametrize(
    "prices, want",
    [
        ([1.0, 2.0, 3.0, 4.0], [False, False, False, True]),  # rising, all inside the window
        ([4.0, 3.0, 2.0, 1.0], [True, True, True, True]),  # falling
        ([1.0, 3.0, 3.0, 2.0], [False, True, True, True]),  # a later equal price does not disqualify
        ([5.0, 1.0, 2.0, 1.5], [True, False, True, True]),  # an earlier higher price does not matter
        ([1.0, NAN, 0.5, 2.0], [False, True, False, True]),  # NaN never disqualifies, is always a peak
    ],
)
def test_basic_marks(prices, want):
    times = np.arange(4.0) * S
    got = peaks(times, np.array(prices), 10.0)
    assert got == want and all(type(v) is bool for v in got)


@pytest.mark.parametrize(
    "gap, window, first_is_peak",
    [
        (5.0, 5.0, False),  # a higher price exactly `window` seconds later is inside
        (5.0000001, 5.0, True),  # just beyond: outside
        (0.0, 0.0, False),  # window 0 compares points with the same time stamp
        (1.0, 0.0, True),
        (0.0, -1.0, True),  # a negative window ends at the first later point
    ],
)
def test_window_edges(gap, window, first_is_peak):
    got = peaks(arr(0.0, gap * S), arr(1.0, 2.0), window)
    assert got == [first_is_peak, True]


def test_points_after_the_first_outside_point_are_not_looked_at():
    # Unsorted time stamps: the point 20 s later ends the window, the higher one after it is
    # back inside the interval but is never reached.
    times = arr(0.0, 20.0, 1.0) * S
    assert peaks(times, arr(1.0, 0.0, 9.0), 5.0) == [True, False, True]
    # A NaN time difference does not end the window.
    assert peaks(arr(0.0, NAN, 1.0) * S, arr(1.0, 0.0, 9.0), 5.0) == [False, False, True]


def test_one_point_empty_and_seconds_input():
    assert peaks(arr(5.0), arr(1.0), 1.0) == [True]
    assert peaks(arr(), arr(), 1.0) == []
    # Times in seconds are still divided by 1e9: everything falls in one window.
    assert peaks(arr(0.0, 100.0, 200.0), arr(1.0, 2.0, 1.5), 1.0) == [False, True, True]


@pytest.mark.parametrize("sort", [True, False])
@pytest.mark.parametrize("window", [0.0, 0.5, 3.0, 60.0, -1.0, NAN, math.inf])
def test_matches_the_reference(sort, window):
    rng = np.random.default_rng(8)
    n = 400
    times = np.cumsum(rng.integers(0, 3, size=n)).astype(np.float64) * S  # with repeated stamps
    if not sort:
        times = times[rng.permutation(n)]
    prices = np.round(10 + np.cumsum(rng.normal(size=n)), 1)  # ties
    prices[rng.random(n) < 0.05] = NAN
    want = ref_peaks(times.tolist(), prices.tolist(), window)
    assert peaks(times, prices, window) == want
    assert peaks(times[::-1].copy(), prices[::-1], window) == ref_peaks(times[::-1].tolist(), prices[::-1].tolist(), window)


def test_lengths_and_argument_types():
    with pytest.raises(ValueError, match="prices"):
        peaks(arr(0.0, 1.0, 2.0), arr(1.0, 2.0), 1.0)
    # Extra prices are ignored.
    assert peaks(arr(0.0, 1.0), arr(1.0, 2.0, 99.0), 5.0) == [False, True]
    with pytest.raises(TypeError, match="argument 'window'"):
        peaks(arr(0.0), arr(1.0), None)
    with pytest.raises(TypeError, match="argument 'times'"):
        peaks([0.0], arr(1.0), 1.0)
    with pytest.raises(TypeError, match="argument 'prices'"):
        peaks(arr(0.0), np.array([1], dtype=np.int64), 1.0)
    assert peaks(arr(0.0, 1.0), arr(1.0, 2.0), 1) == [False, True]
