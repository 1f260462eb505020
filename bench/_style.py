"""Shared by the style-data benchmarks: a cached synthetic style file and a quiet fd 1."""
import contextlib
import os

import numpy as np


def write_style_file(path, dates, stocks, exposures):
    """Writes the style file of len(dates) x stocks rows (date, code, s0..s10) to path, atomically.

    exposures: float64 of shape (len(dates) * stocks, 11), rows date by date."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    d = np.repeat(np.asarray(dates, np.int64), stocks)
    codes = pa.array([f"{i:06d}" for i in range(stocks)] * len(dates))
    cols = [pa.array(d), codes] + [pa.array(exposures[:, k]) for k in range(11)]
    tmp = path + f".{os.getpid()}.tmp"
    pq.write_table(pa.table(cols, names=["date", "code"] + [f"s{k}" for k in range(11)]), tmp)
    os.replace(tmp, path)


@contextlib.contextmanager
def quiet_stdout():
    """The style loader prints its status lines to fd 1, where the timing child reports too."""
    saved = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(null)
