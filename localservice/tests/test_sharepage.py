"""The page of a share link on the HTTPS listener: it names the shared folder from the manifest
block the link opens, and says that this service shares it; a link that opens nothing gets 404."""

import hashlib
import os
import zlib

from conftest import session_client
from test_webfiles import raw_get
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from nimbora_localservice import protowire
from nimbora_localservice.accountcrypto import DEFAULT_BLOCK_SALT_HEX, _evp_bytes_to_key


def seal_block(plain: bytes, compress: bool) -> tuple[str, str, bytes]:
    """A block as the client seals one: its id, its key (both hex) and its bytes."""
    key = hashlib.sha256(plain).digest()
    body = zlib.compress(plain) if compress else plain
    header = bytes([0, 1 if compress else 0, 0, 0]) + len(plain).to_bytes(4, "little")
    aes_key, iv = _evp_bytes_to_key(key, bytes.fromhex(DEFAULT_BLOCK_SALT_HEX))
    padder = padding.PKCS7(128).padder()
    padded = padder.update(header + body) + padder.finalize()
    encryptor = Cipher(algorithms.AES(aes_key), modes.CBC(iv)).encryptor()
    sealed = encryptor.update(padded) + encryptor.finalize()
    return hashlib.sha256(sealed).hexdigest(), key.hex(), sealed


def manifest(description: str) -> bytes:
    return (protowire.encode_length_field(2, b"a-uuid") +
            protowire.encode_length_field(6, description.encode("utf-8")) +
            protowire.encode_length_field(4, os.urandom(8).hex().encode()))


def test_a_share_link_names_what_is_shared(service, shared_user):
    cases = [("Holiday <2026> & more", False), ("Fotos Ü " * 200, True)]
    for name, compress in cases:
        block_id, key, sealed = seal_block(manifest(name), compress)
        with session_client(service, shared_user) as c:
            assert c.request(f"PUT:{block_id}:{len(sealed)}:{len(sealed)}", sealed) == b"OK"
        status, headers, body, whole = raw_get(service, f"/send/{block_id}/{key}")
        assert (status, whole) == (200, True)
        assert headers["content-type"].startswith("text/html")
        page = body.decode("utf-8")
        escaped = name.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
        assert f"<h1>{escaped}</h1>" in page
        assert "shared from this Nimbora local service" in page


def test_a_link_that_opens_nothing_is_not_found(service, shared_user):
    block_id, key, sealed = seal_block(manifest("Private"), False)
    with session_client(service, shared_user) as c:
        assert c.request(f"PUT:{block_id}:{len(sealed)}:{len(sealed)}", sealed) == b"OK"
    other_key = hashlib.sha256(b"another key").hexdigest()
    unknown = hashlib.sha256(b"no such block").hexdigest()
    for target in (f"/send/{block_id}/{other_key}", f"/send/{unknown}/{key}", f"/send/{block_id}",
                   "/send/../etc/passwd"):
        status, _, body, _ = raw_get(service, target)
        assert status in (400, 404), target
        assert b"Private" not in body
