"""Ctrl-C while a pool's resume reads the keys of a large backup and while a query converts and hashes
a long list of codes or dates: the call ends with KeyboardInterrupt long before it would finish,
leaves no thread working and no child, the backup stays byte for byte as it was, and the next call
gives what it gave before."""
import hashlib
import os
import sys

import numpy as np
import pytest

import _zembra_testing as zt
import zembra

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core"))
from test_interrupt import interrupt_in_child  # noqa: E402

# Records of the large backup: distinct (date, code) keys, 40,000 codes a date. The resume scan
# hashes every key, some seconds at this size on a fast machine.
LARGE = 6_000_000
PER_DATE = 40_000


def write_backup(path, n, nf=1):
    """A backup of n records written by the store's own writer, a million at a time."""
    table = [f"{j:06d}" for j in range(PER_DATE)]
    for a in range(0, n, 1_000_000):
        i = np.arange(a, min(n, a + 1_000_000))
        zt.store_append_columns(path, 20200101 + i // PER_DATE, [table[j] for j in (i % PER_DATE).tolist()],
                                1_700_000_000_000 + i, np.column_stack([i * 0.5 + k for k in range(nf)]), i.size)


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 24), b""):
            h.update(block)
    return h.hexdigest()


@pytest.fixture(scope="module")
def wide(tmp_path_factory):
    """A backup of 2,000,000 records of 40 factors (740 MB): its cache takes a second or more to build."""
    path = str(tmp_path_factory.mktemp("wide") / "wide.bin")
    write_backup(path, 2_000_000, nf=40)
    return path


@pytest.fixture(scope="module")
def backups(tmp_path_factory):
    d = tmp_path_factory.mktemp("backups")
    large, small = str(d / "large.bin"), str(d / "small.bin")
    write_backup(large, LARGE)
    write_backup(small, 1_000, nf=3)
    return large, small


@pytest.fixture(scope="module")
def large_digest(backups):
    """The large backup's digest as written: every test, and its child, compare the file with it."""
    return digest(backups[0])


# The child's helpers: the file's digest, and a resume over the large backup that scans every stored
# key and then stops at n_jobs=0 (its tasks are new), so that a run that is not interrupted writes
# nothing either. `done` are tasks of the small backup, all stored: that resume reads the results back.
HELPERS = """
import hashlib
def digest(p):
    h = hashlib.sha256()
    with open(p, 'rb') as f:
        for block in iter(lambda: f.read(1 << 24), b''):
            h.update(block)
    return h.hexdigest()
def research(date, code):
    return [1.0]
def quiet(f, *a, **kw):
    # the pools print their progress on the standard output, which carries the child's report
    saved = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    try:
        return f(*a, **kw)
    finally:
        os.dup2(saved, 1)
        os.close(null)
        os.close(saved)
def resume(tasks, **kw):
    try:
        quiet(zembra.run_pools_queue, research, tasks, 0, large, 1, return_results=False, **kw)
    except ValueError as e:
        assert 'n_jobs' in str(e), e
large, small = {large!r}, {small!r}
before = {before!r}
new = [[20300101 + i % 10, f'N{{i:05d}}'] for i in range(100)]
done = [[20200101, f'{{j:06d}}'] for j in range(0, 1000, 7)]
"""


@pytest.mark.timed
@pytest.mark.parametrize("tasks,call", [
    ("", "resume(new)"),
    # the task list itself long: 1.2e6 stored keys and the new ones
    ("many = [[20200101 + i // 40_000, f'{i % 40_000:06d}'] for i in range(0, 6_000_000, 5)] + new", "resume(many)"),
], ids=["new_tasks", "long_task_list"])
def test_ctrl_c_during_the_resume_scan(backups, large_digest, tmp_path, tasks, call):
    large, small = backups
    before = large_digest
    interrupt_in_child(tmp_path, HELPERS.format(large=large, small=small, before=before) + tasks, call,
                       after="digest(large) == before", again="quiet(zembra.run_pools_queue, research, done, 1, small, 3)")
    assert digest(large) == before


QUERIES = {
    "query_backup_fast": "zembra.query_backup_fast({path}, {kw})",
    "query_backup_factor_only_with_filter": "zembra.query_backup_factor_only_with_filter({path}, 0, {kw})",
    "query_backup_single_column_with_filter": "zembra.query_backup_single_column_with_filter({path}, 0, {kw})",
    "query_backup_columns_range_with_filter": "zembra.query_backup_columns_range_with_filter({path}, 0, 0, {kw})",
}
CODES1 = "codes1 = [f'{i:06d}' for i in range(0, 10_000_000, 10)]\n"


