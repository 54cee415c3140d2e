"""The page a share link opens: "/send/<block id>/<key>", both 64 hex digits, as the client makes
links on the portal host (scripts/run points that host at this listener). The id names the shared
tree's manifest block and the key opens it; the page names what is shared (the manifest's
description) and says that this service shares it. Nothing is logged of the key.
"""

import html
import logging
import re
import zlib

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from . import protowire
from .accountcrypto import _evp_bytes_to_key
from .httpserver import HttpError, response

log = logging.getLogger("nimbora.sharepage")

PREFIX = "/send/"
_LINK = re.compile(r"/send/([0-9a-fA-F]{64})/([0-9a-fA-F]{64})/?")
BLOCK_HEADER_SIZE = 8
HEADER_COMPRESSED = 0x01
# The largest manifest block read for a page: its description comes early, but the block is
# opened whole.
MAX_BLOCK = 64 << 20
# The manifest's description field (the shared folder's or file's name).
DESCRIPTION_FIELD = 6


def handles(path: str) -> bool:
    return path.startswith(PREFIX)


def open_block(ciphertext: bytes, key: bytes, salt_hex: str) -> bytes | None:
    """The plaintext of a block under its key: AES-256-CBC under the key and IV derived from the
    key and the block salt, an 8-byte header (flags, then the plain length, little-endian) and
    the body, zlib-compressed when the header says so. None when it does not open."""
    aes_key, iv = _evp_bytes_to_key(key, bytes.fromhex(salt_hex))
    decryptor = Cipher(algorithms.AES(aes_key), modes.CBC(iv)).decryptor()
    try:
        padded = decryptor.update(ciphertext) + decryptor.finalize()
        unpadder = padding.PKCS7(128).unpadder()
        plain = unpadder.update(padded) + unpadder.finalize()
    except ValueError:
        return None
    if len(plain) < BLOCK_HEADER_SIZE:
        return None
    length = int.from_bytes(plain[4:8], "little")
    body = plain[BLOCK_HEADER_SIZE:]
    if plain[1] & HEADER_COMPRESSED:
        inflater = zlib.decompressobj()
        try:
            body = inflater.decompress(body, length + 1)
        except zlib.error:
            return None
    return body if len(body) == length else None


def shared_name(manifest: bytes) -> str | None:
    try:
        for number, _, value in protowire.iter_fields(manifest):
            if number == DESCRIPTION_FIELD and isinstance(value, bytes):
                return value.decode("utf-8", errors="replace")
    except protowire.WireError:
        return None
    return None


def _page(status: int, title: str, text: str) -> bytes:
    body = ("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%s</title></head>\n"
            "<body><h1>%s</h1>\n<p>%s</p></body></html>\n" % (html.escape(title), html.escape(title),
                                                             html.escape(text)))
    return response(status, body.encode("utf-8"), "text/html; charset=utf-8")


def route(service, request) -> bytes:
    if request.method != "GET":
        raise HttpError(405)
    match = _LINK.fullmatch(request.path)
    if match is None:
        return _page(404, "Not a share link", "This address is no share link of this service.")
    block_id, key_hex = match.group(1).lower(), match.group(2)
    name = None
    try:
        with open(service.store.block_path(block_id), "rb") as f:
            ciphertext = f.read(MAX_BLOCK + 1)
        if len(ciphertext) <= MAX_BLOCK:
            manifest = open_block(ciphertext, bytes.fromhex(key_hex), service.settings.block_salt)
            name = shared_name(manifest) if manifest is not None else None
    except OSError:
        name = None
    if name is None:
        log.info("share link of block %s: nothing this service can open", block_id)
        return _page(404, "Nothing shared here",
                     "This share link names nothing that this Nimbora local service holds.")
    return _page(200, name, "\"%s\" is shared from this Nimbora local service." % name)
