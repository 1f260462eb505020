"""The shared UTF-8 replacement decoding agrees with Python's "replace" handler."""
import random

import pytest

import _zembra_testing as zt

CASES = [b"", b"abc", "中文代码".encode(), b"\xff", b"\xc0\x80", b"\xe0\x80\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80",
         b"\xe4\xb8", b"a\xe4\xb8b", b"\xf0\x9f\x98", "😀".encode() + b"\x80", b"\xc2"]


@pytest.mark.parametrize("data", CASES)
def test_hand_cases(data):
    assert zt.utf8_lossy_probe(data) == (data.decode("utf-8", "replace"), _valid(data))


def _valid(data):
    try:
        data.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def test_random_bytes_agree_with_python():
    rng = random.Random(8)
    alphabet = [0x41, 0x80, 0xbf, 0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff, 0xa0, 0x9f, 0x90, 0x8f]
    for _ in range(3000):
        data = bytes(rng.choice(alphabet) for _ in range(rng.randint(0, 9)))
        assert zt.utf8_lossy_probe(data) == (data.decode("utf-8", "replace"), _valid(data)), data