@pytest.mark.timed
@pytest.mark.parametrize("name", sorted(QUERIES))
@pytest.mark.parametrize("path,lists,kw", [
    ("small", "codes = [f'{i:07d}' for i in range(3_000_000)]", "codes=codes"),  # the list is all the work
    ("small", "dates = list(range(10_000_000))", "dates=dates"),
    ("large", "", "codes=codes1"),                                               # and a lookup a record
], ids=["3e6_codes", "1e7_dates", "1e6_codes_large"])
def test_ctrl_c_during_a_query_with_a_long_list(backups, large_digest, tmp_path, name, path, lists, kw):
    large, small = backups
    before = large_digest
    interrupt_in_child(tmp_path, HELPERS.format(large=large, small=small, before=before) + CODES1 + lists,
                       QUERIES[name].format(path=path, kw=kw), after="digest(large) == before",
                       again=QUERIES[name].format(path="small", kw="codes=codes1[:300], dates=[20200101]"))
    assert digest(large) == before


def test_filtered_queries_after_the_watched_build(backups):
    """The filter sets built block by block select what a plain Python filter selects."""
    _, small = backups
    codes = [f"{j:06d}" for j in range(0, 1000, 3)] + [f"x{j}" for j in range(200_000)]
    dates = [20200101, 20200102] + list(range(30_000_000, 30_200_000))
    want = np.array([f"{j:06d}" for j in range(0, 1000, 3)])
    got = zembra.query_backup_fast(small, codes=codes, dates=dates)
    assert (got["code"] == want).all() and (got["date"] == 20200101).all()
    np.testing.assert_array_equal(got["factors"][:, 1], np.arange(0, 1000, 3) * 0.5 + 1)
    for r in (zembra.query_backup_single_column_with_filter(small, 1, codes=codes, dates=dates),
              zembra.query_backup_columns_range_with_filter(small, 1, 1, codes=codes, dates=dates)):
        assert (r["code"] == want).all()
    np.testing.assert_array_equal(zembra.query_backup_factor_only_with_filter(small, 2, codes=codes, dates=dates),
                                  np.arange(0, 1000, 3) * 0.5 + 2)



# The child's view of the cache beside `wide`: the names beside the backup and, when there is a
# cache, its manifest and whether a read that never builds gives the column's values.
CACHE_STATE = """
import os, shutil
cache = wide + '.colblk_cache_v1'
def names():
    return sorted(n for n in os.listdir(os.path.dirname(wide)) if n.startswith('wide.bin'))
def cache_state():
    if not os.path.exists(cache):
        return names(), None, None
    with open(cache + '/manifest.bin', 'rb') as f:
        manifest = f.read()
    col = zembra.query_backup_single_column_compact_cached(wide, 39, False)['factor']
    return names(), manifest, bool((col == np.arange(col.size) * 0.5 + 39).all())
"""

# (set-up in the child, the build, the state it must leave): a forced rebuild leaves the old cache
# (16 or, if a first run ended before its signal, 32 columns a block) and its values, read
# without a build; a first build leaves no cache folder. Neither leaves any part of its new folder.
CACHE_BUILDS = {
    "forced_rebuild": ("", "zembra.build_backup_column_block_cache_single_thread(wide, 32, True)",
                       "cache_state()[0] == ['wide.bin', 'wide.bin.colblk_cache_v1'] and cache_state()[2]"),
    "first_build": ("shutil.rmtree(cache, ignore_errors=True)",
                    "zembra.build_backup_column_block_cache_single_thread(wide, 32)", "names() == ['wide.bin']"),
}


@pytest.mark.timed
@pytest.mark.parametrize("case", sorted(CACHE_BUILDS))
def test_ctrl_c_during_a_cache_build_keeps_the_old_cache_or_none(wide, tmp_path, case):
    setup, call, after = CACHE_BUILDS[case]
    zembra.build_backup_column_block_cache_single_thread(wide, 16, True)
    interrupt_in_child(tmp_path, f"wide = {wide!r}\n" + CACHE_STATE + setup, call, after=after, again="cache_state()")
    left = sorted(os.listdir(os.path.dirname(wide)))
    assert left == (["wide.bin", "wide.bin.colblk_cache_v1"] if case == "forced_rebuild" else ["wide.bin"])
