import os
import pathlib
import signal
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = ROOT / "tests" / "data"

# The module is imported from the development build tree unless it is installed.
_build = ROOT / "build" / "dev" / "python"
if _build.is_dir() and str(_build) not in sys.path:
    sys.path.insert(0, str(_build))
os.environ.setdefault("PYTHON_INTERPRETER", sys.executable)

# A suite started in the background of a non-interactive shell inherits SIGINT as ignored, and every
# child interpreter a test starts would inherit that too and never see a Ctrl-C. With the
# interpreter's own handler here, a child starts with the default disposition, as from a terminal.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
