"""Readers beside a live writer: every query form, in processes of its own, polls a backup file
that a writer process keeps appending to. Each answer must hold the records of a count the file
held (whole batches, equal to what was written), never an error; a file truly cut still fails."""
import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

import _zembra_testing as zt

NF = 3
BATCH = 10
DATES = [20240101, 20240103]
CODES = ["000001", "000004"]

# The record written as number i, and what each filter keeps (over an array of record numbers);
# shared with the child processes.
SHARED = f"""
import numpy as np
NF, BATCH, DATES, CODES = {NF}, {BATCH}, {DATES!r}, {CODES!r}
CODE_TEXTS = np.array(["%06d" % k for k in range(7)])

def record(i):
    return (20240101 + i % 5, "%06d" % (i % 7), i, [float(i), i + 0.5, -float(i)])

def by_date(i):
    return np.isin(20240101 + i % 5, DATES)

def by_code(i):
    return np.isin(CODE_TEXTS[i % 7], CODES)
"""


def _child(body):
    return textwrap.dedent(SHARED) + textwrap.dedent(body)


WRITER = _child("""
import os, sys, time
import _zembra_testing as zt
path, stop = sys.argv[1], sys.argv[2]
i = 4 * BATCH
while not os.path.exists(stop):
    zt.store_append_batch(path, [record(j) for j in range(i, i + BATCH)], NF)
    i += BATCH
    time.sleep(0.001)   # many commits, on a file small enough for many queries
print(i)
""")

READER = _child("""
import collections, json, sys, time
import zembra as z
import _zembra_testing as zt
path, seconds = sys.argv[1], float(sys.argv[2])
cache = path + ".colblk_cache_v1"

def whole(ids):
    ids = np.asarray(ids)
    assert len(ids) > 0 and len(ids) % BATCH == 0 and np.array_equal(ids, np.arange(len(ids))), len(ids)

def kept(ids, keep):
    ids = np.asarray(ids).astype(np.int64)
    n = int(ids[-1]) + 1 if len(ids) else 0
    assert np.array_equal(ids, np.nonzero(keep(np.arange(n)))[0]), ids[-3:]

def same_records(dates, codes, ids):
    ids = np.asarray(ids).astype(np.int64)
    assert np.array_equal(np.asarray(dates), 20240101 + ids % 5)
    if codes is not None:
        assert np.array_equal(np.asarray(codes), CODE_TEXTS[ids % 7])

def q_backup():
    a = z.query_backup(path)
    whole(a[:, 2]); same_records(a[:, 0], None, a[:, 2])
    assert (a[:, 3] == a[:, 2]).all() and (a[:, 1] == a[:, 2] % 7).all()

def q_fast():
    d = z.query_backup_fast(path)
    whole(d["timestamp"]); same_records(d["date"], d["code"], d["timestamp"])
    assert (d["factors"][:, 1] == d["timestamp"] + 0.5).all()

def q_fast_filtered():
    d = z.query_backup_fast(path, num_threads=2, dates=DATES, codes=CODES)
    kept(d["timestamp"], lambda i: by_date(i) & by_code(i))
    same_records(d["date"], d["code"], d["timestamp"])

def q_factor_only():
    whole(z.query_backup_factor_only(path, 0))

def q_factor_only_filtered():
    kept(z.query_backup_factor_only_with_filter(path, 0, dates=DATES), by_date)

def q_single_column():
    d = z.query_backup_single_column(path, 0)
    whole(d["factor"]); same_records(d["date"], d["code"], d["factor"])

def q_single_column_one_thread():
    d = z.query_backup_single_column(path, 1, True)
    whole(d["factor"] - 0.5); same_records(d["date"], d["code"], d["factor"] - 0.5)

def q_single_column_filtered():
    d = z.query_backup_single_column_with_filter(path, 2, codes=CODES)
    kept(-d["factor"], by_code); same_records(d["date"], d["code"], -d["factor"])

def q_ultra_fast():
    whole(z.query_backup_factor_only_ultra_fast(path, 0))

def q_columns_range():
    d = z.query_backup_columns_range_with_filter(path, 0, 2)
    whole(d["factors"][:, 0]); same_records(d["date"], d["code"], d["factors"][:, 0])
    assert (d["factors"][:, 2] == -d["factors"][:, 0]).all()

def q_columns_range_filtered():
    d = z.query_backup_columns_range_with_filter(path, 1, 2, dates=DATES)
    kept(d["factors"][:, 0] - 0.5, by_date)

def q_completed_keys():
    keys = zt.store_read_completed_keys(path)
    assert keys == {record(i)[:2] for i in range(35)}

def q_cache_build():
    info = z.build_backup_column_block_cache_single_thread(path)
    assert info["record_count"] % BATCH == 0 and info["record_count"] > 0

def q_compact_cached():
    d = z.query_backup_single_column_compact_cached(path, 0)
    whole(d["factor"])
    book = z.query_backup_codebook_cached(path)
    same_records(d["date"], np.array([book[k] for k in range(len(book))])[d["code_id"]], d["factor"])

def q_from_cache_dir():
    d = z.query_backup_single_column_compact_cached_from_cache_dir(cache, 1)
    whole(d["factor"] - 0.5)
    assert set(z.query_backup_codebook_cached_from_cache_dir(cache).values()) <= {"%06d" % k for k in range(7)}

forms = [f for name, f in sorted(globals().items()) if name.startswith("q_")]
done = {f.__name__: 0 for f in forms}
errors = collections.Counter()
end = time.monotonic() + seconds
while time.monotonic() < end:
    for f in forms:
        try:
            f()
        except Exception as e:
            errors["%s: %s: %s" % (f.__name__, type(e).__name__, e)] += 1
        done[f.__name__] += 1
print(json.dumps({"done": done, "errors": errors.most_common(20), "n_errors": sum(errors.values())}))
""")


