"""Loading a Python file by path as a namespace: the bench files borrow the plain-Python reference
implementations kept beside the tests, and the peak-memory helper loads a bench file in a child."""
import runpy
import types


def load_file(path):
    return types.SimpleNamespace(**runpy.run_path(str(path)))
