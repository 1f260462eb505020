"""Column-block cache: layout, manifest, rebuild logic, cached column and codebook queries."""
import os
import stat
import struct

import numpy as np
import pytest

import zembra
import backup_format_ref as ref

build = zembra.build_backup_column_block_cache_single_thread
compact = zembra.query_backup_single_column_compact_cached
compact_dir = zembra.query_backup_single_column_compact_cached_from_cache_dir
codebook = zembra.query_backup_codebook_cached
codebook_dir = zembra.query_backup_codebook_cached_from_cache_dir


def make_backup(tmp_path, n=10, nf=70, codes=None, name="b.bin"):
    rng = np.random.default_rng(n + nf)
    facs = rng.normal(size=(n, nf))
    codes = codes or [f"{i % 4:06d}" for i in range(n)]
    rows = [(20240101 + i, codes[i], i, facs[i].tolist()) for i in range(n)]
    return ref.write(tmp_path / name, ref.backup_bytes(rows, nf)), rows, facs


def test_layout_and_manifest(tmp_path):
    p, rows, facs = make_backup(tmp_path, n=10, nf=70)
    info = build(p, 32)
    d = p + ".colblk_cache_v1"
    assert info == {"cache_dir": d, "record_count": 10, "factor_count": 70, "block_cols": 32, "code_count": 4,
                    "rebuilt": True}
    assert sorted(os.listdir(d)) == ["blk_0.bin", "blk_1.bin", "blk_2.bin", "codes.bin", "manifest.bin", "meta.bin"]
    for j, w in enumerate([32, 32, 6]):
        blk = np.fromfile(os.path.join(d, f"blk_{j}.bin"), "<f8").reshape(10, w)
        np.testing.assert_array_equal(blk, facs[:, 32 * j: 32 * j + w])
    assert os.path.getsize(os.path.join(d, "meta.bin")) == 120 and os.path.getsize(os.path.join(d, "codes.bin")) == 144
    man = open(os.path.join(d, "manifest.bin"), "rb").read()
    assert len(man) == 56
    magic, ver, slen, secs, nanos, cnt, nf, rs, bc, cc = struct.unpack("<8sIQQIQIIII", man)
    st = os.stat(p)
    hdr = open(p, "rb").read(64)
    assert (magic, ver, bc, cc) == (b"ZMCLBKV1", 1, 32, 4)
    assert (slen, secs, nanos) == (st.st_size, st.st_mtime_ns // 10**9, st.st_mtime_ns % 10**9)
    assert (cnt, rs, nf) == struct.unpack_from("<QII", hdr, 12)
    meta = np.fromfile(os.path.join(d, "meta.bin"), np.dtype([("d", "<i8"), ("id", "<u4")]))
    assert meta["d"].tolist() == [r[0] for r in rows] and meta["id"].tolist() == [i % 4 for i in range(10)]
    # column location across blocks
    for col in (69, 31, 32, 0):
        np.testing.assert_array_equal(compact_dir(d, col)["factor"], facs[:, col])


def test_single_block_and_zero_factors(tmp_path):
    p, _, facs = make_backup(tmp_path, n=5, nf=3)
    build(p, 8)
    assert sorted(os.listdir(p + ".colblk_cache_v1"))[0] == "blk_0.bin"
    assert not os.path.exists(p + ".colblk_cache_v1/blk_1.bin")
    q = ref.write(tmp_path / "z.bin", ref.backup_bytes([(1, "A", 0, [])], 0))
    assert build(q)["factor_count"] == 0
    assert sorted(os.listdir(q + ".colblk_cache_v1")) == ["codes.bin", "manifest.bin", "meta.bin"]


def test_rebuild_logic(tmp_path):
    p, rows, _ = make_backup(tmp_path, n=6, nf=40)
    assert build(p, 16)["rebuilt"] is True
    assert build(p, 32) == {**build(p, 16), "rebuilt": False} and build(p, 32)["block_cols"] == 16
    st = os.stat(p)
    os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns + 1000))
    assert build(p, 32)["rebuilt"] is True and build(p)["block_cols"] == 32
    assert build(p, 16, True) == {**build(p, 16), "rebuilt": True, "block_cols": 16}
    os.remove(p + ".colblk_cache_v1/blk_1.bin")
    assert build(p)["rebuilt"] is True
    os.remove(p + ".colblk_cache_v1/manifest.bin")
    assert build(p)["rebuilt"] is True
    with open(p + ".colblk_cache_v1/manifest.bin", "ab") as f:
        f.write(b"extra bytes")
    assert build(p)["rebuilt"] is False
    with pytest.raises(TypeError, match="argument 'block_cols'"):
        build(p, None)
    with pytest.raises(TypeError, match="argument 'force_rebuild'"):
        build(p, 32, None)


