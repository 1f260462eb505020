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

from failed_allocation import failing_allocator  # noqa: F401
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


try:
    import threadpoolctl
except ImportError:
    threadpoolctl = None

FOUR_SPECTRA = SPECTRA + ["matrix_eigenvalue_analysis_modified_ultra"]
SPECTRA_DIGEST = f"""
    import hashlib, os
    import numpy as np
    import zembra
    table = np.random.default_rng(1).uniform(1e3, 1e5, (237, 40))
    def spectra():
        h = hashlib.sha256()
        for name in {FOUR_SPECTRA!r}:
            h.update(getattr(zembra, name)(table).tobytes())
        return h.hexdigest()
    def threads():
        return sorted(os.listdir("/proc/self/task"))
"""


@pytest.mark.skipif(threadpoolctl is None, reason="threadpoolctl is not installed")
def test_threadpoolctl_changes_neither_the_spectra_nor_the_threads():
    # threadpoolctl finds the module's OpenBLAS and sets its threads: inside a limit, and while
    # another thread keeps changing the limit, the spectra keep their bits, and no thread of the
    # library outlives a call.
    r = run_child(textwrap.dedent(SPECTRA_DIGEST) + textwrap.dedent("""
        import threading
        import threadpoolctl
        ref = spectra()  # loads the library
        ours = threadpoolctl.ThreadpoolController().select(prefix="libopenblas")
        assert ours.lib_controllers, threadpoolctl.threadpool_info()
        before = threads()
        with threadpoolctl.threadpool_limits(limits=3):
            print(spectra() == ref, threads() == before)
        print(threads() == before)
        done = threading.Event()
        def flip():
            while not done.is_set():
                ours.limit(limits=3)
                ours.limit(limits=1)
        flipper = threading.Thread(target=flip)
        flipper.start()
        try:
            print(all(spectra() == ref for _ in range(3)))
        finally:
            done.set()
            flipper.join()
        spectra()
        print(threads() == before)
    """), timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True"] * 5, r.stdout


@pytest.mark.skipif(threadpoolctl is None, reason="threadpoolctl is not installed")
def test_a_spectrum_inside_a_threadpoolctl_limit_with_little_address_space_left():
    # Threads the limit started would each need a work buffer the address space cannot hold.
    name = "matrix_eigenvalue_analysis_modified"
    r = run_child(f"""
        import resource
        import numpy as np
        import threadpoolctl
        import zembra
        x = np.random.default_rng(0).uniform(1e3, 1e5, (1200, 2))
        ref = zembra.{name}(x).tobytes()
        with threadpoolctl.threadpool_limits(limits=3):
            vm = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")) * 1024
            resource.setrlimit(resource.RLIMIT_AS, (vm + (40 << 20), resource.RLIM_INFINITY))
            print(zembra.{name}(x).tobytes() == ref)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "True"


def test_forked_child_solves_at_its_parents_tight_limit():
    # The parent's buffers are mapped, then its address space is capped just above its size: the
    # parent still solves, and so does a child it forks, on the buffers it inherited.
    r = run_child(f"""
        import os, resource
        import numpy as np
        import zembra
        x = np.random.default_rng(0).uniform(1e3, 1e5, (237, 40))
        names = {SPECTRA!r}
        ref = [getattr(zembra, n)(x).tobytes() for n in names]
        vm = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (40 << 20), resource.RLIM_INFINITY))
        print([getattr(zembra, n)(x).tobytes() for n in names] == ref)
        pid = os.fork()
        if pid == 0:
            try:
                same = [getattr(zembra, n)(x).tobytes() for n in names] == ref
                os._exit(0 if same else 1)
            except MemoryError as e:
                os.write(2, str(e).encode())
                os._exit(2)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "0"], (r.stdout, r.stderr)


def test_a_failed_allocation_in_a_first_spectrum_is_a_memory_error(failing_allocator, tmp_path):
    # A child forked after the inputs were built makes its first spectrum (which loads OpenBLAS)
    # with its n-th allocation failing, for every n the call makes. The call gives the result or a
    # MemoryError, and the next call the result; no failure inside the library, its loading or its
    # runtime ends the process (the process goes on; see below for the next call). A death whose failed allocation was elsewhere (the start of the
    # call's thread pool in a forked child) is told apart by the failed allocation's stack.
    name = "matrix_eigenvalue_analysis_modified"
    ref = getattr(zembra, name)(volumes()).tobytes().hex()
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import ctypes, os, signal
        import numpy as np
        import zembra
        shim = ctypes.CDLL({failing_allocator!r})
        x = np.random.default_rng(0).uniform(1e3, 1e5, (237, 3))
        for n in range(1, 2000):
            err, out = (os.path.join({str(tmp_path)!r}, f"{{what}}-{{n}}") for what in ("stderr", "outcome"))
            pid = os.fork()
            if pid == 0:
                signal.alarm(120)  # a child that hangs ends, rather than outliving the test
                os.dup2(os.open(err, os.O_WRONLY | os.O_CREAT | os.O_TRUNC), 2)
                shim.failing_allocations_arm(n)
                try:
                    got = zembra.{name}(x).tobytes().hex()
                except MemoryError:
                    got = "MemoryError"
                fired = shim.failing_allocations_fired()
                shim.failing_allocations_arm(0)
                try:  # after a failure, the next call
                    again = zembra.{name}(x).tobytes().hex() if got == "MemoryError" else got
                except MemoryError:
                    again = "MemoryError"
                with open(out, "w") as f:
                    f.write(f"{{fired}} {{got}} {{again}}")
                os._exit(0)
            _, status = os.waitpid(pid, 0)
            code = os.waitstatus_to_exitcode(status)
            if code != 0:
                print(n, "died", code, open(err).read().replace("\\n", " "), flush=True)
                continue
            fired, got, again = open(out).read().split()
            print(n, got, again, flush=True)
            if fired == "0":
                break
    """)], capture_output=True, text=True, timeout=600,
        env={**os.environ, "LD_PRELOAD": failing_allocator, "FAILING_ALLOCATIONS": "1", "FAILING_ALLOCATIONS_MMAP": "1",
             "FAILING_ALLOCATIONS_TRACE": "1"})
    assert r.returncode == 0, r.stderr
    lines = [line.split(" ", 3) for line in r.stdout.splitlines()]
    assert lines and lines[-1][1] == ref, r.stdout[-2000:]  # the sweep passed the call's last allocation
    library = ("libopenblas", "libgfortran", "libquadmath", "dlopen")
    ours = [line for line in lines if line[1] == "died" and any(w in line[3] for w in library)]
    assert not ours, ours[:3]
    for line in lines:
        if line[1] != "died":
            # A load that failed may fail again: the loader keeps a mark of the failed load on the
            # runtime loaded at import, so that the runtime is left out of the library's symbols.
            assert (line[1], line[2]) in ((ref, ref), ("MemoryError", ref), ("MemoryError", "MemoryError")), line
