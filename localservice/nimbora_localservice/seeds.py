"""Blocks the service holds from its start on (--seed-blocks FILE): the encrypted initial
manifests that the client's build generated (tools/seedmanifests), so that a new account's
default folders and the template folder open from blocks the service really serves.

The file has one block a line: its id (the SHA-256 of the ciphertext, 64 lowercase hex digits),
one space and the ciphertext in hex. Empty lines and lines starting with "#" are skipped. Every
line is checked before anything is stored: a file with one bad line is refused as a whole.
"""

import hashlib

from . import ids
from .blob import Blob


class SeedFileError(Exception):
    """The seed file cannot be read or holds a bad line; the service does not start."""


def read_seed_file(path: str) -> list[tuple[str, bytes]]:
    """(id, ciphertext) of every block in the file, in file order."""
    try:
        with open(path, "rb") as f:
            lines = f.read().split(b"\n")
    except OSError as e:
        raise SeedFileError(f"cannot read the seed file {path}: {e.strerror}") from None
    blocks = []
    for number, line in enumerate(lines, 1):
        line = line.rstrip(b"\r")
        if not line or line.startswith(b"#"):
            continue
        where = f"seed file {path}, line {number}"
        block_id, _, hex_data = line.partition(b" ")
        if not ids.is_hex64(block_id):
            raise SeedFileError(f"{where}: the block id is not 64 lowercase hex digits")
        try:
            data = bytes.fromhex(hex_data.decode("ascii"))
        except (UnicodeDecodeError, ValueError):
            raise SeedFileError(f"{where}: the block is not hex text") from None
        actual = hashlib.sha256(data).hexdigest()
        if actual != block_id.decode():
            raise SeedFileError(f"{where}: the block id {block_id.decode()} is not the SHA-256 of "
                                f"the block ({actual})")
        blocks.append((block_id.decode(), data))
    return blocks


async def store_seed_blocks(store, blocks: list[tuple[str, bytes]]) -> None:
    """Stores each block as an upload would; a block already held is kept as it is."""
    for block_id, data in blocks:
        await store.put_block(block_id, Blob(data=data))