def test_codes_and_join_with_single_column(tmp_path):
    p, rows, facs = make_backup(tmp_path, n=3, nf=2, codes=["A", "B", "A"])
    c = compact(p, 1)
    assert c["code_id"].dtype == np.uint32 and c["date"].dtype == np.int64 and c["factor"].dtype == np.float64
    assert c["code_id"].tolist() == [0, 1, 0]
    book = codebook(p)
    assert book == {0: "A", 1: "B"} and codebook_dir(p + ".colblk_cache_v1") == book
    q, _, _ = make_backup(tmp_path, n=50, nf=5, codes=[f"{i % 7:06d}.SZ" if i % 3 else "长" * 11 for i in range(50)],
                          name="q.bin")
    s = zembra.query_backup_single_column(q, 4)
    c = compact(q, 4)
    book = codebook(q)
    assert [book[i] for i in c["code_id"].tolist()] == s["code"].tolist()
    np.testing.assert_array_equal(c["date"], s["date"])
    np.testing.assert_array_equal(c["factor"], s["factor"])


def test_empty_backup(tmp_path):
    p = ref.write(tmp_path / "h.bin", ref.header(0, 3))
    assert build(p)["record_count"] == 0
    d = p + ".colblk_cache_v1"
    assert all(os.path.getsize(os.path.join(d, f)) == 0 for f in ("meta.bin", "codes.bin", "blk_0.bin"))
    c = compact(p, 0)
    assert [c[k].dtype for k in c] == [np.int64, np.uint32, np.float64] and all(len(v) == 0 for v in c.values())
    assert codebook(p) == {}


def test_build_errors(tmp_path):
    with pytest.raises(ValueError, match="^block_cols 必须大于 0$"):
        build(str(tmp_path / "missing.bin"), 0)
    with pytest.raises(FileNotFoundError, match="^备份文件不存在$"):
        build(str(tmp_path / "missing.bin"))
    cases = [
        (b"short", "^备份文件头部不足64字节$"),
        (ref.header(0, 2, magic=b"NOTMAGIC"), "^仅支持 ZMBACKUP v2 格式构建列缓存$"),
        (ref.legacy_chunk([(1, "A", 0, [1.0])]) * 3, "^仅支持 ZMBACKUP v2 格式构建列缓存$"),
        (ref.header(0, 2, version=1), "^列缓存仅支持 ZMBACKUP v2 格式$"),
        (ref.header(0, 4, record_size=101), "^记录大小不匹配: 头部为 101, 计算为 100$"),
        (ref.header(2, 1) + ref.record(1, "A", 0, [1.0]), "^备份文件被截断，无法构建列缓存$"),
    ]
    for i, (data, msg) in enumerate(cases):
        p = ref.write(tmp_path / f"e{i}.bin", data)
        with pytest.raises(ValueError, match=msg):
            build(p)
        # no cache folder, and nothing of the build beside it
        assert sorted(os.listdir(tmp_path)) == sorted(f"e{k}.bin" for k in range(i + 1))


