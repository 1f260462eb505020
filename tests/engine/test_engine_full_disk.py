"""Writers of the engine on a full disk: the column-block cache build and the simple pool's log.

Each call runs in a child interpreter whose file-size limit (RLIMIT_FSIZE) is set just before the
call: the interpreter ignores SIGXFSZ, so every write past the limit fails with EFBIG ("File too
large") the way a write fails on a full disk. The inputs are prepared here, before the limit.
"""
import os

import numpy as np
import pytest

import _zembra_testing as zt
import zembra
from test_backup_cache import make_backup

from full_disk import FULL, under_limit

compact = zembra.query_backup_single_column_compact_cached
compact_dir = zembra.query_backup_single_column_compact_cached_from_cache_dir
codebook_dir = zembra.query_backup_codebook_cached_from_cache_dir


# ----------------------------------------------------------------------------------------------
# Column-block cache
# ----------------------------------------------------------------------------------------------

# (records, factors, block width, distinct codes, limit, the file that cannot be written)
CACHE_CASES = {
    # blk_0.bin of 2000 x 32 doubles (512,000 bytes) after meta.bin (24,000 bytes)
    "block": (2000, 70, 32, False, 100_000, "写入块文件 blk_0.bin 失败: "),
    # meta.bin (12 bytes a record) is the widest file when there is one factor
    "meta": (2000, 1, 32, False, 20_000, "写入 meta.bin 失败: "),
    # 2000 distinct codes: codes.bin of 72,000 bytes, written when the scan is over
    "codes": (2000, 1, 32, True, 30_000, "刷新 codes.bin 失败: "),
    # one record: every file fits but the 56-byte manifest, written last
    "manifest": (1, 1, 32, False, 50, "写入 manifest.bin 失败: "),
}


@pytest.mark.parametrize("call", ["build", "cached_query"])
@pytest.mark.parametrize("case", sorted(CACHE_CASES))
def test_cache_build_on_a_full_disk_raises_and_leaves_the_old_cache_whole(tmp_path, case, call):
    n, nf, block_cols, distinct, limit, prefix = CACHE_CASES[case]
    codes = [f"{i:06d}" for i in range(n)] if distinct else None
    p, _, facs = make_backup(tmp_path, n=n, nf=nf, codes=codes)
    d = p + ".colblk_cache_v1"
    col = nf - 1
    # A valid cache of the older file, which the failed build was to replace.
    zembra.build_backup_column_block_cache_single_thread(p, 16)
    old = {name: open(os.path.join(d, name), "rb").read() for name in os.listdir(d)}
    st = os.stat(p)
    os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))
    if call == "build":
        body = f"result = zembra.build_backup_column_block_cache_single_thread({p!r}, {block_cols})"
    else:  # the cached query builds the missing cache itself, always 32 columns wide
        assert block_cols == 32
        body = f"result = zembra.query_backup_single_column_compact_cached({p!r}, {col})['factor'].tolist()"
    out, _, _ = under_limit(tmp_path, limit, body)
    assert out == {"error": "OSError", "message": prefix + FULL}

    # The old folder is left byte for byte, and nothing of the new one: the folder forms read the
    # old cache, the backup-file form finds it stale (the file was touched since it was built).
    assert sorted(x for x in os.listdir(tmp_path) if x.startswith("b.bin")) == ["b.bin", "b.bin.colblk_cache_v1"]
    assert {name: open(os.path.join(d, name), "rb").read() for name in os.listdir(d)} == old
    with pytest.raises(FileNotFoundError, match="^缓存不存在或已失效，请先构建缓存$"):
        compact(p, col, False)
    np.testing.assert_array_equal(compact_dir(d, col)["factor"], facs[:, col])
    assert len(codebook_dir(d)) == (n if distinct else min(n, 4))
    # With room again the cached query builds the cache afresh and reads the file's values.
    np.testing.assert_array_equal(compact(p, col)["factor"], facs[:, col])
    assert zembra.build_backup_column_block_cache_single_thread(p)["rebuilt"] is False


# ----------------------------------------------------------------------------------------------
# Simple pool: the log is the only record of what the user's function raised
# ----------------------------------------------------------------------------------------------

SIMPLE_BODY = """
    def work(date, code):
        open(f"done_{code}.txt", "w").close()
        raise ValueError("no data for " + code + " " + "x" * 300)
    tasks = [["20240101", f"{i:03d}"] for i in range(24)]
    result = zembra.run_pools_simple(work, tasks, 2LOG_ARG)
"""


@pytest.mark.parametrize("log_name", ["run_pools_simple.log", "custom.log"])
def test_simple_pool_log_that_cannot_be_written_ends_the_run_with_an_error(tmp_path, log_name):
    script_size = len(zt.pool_worker_script("simple").encode())
    limit = max(script_size, 4096) + 1024  # room for the worker scripts, not for the whole log
    log_arg = None if log_name == "run_pools_simple.log" else str(tmp_path / "full" / log_name)

    # With room, the same run writes a log larger than the limit and returns None.
    roomy = tmp_path / "roomy"
    roomy.mkdir()
    body = SIMPLE_BODY.replace("LOG_ARG", f", log_path={str(roomy / log_name)!r}")
    out, stdout, _ = under_limit(roomy, 1 << 24, body)
    assert out == {"result": "None"}
    full_log = (roomy / log_name).read_text(encoding="utf-8")
    assert len(full_log.encode()) > limit
    assert full_log.count("❌ Worker任务失败: ") == 24

    run_dir = tmp_path / "full"
    run_dir.mkdir()
    body = SIMPLE_BODY.replace("LOG_ARG", f", log_path={log_arg!r}" if log_arg else "")
    out, stdout, _ = under_limit(run_dir, limit, body)
    log = run_dir / log_name
    # Every task ran (its side effect is the user's result), the summary was shown, and the run
    # ends with an error naming the log instead of returning as if every line were kept.
    assert sorted(p.name for p in run_dir.glob("done_*.txt")) == [f"done_{i:03d}.txt" for i in range(24)]
    assert "✅ 任务完成！共处理 24 个任务" in stdout
    shown = log_arg if log_arg else log_name
    assert out == {"error": "OSError", "message": f"写入日志文件失败 {shown}: {FULL}"}
    assert 0 < log.stat().st_size <= limit
    assert not list(run_dir.glob("zembra_simple_*"))
