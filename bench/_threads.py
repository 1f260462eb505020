"""Peers on a fixed number of threads: NumPy's BLAS (and OpenMP) pools limited for one call, so a
row measured on n threads compares with a peer on n threads."""
from threadpoolctl import threadpool_limits


def on_threads(n, fn):
    """fn wrapped so that each call runs with the BLAS and OpenMP pools limited to n threads."""
    def run():
        with threadpool_limits(limits=n):
            return fn()
    return run