def test_replacing_a_cache_never_deletes_foreign_entries(tmp_path):
    p, _, _ = make_backup(tmp_path, n=4, nf=3)
    d = p + ".colblk_cache_v1"
    open(d, "w").write("not a directory")
    with pytest.raises(OSError, match="^删除旧缓存目录失败: "):
        build(p)
    assert open(d).read() == "not a directory"
    os.remove(d)
    target = tmp_path / "precious"
    target.mkdir()
    (target / "meta.bin").write_text("keep me")
    os.symlink(target, d)
    with pytest.raises(OSError, match="^删除旧缓存目录失败: "):
        build(p, 2, True)
    assert (target / "meta.bin").read_text() == "keep me"
    os.remove(d)
    build(p)
    (tmp_path / "b.bin.colblk_cache_v1" / "notes.txt").write_text("mine")
    with pytest.raises(OSError, match="^删除旧缓存目录失败: "):
        build(p, 2, True)
    assert (tmp_path / "b.bin.colblk_cache_v1" / "notes.txt").read_text() == "mine"
    # each refusal came before anything was built
    assert sorted(os.listdir(tmp_path)) == ["b.bin", "b.bin.colblk_cache_v1", "precious"]


def test_a_rebuild_puts_a_whole_new_folder_in_place_with_the_old_ones_mode_and_owner(tmp_path):
    p, _, facs = make_backup(tmp_path, n=50, nf=40)
    d = p + ".colblk_cache_v1"
    build(p, 16)
    os.chmod(d, 0o750)
    owner = (os.geteuid(), os.getegid())
    if os.geteuid() == 0:
        owner = (1234, 4321)
        os.chown(d, *owner)
    before = os.stat(d)
    assert build(p, 32, True)["block_cols"] == 32
    after = os.stat(d)
    assert after.st_ino != before.st_ino                       # a new folder, not the old one rewritten
    assert (stat.S_IMODE(after.st_mode), after.st_uid, after.st_gid) == (0o750, *owner)
    assert sorted(os.listdir(tmp_path)) == ["b.bin", "b.bin.colblk_cache_v1"]
    np.testing.assert_array_equal(compact(p, 33, False)["factor"], facs[:, 33])


def test_folders_left_by_killed_builds_go_with_the_next_build(tmp_path):
    p, _, facs = make_backup(tmp_path, n=5, nf=3)
    base = "b.bin.colblk_cache_v1"
    for name, files in [(".build-4242", {"meta.bin": b"x", "blk_0.bin": b"", "manifest.bin.tmp": b""}),
                        (".old-77", {"manifest.bin": b"", "codes.bin": b""}),
                        (".build-99", {"notes.txt": b"mine"}),      # not only the cache's own entries
                        (".build-x1", {"meta.bin": b""})]:           # not a build's name
        (tmp_path / (base + name)).mkdir()
        for f, data in files.items():
            (tmp_path / (base + name) / f).write_bytes(data)
    assert build(p)["rebuilt"] is True
    assert sorted(os.listdir(tmp_path)) == ["b.bin", base, base + ".build-99", base + ".build-x1"]
    assert (tmp_path / (base + ".build-99") / "notes.txt").read_text() == "mine"


