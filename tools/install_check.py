"""Run by `make install-check` in a fresh virtual environment holding only `pip install .` and its
dependencies: importing it starts no thread, an eigenvalue spectrum loads LAPACK, one pool run with
real children, then a query of the backup file it wrote; the type stubs lie beside the installed
module, with no typed marker of site-packages and no test-only extension."""
import os
import pathlib
import sys
import tempfile

import numpy as np
import pyarrow  # noqa: F401  (its allocator starts a thread of its own when loaded)

THREADS_BEFORE = len(os.listdir("/proc/self/task"))
import zembra  # noqa: E402

THREADS_AFTER = len(os.listdir("/proc/self/task"))


def factor(date, code):
    return [float(date % 100), float(len(code))]


def main():
    assert "site-packages" in zembra.__file__, zembra.__file__
    # The type stubs are installed beside the module, and also as the stub package mypy reads; no
    # top-level typed marker (site-packages' own py.typed would be shared by every distribution)
    # and no test-only extension.
    here = pathlib.Path(zembra.__file__).parent
    for stub in ("zembra.pyi", "zembra-stubs/__init__.pyi"):
        assert (here / stub).is_file(), (stub, sorted(os.listdir(here)))
    assert (here / "zembra.pyi").read_bytes() == (here / "zembra-stubs" / "__init__.pyi").read_bytes()
    assert not (here / "py.typed").exists(), sorted(os.listdir(here))
    assert not list(here.glob("_zembra_testing*")), sorted(os.listdir(here))
    record = next(here.glob("zembra-*.dist-info")) / "RECORD"
    owned = sorted(line.split(",")[0] for line in record.read_text().splitlines())
    assert not [f for f in owned if f == "py.typed" or "_zembra_testing" in f], owned
    # Importing starts no thread; the first eigenvalue spectrum loads LAPACK, which runs on its caller.
    assert THREADS_AFTER == THREADS_BEFORE, (THREADS_BEFORE, THREADS_AFTER)
    spectra = zembra.matrix_eigenvalue_analysis(np.random.default_rng(0).uniform(1e3, 1e5, (237, 4)))
    assert spectra.shape == (237, 4) and np.isfinite(spectra).all()
    assert any("/libopenblas" in line for line in open("/proc/self/maps"))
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
