"""scripts/check-screenshots on small planted pictures."""
import pathlib
import struct
import subprocess
import zlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check-screenshots"


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


def png(pixels, sub_filter=False):
    """An 8-bit RGB PNG of rows of (r, g, b); each scanline unfiltered or with the Sub filter."""
    raw = b""
    for row in pixels:
        line = bytes(c for p in row for c in p)
        if sub_filter:
            line = bytes((line[i] - (line[i - 3] if i >= 3 else 0)) & 0xFF for i in range(len(line)))
        raw += (b"\x01" if sub_filter else b"\x00") + line
    header = struct.pack(">IIBBBBB", len(pixels[0]), len(pixels), 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw))
            + chunk(b"IEND", b""))


GREY = [[(200, 200, 200)] * 4 for _ in range(3)]
MARKED = [row[:] for row in GREY]
MARKED[2][3] = (200, 200, 201)
GOOD = png(MARKED)


@pytest.mark.parametrize("content, problem", [
    (GOOD, None),
    (png(MARKED, sub_filter=True), None),
    (png(GREY), "one colour only"),
    (png(GREY, sub_filter=True), "one colour only"),
    (GOOD[:-20], "truncated chunk"),
    (GOOD[:40] + bytes([GOOD[40] ^ 1]) + GOOD[41:], "bad CRC in"),
    (b"GIF89a" + GOOD[6:], "not a PNG"),
    (None, "missing"),
])
def test_pictures_are_judged(tmp_path, content, problem):
    if content is not None:
        (tmp_path / "shot.png").write_bytes(content)
    result = subprocess.run([str(SCRIPT), str(tmp_path), "shot"], capture_output=True, text=True, check=False)
    if problem is None:
        assert result.returncode == 0, result.stdout
    else:
        assert result.returncode == 1
        assert f"shot.png: {problem}" in result.stdout
