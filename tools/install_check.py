"""Run by `make install-check` in a fresh virtual environment holding only `pip install .` and its
dependencies: one pool run with real children, then a query of the backup file it wrote."""
import os
import sys
import tempfile

import numpy as np

import zembra


def factor(date, code):
    return [float(date % 100), float(len(code))]


def main():
    assert "site-packages" in zembra.__file__, zembra.__file__
    with tempfile.TemporaryDirectory() as d:
        os.chdir(d)
        tasks = [[20240101 + i, f"{i:06d}"] for i in range(6)]
        r = zembra.run_pools_queue(factor, tasks, 2, "b.bin", 2)
        q = zembra.query_backup("b.bin")
        assert r.shape == q.shape == (6, 5), (r.shape, q.shape)
        assert sorted(q[:, 3].tolist()) == [float(t[0] % 100) for t in tasks]
        assert np.all(q[:, 4] == 6.0)
    print(f"installed zembra {zembra.__file__}: pool run and query ok")


if __name__ == "__main__":
    sys.exit(main())
