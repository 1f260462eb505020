"""A child interpreter whose address space is lowered to what it already maps plus a margin, so that
"the memory available" is small and the same on every machine: the script's calls that ask for more
must be refused (or fail cleanly) while the test process itself is never affected."""
import json
import os
import subprocess
import sys
import textwrap

NO_MEMORY = os.strerror(12)  # ENOMEM: "Cannot allocate memory"

PREAMBLE = r'''
import json, resource, sys
def lower_limit(margin):
    """Caps the address space at what is mapped now plus `margin` bytes (a negative margin: no new
    mapping at all succeeds)."""
    vm = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (max(1 << 20, vm + margin), resource.RLIM_INFINITY))
def outcome(call):
    """'ok: <repr>' for a value, 'MemoryError: <text>' for a MemoryError; anything else propagates."""
    try:
        return "ok: " + repr(call())
    except MemoryError as e:
        return "MemoryError: " + str(e)
'''


def run_limited(script, *args, timeout=120, cwd=None):
    """Runs `script` (which calls lower_limit(margin) once its inputs exist and prints one JSON line
    last) in a child; returns the decoded line. The child must exit 0."""
    # OpenBLAS and the module's pool start their threads at import: one thread each keeps their
    # stacks out of the margin the call under test is given.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", ZEMBRA_NUM_THREADS="1", MALLOC_ARENA_MAX="2")
    r = subprocess.run([sys.executable, "-c", PREAMBLE + textwrap.dedent(script), *map(str, args)],
                       capture_output=True, text=True, timeout=timeout, env=env, cwd=cwd)
    assert r.returncode == 0, (r.returncode, r.stderr[-3000:])
    return json.loads(r.stdout.strip().splitlines()[-1])


CALL_SCRIPT = r'''
import numpy as np, zembra
setup, call, margin = sys.argv[1], sys.argv[2], int(sys.argv[3])
env = {"np": np, "zembra": zembra}
env["x"] = eval(setup, env)
lower_limit(margin)
rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
out = outcome(lambda: eval(call, env))
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - rss
print(json.dumps({"out": out, "rss_growth_kib": grown}))
'''


def call_under_limit(setup, call, margin=256 << 20):
    """The outcome of `call` (an expression over `x`, the value of `setup` built before the limit
    is lowered) in a child with `margin` bytes of address space left, and how much its resident
    size grew during the call (KiB)."""
    r = run_limited(CALL_SCRIPT, setup, call, margin)
    return r["out"], r["rss_growth_kib"]


def size_pattern(function):
    """The refusal of an argument-sized block: the function's name first, the bytes it needs and
    the memory available last."""
    import re
    return re.compile(rf"MemoryError: {re.escape(function)}\(\): .+：需要 (超过 )?\d+(\.\d)? (bytes|KiB|MiB|GiB|TiB|PiB|EiB)"
                      r"，当前可用内存仅 \d+(\.\d)? (bytes|KiB|MiB|GiB|TiB|PiB|EiB)")


STATEMENT_SCRIPT = r'''
import numpy as np, zembra
setup, call, margin = sys.argv[1], sys.argv[2], int(sys.argv[3])
env = {"np": np, "zembra": zembra}
exec(setup, env)
lower_limit(margin)
try:
    out = {"result": repr(eval(call, env))}
except Exception as e:
    out = {"error": type(e).__name__, "message": str(e)}
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(json.dumps(out, ensure_ascii=False))
'''


def under_address_limit(tmp_path, setup, call, headroom, timeout=120):
    """Runs the statements `setup` (no limit), then the expression `call` with `headroom` bytes of
    address space left, in a child working in `tmp_path`. Returns {"result": repr} or
    {"error": type name, "message": text}."""
    return run_limited(STATEMENT_SCRIPT, textwrap.dedent(setup), call, int(headroom), timeout=timeout, cwd=tmp_path)
