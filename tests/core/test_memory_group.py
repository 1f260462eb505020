"""Inside a memory cgroup the memory available is the room its limit leaves, not the host's free
memory: a block the group cannot hold is refused with a MemoryError naming the group's figure
before anything is allocated (without it the kernel's OOM killer ends the process), and a block
well inside the group is served. A real group is made below this process's own one; the test is
skipped where no writable memory cgroup exists."""
import json
import os
import re
import subprocess
import sys

import pytest

GROUP_LIMIT = 1 << 30

UNITS = {"bytes": 1, "KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30, "TiB": 1 << 40}


def own_memory_group():
    """(folder of this process's memory cgroup, "v1" or "v2"), or None."""
    try:
        with open("/proc/self/cgroup") as f:
            lines = [l.rstrip("\n").split(":", 2) for l in f]
        with open("/proc/self/mountinfo") as f:
            mounts = [l.split() for l in f]
    except OSError:
        return None
    v1 = next((p for _, c, p in lines if "memory" in c.split(",")), None)
    v2 = next((p for i, c, p in lines if i == "0" and c == ""), None)
    for m in mounts:
        sep = m.index("-")
        root, point, kind, opts = m[3], m[4], m[sep + 1], m[sep + 3].split(",")
        path = v1 if kind == "cgroup" and "memory" in opts else v2 if kind == "cgroup2" else None
        if path is None or not (root == "/" or path == root or path.startswith(root + "/")):
            continue
        folder = point + path[len(root.rstrip("/")):]
        if kind == "cgroup2":
            try:
                with open(os.path.join(folder, "cgroup.subtree_control")) as f:
                    if "memory" not in f.read().split():
                        continue
            except OSError:
                continue
        return folder.rstrip("/"), "v1" if kind == "cgroup" else "v2"
    return None


def make_group(parent, kind, name, limit):
    """A new group `name` below `parent`, limited to `limit` bytes when `limit` is set."""
    path = os.path.join(parent, name)
    os.mkdir(path)
    if limit is not None:
        with open(os.path.join(path, "memory.limit_in_bytes" if kind == "v1" else "memory.max"), "w") as f:
            f.write(str(limit))
    return path


@pytest.fixture(scope="module")
def memory_group():
    found = own_memory_group()
    if found is None or os.geteuid() != 0 or not os.access(found[0], os.W_OK):
        pytest.skip("no writable memory cgroup")
    base, kind = found
    made = []

    def make(limit_on_parent):
        name = f"zb-test-{os.getpid()}-{len(made)}"
        try:
            leaf = top = make_group(base, kind, name, GROUP_LIMIT)
            made.append(top)
            if limit_on_parent:
                leaf = make_group(top, kind, "leaf", None)
                made.append(leaf)
        except OSError as e:
            pytest.skip(f"cannot make a memory cgroup: {e}")
        return leaf

    yield make
    for path in reversed(made):
        try:
            os.rmdir(path)
        except OSError:
            pass


CHILD = r'''
import json, os, sys
import numpy as np
import zembra
out = {}
def outcome(call):
    try:
        r = eval(call)
        return "served " + repr(getattr(r, "shape", None))
    except MemoryError as e:
        return "MemoryError: " + str(e)
refused = [
    "zembra.dct_1d(np.ones(1), 300_000_000)",
    "zembra.dct_2d(np.ones((1, 300)), 1_000_000)",
    "zembra.gaussian_copula_sample_py(0.5, 40_000_000)",
    "zembra.t_copula_sample_py(0.5, 4.0, 40_000_000)",
    "zembra.fast_correlation_matrix(np.random.default_rng(0).normal(size=(10, 12_000)))",
]
for call in refused:
    out[call] = outcome(call)
# about 30 % of the group: 40 million float64 values
out["served"] = outcome("zembra.dct_1d(np.ones(1), 40_000_000)")
# a forked child stays in the group and sees the same limit
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(r)
    os.write(w, outcome(refused[0]).encode())
    os._exit(0)
os.close(w)
forked = b""
while chunk := os.read(r, 65536):
    forked += chunk
os.waitpid(pid, 0)
out["forked"] = forked.decode()
print(json.dumps(out, ensure_ascii=False))
'''


def figure_bytes(message):
    m = re.search(r"当前可用内存仅 (\d+(?:\.\d)?) (bytes|KiB|MiB|GiB|TiB)$", message)
    assert m, message
    return float(m.group(1)) * UNITS[m.group(2)]


@pytest.mark.parametrize("limit_on_parent", [False, True], ids=["own-group", "parent-group"])
def test_the_groups_room_is_the_memory_available(memory_group, limit_on_parent):
    group = memory_group(limit_on_parent)
    procs = os.path.join(group, "cgroup.procs")

    def enter_group():
        with open(procs, "w") as f:
            f.write(str(os.getpid()))

    r = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=300,
                       preexec_fn=enter_group, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    assert r.returncode == 0, (r.returncode, r.stderr[-3000:])
    out = json.loads(r.stdout.strip().splitlines()[-1])
    served, forked = out.pop("served"), out.pop("forked")
    for call, message in list(out.items()) + [("forked", forked)]:
        assert message.startswith("MemoryError: "), (call, message)
        assert "：需要 " in message, message
        # the group's room (what the child does not hold yet of its 1 GiB), not the host's
        assert 0.5 * GROUP_LIMIT < figure_bytes(message) <= GROUP_LIMIT, message
    assert served == "served (40000000,)"
