"""Backup store: writing and reading back a result file, against NumPy structured memmaps."""
import atexit
import os
import shutil
import tempfile

import numpy as np

import zembra

SMOKE = os.environ.get("ZEMBRA_BENCH_SMOKE") == "1"  # tiny inputs for the smoke pass
N_RECORDS = 2_000 if SMOKE else 1_000_000
N_FACTORS = 20


def record_dtype(nf):
    return np.dtype([("date", "<i8"), ("hash", "<u8"), ("ts", "<i8"), ("nfac", "<u4"), ("clen", "<u4"),
                     ("code", "S32"), ("facs", "<f8", (nf,)), ("cs", "<u4")])


def header(count, nf):
    return (b"ZMBACKUP" + np.array([2], "<u4").tobytes() + np.array([count], "<u8").tobytes()
            + np.array([68 + 8 * nf, nf], "<u4").tobytes() + b"\0" * 36)


def make_records(n, nf, seed=1):
    rng = np.random.default_rng(seed)
    rec = np.zeros(n, record_dtype(nf))
    rec["date"] = 20200101 + rng.integers(0, 250, n)
    rec["ts"] = 1_700_000_000_000 + np.arange(n)
    rec["nfac"] = nf
    rec["clen"] = 6
    rec["code"] = np.char.zfill(rng.integers(0, 5000, n).astype("S6"), 6)
    rec["facs"] = rng.normal(size=(n, nf))
    return rec


def memmap_view(path, nf):
    return np.memmap(path, dtype=record_dtype(nf), mode="r", offset=64)


def cases():
    tmp = tempfile.mkdtemp(prefix="zb_bench_backup_")
    atexit.register(shutil.rmtree, tmp, True)
    path = os.path.join(tmp, "b.bin")
    rec = make_records(N_RECORDS, N_FACTORS)
    with open(path, "wb") as f:
        f.write(header(N_RECORDS, N_FACTORS))
        rec.tofile(f)
    dates = list(range(20200101, 20200126))   # 10% of the dates
    codes = [f"{i:06d}" for i in range(0, 5000, 10)]
    dates_np = np.array(dates)
    codes_np = np.array([c.encode() for c in codes], "S32")

    try:
        import _zembra_testing as zt
    except ImportError:
        zt = None
    if zt is not None:
        nw = min(100_000, N_RECORDS)
        # The results go in as arrays: the pools' collector hands the store decoded results, never
        # Python objects, so a list of tuples would time the conversion of 2 million floats instead.
        w_dates, w_ts = rec["date"][:nw].copy(), rec["ts"][:nw].copy()
        w_codes = [c.decode() for c in rec["code"][:nw]]
        w_facs = np.ascontiguousarray(rec["facs"][:nw])
        wpath = os.path.join(tmp, "w.bin")

        def write_zb():
            if os.path.exists(wpath):
                os.remove(wpath)
            zt.store_append_columns(wpath, w_dates, w_codes, w_ts, w_facs, 5000)

        def write_np():
            with open(wpath + ".np", "wb") as f:
                f.write(header(nw, N_FACTORS))
                rec[:nw].tofile(f)
                f.flush()
                os.fsync(f.fileno())

        def write_np_batches():
            # The same commit per batch as the store: the records made durable, then the header's
            # count, then that made durable.
            p = wpath + ".npb"
            with open(p, "wb") as f:
                f.write(header(0, N_FACTORS))
                for i in range(0, nw, 5000):
                    rec[i:i + 5000].tofile(f)
                    f.flush()
                    os.fdatasync(f.fileno())
                    os.pwrite(f.fileno(), np.array([i + 5000], "<u8").tobytes(), 12)
                    os.fdatasync(f.fileno())

        yield ("append_backup_batch 1e5 x 20 (batches of 5000)", write_zb, "numpy tofile + fsync", write_np)
        yield ("append_backup_batch 1e5 x 20 (batches of 5000)", write_zb,
               "numpy tofile, 2 fdatasyncs per batch", write_np_batches)

    def np_full():
        mm = memmap_view(path, N_FACTORS)
        out = np.empty((len(mm), N_FACTORS + 3))
        out[:, 0] = mm["date"]
        out[:, 1] = np.nan
        out[:, 2] = mm["ts"]
        out[:, 3:] = mm["facs"]
        return out

    yield ("query_backup 1e6 x 20", lambda: zembra.query_backup(path), "memmap gather to matrix", np_full)

    def np_fields(mask=None):
        mm = memmap_view(path, N_FACTORS)
        if mask is not None:
            mm = mm[mask(mm)]
        return {"date": np.array(mm["date"]), "code": mm["code"].astype("U"), "timestamp": np.array(mm["ts"]),
                "factors": np.array(mm["facs"])}

    yield ("query_backup_fast whole", lambda: zembra.query_backup_fast(path), "memmap fields", np_fields)
    yield ("query_backup_fast dates 10%", lambda: zembra.query_backup_fast(path, dates=dates),
           "memmap + np.isin(date)", lambda: np_fields(lambda m: np.isin(m["date"], dates_np)))
    # One column of a 50-factor file.
    path50 = os.path.join(tmp, "b50.bin")
    rec50 = make_records(N_RECORDS, 50, seed=2)
    with open(path50, "wb") as f:
        f.write(header(N_RECORDS, 50))
        rec50.tofile(f)
    del rec50

    def np_column(mask=False):
        mm = memmap_view(path50, 50)
        if mask:
            m = np.isin(mm["date"], dates_np)
            return np.array(mm["facs"][m, 17])
        return np.array(mm["facs"][:, 17])

    yield ("query_backup_factor_only_ultra_fast 1e6 x 50", lambda: zembra.query_backup_factor_only_ultra_fast(path50, 17),
           "memmap column gather", np_column)
    yield ("query_backup_factor_only 1e6 x 50", lambda: zembra.query_backup_factor_only(path50, 17),
           "memmap column gather", np_column)
    yield ("query_backup_single_column 1e6 x 50", lambda: zembra.query_backup_single_column(path50, 17),
           "memmap date+code+column", lambda: (np.array(memmap_view(path50, 50)["date"]),
                                                memmap_view(path50, 50)["code"].astype("U"), np_column()))
    yield ("query_backup_factor_only_with_filter dates 10%",
           lambda: zembra.query_backup_factor_only_with_filter(path50, 17, dates=dates),
           "memmap + np.isin(date) gather", lambda: np_column(True))
    yield ("query_backup_single_column_with_filter dates 10%",
           lambda: zembra.query_backup_single_column_with_filter(path50, 17, dates=dates),
           "memmap + np.isin(date) gather", lambda: np_column(True))
    yield ("query_backup_fast codes 10%", lambda: zembra.query_backup_fast(path, codes=codes),
           "memmap + np.isin(code)", lambda: np_fields(lambda m: np.isin(m["code"], codes_np)))


