import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = ROOT / "tests" / "data"

# The module is imported from the development build tree unless it is installed.
_build = ROOT / "build" / "dev" / "python"
if _build.is_dir() and str(_build) not in sys.path:
    sys.path.insert(0, str(_build))
os.environ.setdefault("PYTHON_INTERPRETER", sys.executable)
