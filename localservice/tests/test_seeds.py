"""--seed-blocks: blocks the service holds from its start on, each checked against its id."""

import hashlib
import os
import subprocess

import pytest

from conftest import RUN, ServiceProcess, b64
from lineclient import double_sha256_hex
from nimbora_localservice.accountcrypto import DEFAULT_BCRYPT_SETTING


def seed_line(data: bytes, block_id: str | None = None) -> bytes:
    return f"{block_id or hashlib.sha256(data).hexdigest()} {data.hex()}\n".encode()


def test_seeded_blocks_are_served_from_the_start(tmp_path):
    blocks = [os.urandom(n) for n in (1, 200, 5000)]
    seed = tmp_path / "seeds"
    seed.write_bytes(b"# a comment\n\n" + b"".join(seed_line(b) for b in blocks))
    data = str(tmp_path / "data")
    # A second start with the same file keeps what the first stored.
    for _ in range(2):
        svc = ServiceProcess(data, "--seed-blocks", str(seed))
        try:
            account = svc.admin("seed-account", email=f"seed{_}@example.org", password_hash="h")
            with svc.connect() as c:
                c.login(account["uuid"], double_sha256_hex("h"), DEFAULT_BCRYPT_SETTING)
                for block in blocks:
                    assert c.request_data(f"GET:{hashlib.sha256(block).hexdigest()}") == block
            assert svc.admin("state")["blocks"] == len(blocks)
        finally:
            assert svc.stop() == 0


@pytest.mark.parametrize("content, message", [
    (seed_line(b"one") + seed_line(b"two", hashlib.sha256(b"three").hexdigest()),
     "line 2: the block id " + hashlib.sha256(b"three").hexdigest() + " is not the SHA-256 of the block"),
    (seed_line(b"x", "A" * 64), "line 1: the block id is not 64 lowercase hex digits"),
    (seed_line(b"x")[:-2] + b"\n", "line 1: the block is not hex text"),  # a hex digit short
    (None, "cannot read the seed file"),
])
def test_a_bad_seed_file_stops_the_start_with_a_message(tmp_path, content, message):
    seed = tmp_path / "seeds"
    if content is not None:
        seed.write_bytes(content)
    out = subprocess.run([RUN, "--data", str(tmp_path / "data"), "--seed-blocks", str(seed)],
                         capture_output=True, timeout=30)
    assert out.returncode == 1 and out.stdout == b""
    assert out.stderr.decode().startswith(f"localservice: ") and message in out.stderr.decode()
    # Nothing was stored: the data folder was not even made.
    assert not (tmp_path / "data").exists()