def cache_cases():
    """One column through the column-block cache (widths 1, 8, 32), 1e6 records x 70 factors."""
    tmp = tempfile.mkdtemp(prefix="zb_bench_cache_")
    atexit.register(shutil.rmtree, tmp, True)
    rec = make_records(N_RECORDS, 70, seed=3)
    for bc in (1, 8, 32):
        path = os.path.join(tmp, f"c{bc}.bin")
        with open(path, "wb") as f:
            f.write(header(N_RECORDS, 70))
            rec.tofile(f)
        zembra.build_backup_column_block_cache_single_thread(path, bc)
        cache = path + ".colblk_cache_v1"
        yield (f"compact_cached_from_cache_dir block_cols={bc}",
               lambda c=cache: zembra.query_backup_single_column_compact_cached_from_cache_dir(c, 45),
               "memmap column gather", lambda p=path: np.array(memmap_view(p, 70)["facs"][:, 45]))
        if bc == 32:
            yield ("compact_cached block_cols=32 (validates)", lambda p=path: zembra.query_backup_single_column_compact_cached(p, 45),
                   "query_backup_single_column (uncached)", lambda p=path: zembra.query_backup_single_column(p, 45))
            build_path = os.path.join(tmp, "build.bin")
            os.link(path, build_path)
            yield ("build cache block_cols=32", lambda: zembra.build_backup_column_block_cache_single_thread(
                build_path, 32, True), "numpy memmap -> column blocks tofile",
                lambda p=path: [np.ascontiguousarray(memmap_view(p, 70)["facs"][:, j:j + 32]).tofile(
                    os.path.join(tmp, f"np_blk_{j}.bin")) for j in range(0, 70, 32)])


_plain_cases = cases


def cases():  # noqa: F811
    yield from _plain_cases()
    yield from cache_cases()
