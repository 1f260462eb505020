"""A full disk for one call: the call runs in a child interpreter whose file-size limit
(RLIMIT_FSIZE) is set just before it. The interpreter ignores SIGXFSZ, so every write past the
limit fails with EFBIG ("File too large") the way a write fails on a full disk."""
import json
import os
import subprocess
import sys
import textwrap

PYTHON = os.environ.get("PYTHON_INTERPRETER", sys.executable)
FULL = os.strerror(27)  # EFBIG: "File too large"


def under_limit(tmp_path, limit, body, timeout=120):
    """Runs `body` (which sets `result`) in a child interpreter whose files cannot grow past
    `limit` bytes; its outcome: {"result": repr} or {"error": type name, "message": text}, and the
    child's console output."""
    script = textwrap.dedent("""\
        import json, os, resource, signal, sys
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        import zembra
        resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))
        try:
        {body}
            out = {{"result": repr(result)}}
        except Exception as e:
            out = {{"error": type(e).__name__, "message": str(e)}}
        sys.stdout.write("\\n@@" + json.dumps(out, ensure_ascii=False) + "\\n")
        """).format(limit=limit, body=textwrap.indent(textwrap.dedent(body), "    "))
    path = tmp_path / "under_limit.py"  # a file, so that the pools can read a function's source
    path.write_text(script, encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), PYTHON_INTERPRETER=PYTHON,
               TMPDIR=str(tmp_path), PYTHONDONTWRITEBYTECODE="1")
    r = subprocess.run([sys.executable, str(path)], cwd=tmp_path, env=env, capture_output=True, timeout=timeout)
    stdout, stderr = r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")
    assert r.returncode == 0, stderr + stdout
    lines = [line for line in stdout.split("\n") if line.startswith("@@")]
    assert len(lines) == 1, stderr + stdout
    return json.loads(lines[0][2:]), stdout, stderr