def test_query_errors(tmp_path):
    p, _, facs = make_backup(tmp_path, n=4, nf=3)
    with pytest.raises(FileNotFoundError, match="^缓存不存在或已失效，请先构建缓存$"):
        compact(p, 0, False)
    with pytest.raises(FileNotFoundError, match="^备份文件不存在$"):
        compact(str(tmp_path / "none.bin"), 0)
    with pytest.raises(FileNotFoundError, match="^备份文件不存在$"):
        codebook(str(tmp_path / "none.bin"))
    with pytest.raises(ValueError, match="^列索引 3 超出范围，因子列数为 3$"):
        compact(p, 3)                      # the cache is built before the index test
    d = p + ".colblk_cache_v1"
    assert os.path.exists(d + "/manifest.bin")
    with pytest.raises(TypeError, match="argument 'build_if_missing'"):
        compact(p, 0, None)
    with pytest.raises(FileNotFoundError, match="^缓存目录不存在$"):
        compact_dir(str(tmp_path / "nodir"), 0)
    with pytest.raises(ValueError, match="^cache_dir 必须是目录路径$"):
        codebook_dir(p)
    with pytest.raises(ValueError, match="^列索引 5 超出范围，因子列数为 3$"):
        compact_dir(d, 5)
    # a truncated codes file: structure error for the directory forms, rebuild for the others
    with open(d + "/codes.bin", "r+b") as f:
        f.truncate(10)
    with pytest.raises(ValueError, match="^缓存目录结构或文件大小无效，缓存可能损坏$"):
        codebook_dir(d)
    with pytest.raises(ValueError, match="^缓存目录结构或文件大小无效，缓存可能损坏$"):
        compact_dir(d, 0)
    assert codebook(p) == {0: "000000", 1: "000001", 2: "000002", 3: "000003"}
    os.remove(d + "/manifest.bin")
    with pytest.raises(OSError, match="^读取 manifest.bin 失败: "):
        compact_dir(d, 0)
    open(d + "/manifest.bin", "wb").write(b"ZMCLBKV1")
    with pytest.raises(ValueError, match="^解析 manifest.bin 失败: "):
        codebook_dir(d)


def test_changed_backup(tmp_path):
    p, rows, facs = make_backup(tmp_path, n=4, nf=3)
    d = p + ".colblk_cache_v1"
    old = compact(p, 2)["factor"].copy()
    more = rows + [(1, "Z", 0, [9.0, 9.0, 9.0])]
    ref.write(p, ref.backup_bytes(more, 3))
    np.testing.assert_array_equal(compact_dir(d, 2)["factor"], old)          # still the old cache
    np.testing.assert_array_equal(compact(p, 2)["factor"], [*facs[:, 2], 9.0])  # rebuilt


def test_build_killed_midway_leaves_the_old_cache(tmp_path):
    import signal
    import subprocess
    import sys
    import time

    p, rows, facs = make_backup(tmp_path, n=40000, nf=70)
    d = p + ".colblk_cache_v1"
    code = f"import zembra; zembra.build_backup_column_block_cache_single_thread({p!r}, 8, True)"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    t0 = time.perf_counter()
    subprocess.run([sys.executable, "-c", code], env=env, check=True, timeout=120)
    full = time.perf_counter() - t0
    rng = np.random.default_rng(4)
    outcomes = set()
    for delay in rng.uniform(0.0, full, size=5):
        child = subprocess.Popen([sys.executable, "-c", code], env=env)
        time.sleep(delay)
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=60)
        try:
            got = compact_dir(d, 37)
        except (ValueError, FileNotFoundError, OSError):
            outcomes.add("invalid")
        else:
            outcomes.add("complete")
            np.testing.assert_array_equal(got["factor"], facs[:, 37])
        # the normal query repairs whatever the kill left
        np.testing.assert_array_equal(compact(p, 37)["factor"], facs[:, 37])
    # a killed rebuild never took the complete cache away
    assert outcomes == {"complete"}
    # and what the killed builds left beside it goes with the next build
    build(p, 8, True)
    assert sorted(os.listdir(tmp_path)) == ["b.bin", "b.bin.colblk_cache_v1"]


def test_long_file_column_reads_match_the_records(tmp_path):
    # Long enough for the column read to be cut into chunks across the pool's threads.
    n, nf = 150_001, 40
    rng = np.random.default_rng(5)
    dt = np.dtype([("date", "<i8"), ("hash", "<u8"), ("ts", "<i8"), ("nfac", "<u4"), ("clen", "<u4"),
                   ("code", "S32"), ("facs", "<f8", (nf,)), ("cs", "<u4")])
    rec = np.zeros(n, dt)
    rec["date"] = 20240101 + rng.integers(0, 300, n)
    rec["nfac"], rec["clen"] = nf, 6
    rec["code"] = np.char.zfill(rng.integers(0, 900, n).astype("S6"), 6)
    rec["facs"] = rng.normal(size=(n, nf))
    p = tmp_path / "long.bin"
    p.write_bytes(ref.header(n, nf) + rec.tobytes())
    build(str(p), 32)
    d = str(p) + ".colblk_cache_v1"
    book = codebook_dir(d)
    for col in (0, 17, 31, 32, 39):
        c = compact_dir(d, col)
        np.testing.assert_array_equal(c["factor"].view(np.uint64), rec["facs"][:, col].view(np.uint64))
        np.testing.assert_array_equal(c["date"], rec["date"])
        assert [book[i] for i in c["code_id"][::997].tolist()] == rec["code"][::997].astype("U").tolist()


