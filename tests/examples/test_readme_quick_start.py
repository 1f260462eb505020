"""The README's quick start, copied out of the README at test time so that it cannot go stale."""
import os
import pathlib
import re
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def quick_start():
    text = README.read_text(encoding="utf-8")
    section = text.split("## Quick start", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    assert len(blocks) == 1, "the quick start holds one Python block"
    return blocks[0]


def test_quick_start_runs_and_resumes(tmp_path):
    script = tmp_path / "quick_start.py"
    script.write_text(quick_start() + "\nprint('ROWS', zembra.query_backup('results.bin').shape)\n", encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), TMPDIR=str(tmp_path))
    env.setdefault("PYTHON_INTERPRETER", sys.executable)
    for _ in range(2):  # the second run finds every task stored
        out = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                             timeout=120)
        assert out.returncode == 0, out.stderr + out.stdout
        assert "ROWS (8, 5)" in out.stdout, out.stdout


def test_quick_start_piped_to_the_prompt_is_refused(tmp_path):
    """Fed on stdin, as when pasted at the prompt, `factor` has no source and pickles by reference
    to `__main__`, which no child can load: the pool refuses it before it starts anything."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), TMPDIR=str(tmp_path))
    env.setdefault("PYTHON_INTERPRETER", sys.executable)
    out = subprocess.run([sys.executable, "-"], input=quick_start(), cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 1
    assert out.stderr.rstrip().endswith("ValueError: Cannot serialize the Python function. Please ensure the "
                                        "function can be pickled or provide source code."), out.stderr
    assert list(tmp_path.iterdir()) == []
