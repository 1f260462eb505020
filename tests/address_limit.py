"""Memory that runs out for one call: the call runs in a child interpreter whose address space
(RLIMIT_AS) is capped just before it, at what the child already maps plus `headroom` bytes (a
negative headroom: no new mapping at all succeeds)."""
import json
import os
import subprocess
import sys
import textwrap

PYTHON = os.environ.get("PYTHON_INTERPRETER", sys.executable)
NO_MEMORY = os.strerror(12)  # ENOMEM: "Cannot allocate memory"


def under_address_limit(tmp_path, setup, call, headroom, timeout=120):
    """Runs `setup` (unlimited), then `call` (an expression) under the cap. Returns
    {"result": repr} or {"error": type name, "message": text}."""
    script = textwrap.dedent("""\
        import json, os, resource, sys
        import numpy as np
        import zembra
        {setup}
        def mapped():
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith("VmSize:"):
                        return int(line.split()[1]) * 1024
        cap = max(1 << 20, mapped() + {headroom})
        resource.setrlimit(resource.RLIMIT_AS, (cap, resource.RLIM_INFINITY))
        try:
            out = {{"result": repr({call})}}
        except Exception as e:
            out = {{"error": type(e).__name__, "message": str(e)}}
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        sys.stdout.write("\\n@@" + json.dumps(out, ensure_ascii=False) + "\\n")
        """).format(setup=textwrap.dedent(setup), call=call, headroom=int(headroom))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), ZEMBRA_NUM_THREADS="2")
    r = subprocess.run([PYTHON, "-c", script], cwd=tmp_path, env=env, capture_output=True, timeout=timeout)
    stdout, stderr = r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")
    assert r.returncode == 0, stderr + stdout
    lines = [line for line in stdout.split("\n") if line.startswith("@@")]
    assert len(lines) == 1, stderr + stdout
    return json.loads(lines[0][2:])