TAKE_TURNS = r"""
import sys
import numpy as np
import zembra
p, seed, rounds, facs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), np.load(sys.argv[4])
d = p + ".colblk_cache_v1"
rng = np.random.default_rng(seed)
for i in range(rounds):
    # a (forced) rebuild with another block width each time: a read that mixed two builds, or
    # took a half-built folder for a valid one, would return another column or fail
    zembra.build_backup_column_block_cache_single_thread(p, int(rng.choice([7, 16, 40])), bool(i % 3))
    col = int(rng.integers(0, facs.shape[1]))
    got = zembra.query_backup_single_column_compact_cached(p, col)["factor"]
    assert np.array_equal(got.view(np.uint64), facs[:, col].view(np.uint64)), (i, col)
    got = zembra.query_backup_single_column_compact_cached_from_cache_dir(d, col)["factor"]
    assert np.array_equal(got.view(np.uint64), facs[:, col].view(np.uint64)), (i, col)
    assert len(zembra.query_backup_codebook_cached(p)) == 4
"""


def test_two_processes_building_one_cache_take_turns(tmp_path):
    import subprocess
    import sys

    p, rows, facs = make_backup(tmp_path, n=20000, nf=40)
    np.save(tmp_path / "facs.npy", facs)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    children = [subprocess.Popen([sys.executable, "-c", TAKE_TURNS, p, str(seed), "40", str(tmp_path / "facs.npy")],
                                 env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for seed in (1, 2)]
    for c in children:
        out, err = c.communicate(timeout=240)
        assert c.returncode == 0, err[-2000:]
    # whoever let go of the lock last removed its file; the cache left behind is valid
    assert sorted(os.listdir(tmp_path)) == ["b.bin", "b.bin.colblk_cache_v1", "facs.npy"]
    assert build(p)["rebuilt"] is False


# Calls that need a new mapping first of all: the rebuild maps the backup file, the reads map meta.bin.
OUT_OF_MEMORY_CALLS = {
    "forced_rebuild": "zembra.build_backup_column_block_cache_single_thread({p!r}, 32, True)",
    "cached_read": "zembra.query_backup_single_column_compact_cached({p!r}, 39, False)",
    "cache_dir_read": "zembra.query_backup_single_column_compact_cached_from_cache_dir({p!r} + '.colblk_cache_v1', 39)",
}


@pytest.mark.parametrize("call", sorted(OUT_OF_MEMORY_CALLS))
def test_running_out_of_memory_is_a_memory_error_and_keeps_the_old_cache(tmp_path, call):
    from memory_child import NO_MEMORY, under_address_limit

    p, _, facs = make_backup(tmp_path, n=2000, nf=40)
    d = p + ".colblk_cache_v1"
    build(p, 16)
    old = {name: open(os.path.join(d, name), "rb").read() for name in os.listdir(d)}
    # No new mapping succeeds under the cap: the first one the call needs fails with ENOMEM.
    out = under_address_limit(tmp_path, "", OUT_OF_MEMORY_CALLS[call].format(p=p), -(1 << 30))
    assert out["error"] == "MemoryError", out
    assert out["message"].endswith(NO_MEMORY) or out["message"] == "构建列缓存时无法分配写缓冲区", out
    assert sorted(os.listdir(tmp_path)) == ["b.bin", "b.bin.colblk_cache_v1"]
    assert {name: open(os.path.join(d, name), "rb").read() for name in os.listdir(d)} == old
    np.testing.assert_array_equal(compact(p, 39, False)["factor"], facs[:, 39])


# ---- the lock file beside the cache ------------------------------------------------------------

LOCK_CALLS = {
    "forced_rebuild": lambda p: build(p, 32, True),
    "compact": lambda p: compact(p, 0),
    "compact_from_dir": lambda p: compact_dir(p + ".colblk_cache_v1", 0),
    "codebook": lambda p: codebook(p),
    "codebook_from_dir": lambda p: codebook_dir(p + ".colblk_cache_v1"),
}


def _stand_at(lock, what, tmp_path):
    if what == "directory":
        os.mkdir(lock)
    elif what == "symlink":
        (tmp_path / "target").write_bytes(b"")
        os.symlink(tmp_path / "target", lock)
    elif what == "dangling symlink":
        os.symlink(tmp_path / "nowhere", lock)
    else:
        os.mkfifo(lock)   # opened as it stands, it would wait for a writer


@pytest.mark.parametrize("what", ["directory", "symlink", "dangling symlink", "pipe"])
def test_a_lock_path_taken_by_something_else_is_an_error_naming_it(tmp_path, what):
    import re

    p, _, facs = make_backup(tmp_path, n=5, nf=3)
    build(p)
    d = p + ".colblk_cache_v1"
    lock = d + ".lock"
    _stand_at(lock, what, tmp_path)
    before = os.lstat(d).st_ino, {n: (tmp_path / d / n).read_bytes() for n in os.listdir(d)}
    for name, call in LOCK_CALLS.items():
        with pytest.raises(OSError, match="^无法打开缓存锁文件 " + re.escape(lock) + ": "):
            call(p)
    # refused before anything was built or read: the old cache, and what stood at the lock path
    assert (os.lstat(d).st_ino, {n: (tmp_path / d / n).read_bytes() for n in os.listdir(d)}) == before
    assert sorted(os.listdir(tmp_path)) == sorted(["b.bin", "b.bin.colblk_cache_v1", "b.bin.colblk_cache_v1.lock"]
                                                  + (["target"] if what == "symlink" else []))
    if what == "symlink":
        assert (tmp_path / "target").read_bytes() == b""
    os.rmdir(lock) if what == "directory" else os.unlink(lock)
    np.testing.assert_array_equal(compact(p, 2)["factor"], facs[:, 2])
    assert not os.path.lexists(lock)   # a lock file of its own again, removed by its last holder


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes in a read-only folder")
def test_a_read_only_folder_is_read_without_a_lock(tmp_path):
    p, _, facs = make_backup(tmp_path, n=5, nf=3)
    build(p)
    os.chmod(tmp_path, 0o555)
    try:
        np.testing.assert_array_equal(compact(p, 1, False)["factor"], facs[:, 1])
        np.testing.assert_array_equal(compact_dir(p + ".colblk_cache_v1", 1)["factor"], facs[:, 1])
        assert codebook(p) == {i: f"{i % 4:06d}" for i in range(4)}
    finally:
        os.chmod(tmp_path, 0o755)
    assert sorted(os.listdir(tmp_path)) == ["b.bin", "b.bin.colblk_cache_v1"]


@pytest.mark.parametrize("left", ["folder with a foreign entry", "file"])
def test_a_build_folder_name_that_is_taken_is_named_in_the_error(tmp_path, left):
    import re

    p, _, facs = make_backup(tmp_path, n=5, nf=3)
    build(p)
    d = p + ".colblk_cache_v1"
    taken = f"{d}.build-{os.getpid()}"     # this process's build folder
    if left == "file":
        open(taken, "w").close()
    else:
        os.mkdir(taken)
        open(os.path.join(taken, "notes.txt"), "w").close()
    ino = os.lstat(d).st_ino
    with pytest.raises(OSError, match="^创建缓存目录失败: " + re.escape(taken) + ": File exists$"):
        build(p, 32, True)
    assert os.lstat(d).st_ino == ino and os.path.exists(taken)   # the old cache and the foreign name stay
    np.testing.assert_array_equal(compact(p, 0)["factor"], facs[:, 0])
