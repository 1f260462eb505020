"""Helpers of the tests that compare a kernel's vector roads with its one-at-a-time twin bit for
bit: uint64 views, the memory layouts every road must accept, and the child process that runs a
check with the scalar paths forced (ZEMBRA_SCALAR=1)."""
import os
import subprocess
import sys

import numpy as np

TESTS = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(TESTS)


def bits(a):
    """The float64 values of `a` as their uint64 patterns (NaN payloads and signs count)."""
    return np.ascontiguousarray(np.asarray(a, dtype=np.float64)).view(np.uint64)


def layouts(d):
    """(name, view) pairs of the same 2-D values: C order, Fortran order, strided, reversed."""
    yield "C", d
    yield "F", np.asfortranarray(d)
    wide = np.zeros((d.shape[0], 2 * d.shape[1]))
    wide[:, ::2] = d
    yield "strided", wide[:, ::2]
    yield "reversed", d[::-1, ::-1]


def run_with_scalar_roads(code):
    """Runs `code` in a child interpreter with ZEMBRA_SCALAR=1, from the repository root (so
    `tests.<domain>.<module>` imports), and fails the test when it fails."""
    path = os.pathsep.join(p for p in (TESTS, *sys.path) if p)
    env = dict(os.environ, ZEMBRA_SCALAR="1", PYTHONPATH=path)
    subprocess.run([sys.executable, "-c", code], env=env, cwd=ROOT, check=True)