def _env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


@pytest.mark.timed
def test_readers_beside_a_live_writer_see_whole_batches_and_no_error(tmp_path):
    path = str(tmp_path / "live.bin")
    stop = str(tmp_path / "stop")
    ns = {}
    exec(textwrap.dedent(SHARED), ns)
    for b in range(4):    # every (date, code) key is in the file from the start
        zt.store_append_batch(path, [ns["record"](j) for j in range(b * BATCH, (b + 1) * BATCH)], NF)
    writer = subprocess.Popen([sys.executable, "-c", WRITER, path, stop], env=_env(), stdout=subprocess.PIPE,
                              text=True)
    try:
        readers = [subprocess.Popen([sys.executable, "-c", READER, path, "5"], env=_env(), stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True) for _ in range(4)]
        outs = [r.communicate(timeout=300) for r in readers]
    finally:
        open(stop, "w").close()
        written = writer.communicate(timeout=60)[0]
    assert writer.returncode == 0
    for (out, err), r in zip(outs, readers):
        assert r.returncode == 0, err
        got = json.loads(out.strip().splitlines()[-1])
        assert got["n_errors"] == 0, got["errors"]
        assert all(v > 0 for v in got["done"].values()), got["done"]
    # The writer kept appending while the readers ran.
    assert int(written) > 4 * BATCH
    assert os.path.getsize(path) == 64 + int(written) * (68 + 8 * NF)


def _cut_file(tmp_path):
    path = str(tmp_path / "cut.bin")
    for b in range(3):
        zt.store_append_batch(path, [(20240101, "000001", b * 10 + j, [1.0, 2.0, 3.0]) for j in range(10)], NF)
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) - 1)
    return path


@pytest.mark.parametrize("call,text", [
    (lambda z, p: z.query_backup(p), "Backup file appears to be truncated"),
    (lambda z, p: z.query_backup_fast(p), "Backup file appears to be truncated"),
    (lambda z, p: z.query_backup_fast(p, dates=DATES), "Backup file appears to be truncated"),
    (lambda z, p: z.query_backup_factor_only(p, 0), "备份文件似乎被截断了"),
    (lambda z, p: z.query_backup_factor_only_with_filter(p, 0, codes=CODES), "备份文件似乎被截断了"),
    (lambda z, p: z.query_backup_single_column(p, 0), "备份文件似乎被截断了"),
    (lambda z, p: z.query_backup_single_column(p, 0, True), "备份文件似乎被截断了"),
    (lambda z, p: z.query_backup_single_column_with_filter(p, 0), "备份文件似乎被截断了"),
    (lambda z, p: z.query_backup_factor_only_ultra_fast(p, 0), "备份文件似乎被截断了"),
    (lambda z, p: z.query_backup_columns_range_with_filter(p, 0, 2), "备份文件似乎被截断了"),
    (lambda z, p: z.build_backup_column_block_cache_single_thread(p), "备份文件被截断，无法构建列缓存"),
    (lambda z, p: z.query_backup_single_column_compact_cached(p, 0), "备份文件被截断，无法构建列缓存"),
    (lambda z, p: zt.store_read_completed_keys(p), "Backup file appears to be truncated"),
])
def test_a_file_cut_inside_its_last_record_still_fails(tmp_path, call, text):
    import zembra as z
    path = _cut_file(tmp_path)
    with pytest.raises(ValueError, match="^" + text + "$"):
        call(z, path)
