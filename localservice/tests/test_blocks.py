"""Blocks: PUT (length after the id), GET, HAS, PRE, and the framing around DATA replies."""

import base64
import hashlib
import os

import pytest

from conftest import session_client
from nimbora_localservice.accountcrypto import DEFAULT_BCRYPT_SETTING


def block(size: int = 4096) -> tuple[str, bytes]:
    data = os.urandom(size)
    return hashlib.sha256(data).hexdigest(), data


def test_put_get_has_pre(service, shared_user):
    (id1, data1), (id2, _) = block(), block()
    with session_client(service, shared_user) as c:
        assert c.request(f"HAS:{id1}:{id2}") == b"00"
        assert c.request(f"GET:{id1}") == b"NO-DATA"
        assert c.request(f"PUT:{id1}:{len(data1)}:{len(data1) * 2}", data1) == b"OK"
        assert c.request(f"PUT:{id1}:{len(data1)}:{len(data1) * 2}", data1) == b"OK"  # idempotent
        assert c.request(f"HAS:{id1}:{id2}:{id1}") == b"101"
        assert c.request_data(f"GET:{id1}") == data1
        assert c.request(f"PRE:{id1},{id2}") == b"OK"
        assert c.request(f"PRE:{id1}:extra") == b"OK"


def test_admin_has_block_answers_without_the_bytes(service):
    (id1, data1), (id2, _) = block(700000), block()
    assert service.admin("has-block", id=id1) == {"ok": True, "found": False, "size": 0}
    assert service.admin("put-block", b64=base64.b64encode(data1).decode())["id"] == id1
    assert service.admin("has-block", id=id1) == {"ok": True, "found": True, "size": len(data1)}
    assert not service.admin("has-block", id=id2)["found"]
    with pytest.raises(RuntimeError, match="64 lowercase hex"):
        service.admin("has-block", id=id1.upper())


def test_blocks_are_global_to_the_service(service, shared_user, make_account):
    block_id, data = block()
    with session_client(service, shared_user) as c:
        assert c.request(f"PUT:{block_id}:{len(data)}:{len(data)}", data) == b"OK"
    other = make_account()
    with service.connect() as c:
        c.login(other.uuid, other.secret, DEFAULT_BCRYPT_SETTING)
        assert c.request_data(f"GET:{block_id}") == data


def test_put_length_is_the_field_after_the_id(service, shared_user):
    """The payload length is field 2; the last field is the plain length and is not read as
    the payload's length."""
    block_id, data = block(10)
    with session_client(service, shared_user) as c:
        c.send(f"PUT:{block_id}:10:524288\n".encode() + data + b"\nHAS:" + block_id.encode() + b"\n")
        assert c.read_line() == b"OK"
        assert c.read_line() == b"1"


def test_put_whose_payload_is_not_the_id_is_refused(service, shared_user):
    block_id, data = block()
    with session_client(service, shared_user) as c:
        assert c.request(f"PUT:{block_id}:{len(data)}:{len(data)}", data[:-1] + b"!") == b"ERROR:3"
        assert c.request(f"HAS:{block_id}") == b"0"
        assert c.request(f"PUT:{block_id}:{len(data)}:x", data) == b"ERROR:2"
        assert c.request(f"HAS:{block_id}") == b"0"


def test_get_then_another_command_reads_cleanly(service, shared_user):
    """"DATA:n" is followed by exactly n bytes and no newline."""
    block_id, data = block(100)
    with session_client(service, shared_user) as c:
        assert c.request(f"PUT:{block_id}:100:100", data) == b"OK"
        c.send(f"GET:{block_id}\nTIME\n".encode())
        assert c.read_line() == b"DATA:100"
        assert c.read_exact(100) == data
        assert c.read_line().isdigit()
        assert c.buffer == b""


def test_large_block_goes_through_the_file_path(service, shared_user):
    block_id, data = block(3 << 20)
    with session_client(service, shared_user) as c:
        assert c.request(f"PUT:{block_id}:{len(data)}:{len(data)}", data) == b"OK"
        assert c.request_data(f"GET:{block_id}") == data


def test_empty_payload_still_ends_with_a_newline(service, shared_user):
    empty_id = hashlib.sha256(b"").hexdigest()
    with session_client(service, shared_user) as c:
        assert c.request(f"PUT:{empty_id}:0:0", b"") == b"OK"
        assert c.request(f"GET:{empty_id}") == b"DATA:0"
        assert c.request("TIME").isdigit()
