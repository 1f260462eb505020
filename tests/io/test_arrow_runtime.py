"""The module runs on the Arrow C++ and Parquet libraries of the installed pyarrow wheel."""
import shutil
import subprocess

import pyarrow
import pytest

import _zembra_testing as zt
import zembra


def test_linked_arrow_is_the_wheels():
    assert zt.arrow_runtime_version() == pyarrow.__version__ == "26.0.1"


@pytest.mark.skipif(shutil.which("readelf") is None, reason="readelf not installed")
def test_module_needs_the_wheel_libraries_through_its_rpath():
    out = subprocess.run(["readelf", "-d", zembra.__file__], capture_output=True, text=True, check=True).stdout
    assert "[libarrow.so.2600]" in out
    assert "[libparquet.so.2600]" in out
    runpath = [line for line in out.splitlines() if "RUNPATH" in line or "RPATH" in line]
    assert runpath and runpath[0].rstrip().endswith("[$ORIGIN/pyarrow]")
