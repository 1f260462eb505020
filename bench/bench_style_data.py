"""Style data loading against pyarrow + pandas + NumPy: read the style file, group the rows by date and
compute one least-squares projection (X'X)^-1 X' per date.

    python bench/bench_style_data.py     # time and peak memory per case

Default: 250 dates x 2,000 stocks. ZEMBRA_BENCH_LARGE=1 uses the research size 2,500 x 5,000
(12.5 million rows, about 2.4 GB of matrices).
"""
import os
import tempfile

import numpy as np
import pyarrow.parquet as pq

from _style import quiet_stdout, write_style_file

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"
LARGE = os.environ.get("ZEMBRA_BENCH_LARGE") == "1"
D, N = (3, 20) if SMOKE else ((2_500, 5_000) if LARGE else (250, 2_000))


def style_file(dates=D, stocks=N):
    path = os.path.join(tempfile.gettempdir(), f"zembra_bench_style_{dates}x{stocks}.parquet")
    if not os.path.exists(path):
        rng = np.random.default_rng(0)
        write_style_file(path, np.arange(dates, dtype=np.int64) + 20100101, stocks,
                         rng.normal(size=(dates * stocks, 11)))
    return path


def numpy_projections(path):
    import pandas as pd

    df = pq.read_table(path).to_pandas()
    styles = df.columns[2:13]
    out = {}
    for date, g in df.groupby(df.columns[0], sort=True):
        if len(g) < 12:
            continue
        X = np.column_stack([g[styles].to_numpy(np.float64), np.ones(len(g))])
        out[date] = (g[df.columns[1]].tolist(), X, np.linalg.pinv(X))
    return out


def cases():
    import _zembra_testing as zt

    path = style_file()

    def load():
        with quiet_stdout():
            return zt.style_load_counts(path)

    yield (f"load_style_data {D} dates x {N} stocks", load,
           "read_table + pandas groupby + numpy pinv", lambda: numpy_projections(path))


if __name__ == "__main__":
    import sys

    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    import _peak

    _peak.main(os.path.abspath(__file__), cases)
