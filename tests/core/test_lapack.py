"""LAPACK (OpenBLAS) in a process that imports the module: importing starts no thread, the library
is loaded on the first eigenvalue spectrum and starts no threads of its own, and a process short of
address space gets the spectra or a MemoryError naming the function, never a call that retries its
work buffer for ever. Each case runs in a child interpreter with its own limit and a timeout."""
import os
import resource
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import zembra

SPECTRA = ["matrix_eigenvalue_analysis", "matrix_eigenvalue_analysis_optimized", "matrix_eigenvalue_analysis_modified"]
# Generous bounds for calls that take well under a second; a call that retries its buffer never ends.
TIMEOUT = 60


def volumes():
    return np.random.default_rng(0).uniform(1e3, 1e5, (237, 3))


def run_child(code, limit_bytes=None, timeout=TIMEOUT):
    def lower_limit():
        resource.setrlimit(resource.RLIMIT_AS, (limit_bytes, resource.RLIM_INFINITY))

    try:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                              timeout=timeout, preexec_fn=lower_limit if limit_bytes else None)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the child did not end within {timeout} s: {e.stdout!r} {e.stderr!r}")


@pytest.mark.parametrize("before, allowed", [
    ("import numpy, pyarrow", set()),
    # the Arrow allocator of the pyarrow wheel, which the module links, starts its own thread
    ("import numpy", {"jemalloc_bg_thd"}),
])
def test_import_starts_no_thread(before, allowed):
    r = run_child(f"""
        import os
        {before}
        def threads():
            return {{t: open(f"/proc/self/task/{{t}}/comm").read().strip() for t in os.listdir("/proc/self/task")}}
        old = threads()
        import zembra
        new = {{t: n for t, n in threads().items() if t not in old}}
        print(sorted(new.values()))
        print(any("/libopenblas" in line for line in open("/proc/self/maps")))
        # the first spectrum loads the library, which is to run every call on its caller
        import ctypes, numpy as np
        zembra.matrix_eigenvalue_analysis(np.random.default_rng(0).uniform(1e3, 1e5, (237, 12)))
        lib = ctypes.CDLL(next(l.split()[-1] for l in open("/proc/self/maps") if "/libopenblas" in l))
        print(lib.openblas_get_num_threads())
    """)
    assert r.returncode == 0, r.stderr
    names, mapped, blas_threads = r.stdout.split("\n")[:3]
    assert set(eval(names)) <= allowed, names
    assert mapped == "False"
    assert blas_threads == "1"


@pytest.mark.parametrize("name", SPECTRA)
def test_spectrum_under_a_2_gib_address_space(name):
    # Import, a call whose columns run in the pool, and exit, with RLIMIT_AS at 2 GiB.
    expected = getattr(zembra, name)(volumes()).tobytes().hex()
    r = run_child(f"""
        import numpy as np
        import zembra
        x = np.random.default_rng(0).uniform(1e3, 1e5, (237, 3))
        print(zembra.{name}(x).tobytes().hex())
    """, limit_bytes=2 << 30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == expected


@pytest.mark.parametrize("name", SPECTRA)
@pytest.mark.parametrize("warm", ["threads only", "solved before"])
def test_spectrum_with_60_mib_of_address_space_left(name, warm):
    # The pool's threads are started first by a call on NaN columns (no solve runs). With no work
    # buffer yet, 60 MiB cannot hold one: MemoryError naming the function, at once. When an earlier
    # solve mapped the buffers, the same limit still gives the result.
    expected = getattr(zembra, name)(volumes()).tobytes().hex()
    r = run_child(f"""
        import resource, time
        import numpy as np
        import zembra
        f = zembra.{name}
        x = np.random.default_rng(0).uniform(1e3, 1e5, (237, 3))
        f(np.full((237, 400), np.nan))
        if {warm == "solved before"}:
            f(np.random.default_rng(1).uniform(1e3, 1e5, (237, 400)))
        vm = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (60 << 20), resource.RLIM_INFINITY))
        t = time.monotonic()
        try:
            out = f(x).tobytes().hex()
        except MemoryError as e:
            out = "MemoryError: " + str(e)
        print(out)
        print(time.monotonic() - t)
    """, timeout=30)
    assert r.returncode == 0, r.stderr
    out, seconds = r.stdout.split("\n")[:2]
    if warm == "solved before":
        assert out == expected
    else:
        assert out.startswith(f"MemoryError: {name}(): not enough memory"), out
        assert "LAPACK work buffer" in out, out
    assert float(seconds) < 10


@pytest.mark.parametrize("margin_mib", [8, 24])
def test_a_spectrum_that_cannot_load_the_library_raises_memory_error_and_the_next_call_loads_it(margin_mib):
    # Nothing solved or loaded before the limit: the library's own mapping does not fit (or its work
    # buffer does not). Either way a MemoryError naming the function, and once the limit is lifted
    # the next call loads the library and gives the result.
    name = SPECTRA[0]
    expected = getattr(zembra, name)(volumes()).tobytes().hex()
    r = run_child(f"""
        import resource
        import numpy as np
        import zembra
        x = np.random.default_rng(0).uniform(1e3, 1e5, (237, 3))
        vm = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + ({margin_mib} << 20), resource.RLIM_INFINITY))
        try:
            out = zembra.{name}(x).tobytes().hex()
        except MemoryError as e:
            out = "MemoryError: " + str(e)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(out)
        print(zembra.{name}(x).tobytes().hex())
    """)
    assert r.returncode == 0, r.stderr
    out, after = r.stdout.split("\n")[:2]
    assert out.startswith(f"MemoryError: {name}(): "), out
    assert after == expected


def test_forked_child_solves_with_the_parents_bits():
    r = run_child("""
        import os
        import numpy as np
        import zembra
        x = np.random.default_rng(0).uniform(1e3, 1e5, (237, 24))
        ref = zembra.matrix_eigenvalue_analysis(x)
        pid = os.fork()
        if pid == 0:
            ok = (zembra.matrix_eigenvalue_analysis(x) == ref).all()
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "0"
