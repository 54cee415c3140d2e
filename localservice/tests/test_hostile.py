"""Hostile input: ids that try to name files elsewhere, malformed frames, oversized lines and
payloads. Each is refused or closes only its own connection; nothing is written outside the
data folder and the service keeps serving."""

import hashlib
import os

import pytest

from conftest import session_client, wait_for

HOSTILE_IDS = ["../x", "../../../../../../tmp/nimbora-escape", "a" * 63, "a" * 65, "g" * 64,
               "A" * 64, "/" + "a" * 63, " " + "a" * 63, "a" * 63 + "\r", "..%2f" + "a" * 59,
               "a" * 62 + "\x00a", ""]

ID_COMMANDS = [
    ("GET:{i}", None), ("HAS:{i}", None), ("HAS:" + "a" * 64 + ":{i}", None), ("PRE:{i}", None),
    ("PRE:" + "a" * 64 + ",{i}", None), ("PUT:{i}:4:4", b"data"), ("FS-CREATE-HASH:{i}", None),
    ("FS-GET-MANIFEST:{i}", None), ("FS-GET-HEAD:{i}", None), ("FS-DELETE:{i}", None),
    ("FS-PUT-MANIFEST:{i}:client:4", b"mani"), ("FS-PUT-PATCH:{i}:4", b"patc"),
]


def files_under(path: str) -> set:
    found = set()
    for folder, _, names in os.walk(path):
        found.update(os.path.join(folder, n) for n in names)
    return found


def outside_snapshot(service) -> set:
    """Files beside the data folder (the service's own temporary parent folder)."""
    data = service.info["data"]
    return {f for f in files_under(os.path.dirname(data)) if not f.startswith(data + os.sep)}


def test_hostile_ids_are_refused_and_write_nothing_outside(service, shared_user):
    before = outside_snapshot(service)
    with session_client(service, shared_user) as c:
        for command, payload in ID_COMMANDS:
            for hostile in HOSTILE_IDS:
                line = command.format(i=hostile).encode("utf-8")
                assert c.request(line, payload) == b"ERROR:2", line
        for hostile in HOSTILE_IDS:
            line = f"CONFIG-GET:{hostile}".encode()
            assert c.request(line) == b"UNAUTHORIZED", line
        assert c.request("TIME").isdigit()
    assert outside_snapshot(service) == before
    assert not os.path.exists("/tmp/nimbora-escape")
    inside = {os.path.basename(f) for f in files_under(service.info["data"])}
    assert not inside & {"x", "nimbora-escape"}


@pytest.mark.parametrize("frame", [
    b"PUT:" + b"a" * 64 + b":x:4\n",            # length is no number
    b"PUT:" + b"a" * 64 + b":-4:4\n",           # a sign
    b"PUT:" + b"a" * 64 + b":+4:4\n",
    b"PUT:" + b"a" * 64 + b": 4:4\n",
    b"PUT:" + b"a" * 64 + b":4\n",              # missing field
    b"PUT:" + b"a" * 64 + b":4:4:9\n",          # one field too many
    b"PUT:" + b"a" * 64 + b":99999999999:1\n",  # beyond the largest payload
    b"PUT:" + b"a" * 64 + b":3:3\nabcX",        # payload not followed by a newline
    b"GET-USER-UUID:abc\n",
    b"CONFIG-PUT:u:1:2\n",
    b"CLIENT-META:v:x\n",
    b"USER-BROADCAST:u:c\n",
    b"X" * 32768 + b"\n",                         # the line is longer than 32768 bytes
    b"X" * 32768,                                 # an unfinished line already past the limit
], ids=lambda f: f[:24].decode(errors="replace"))
def test_malformed_frame_closes_only_its_connection(service, shared_user, frame):
    bystander = session_client(service, shared_user)
    try:
        with session_client(service, shared_user) as c:
            c.send(frame)
            assert c.closed_by_peer()
        assert bystander.request("TIME").isdigit()
    finally:
        bystander.close()


def test_line_limit_boundary_and_unknown_commands(service, shared_user):
    with service.connect() as c:
        assert c.request(b"Y" * 32767) == b"ERROR"  # 32768 bytes with its newline
        assert c.request(b"") == b"ERROR"
        assert c.request(b"NO-SUCH-COMMAND:1:2") == b"ERROR"
        assert c.request(b"TIME:extra") == b"ERROR:2"
        assert c.request("TIME").isdigit()


def test_connection_lost_inside_a_payload_leaves_no_partial_file(service, shared_user):
    data = os.urandom(3 << 20)
    block_id = hashlib.sha256(data).hexdigest()
    with session_client(service, shared_user) as c:
        c.send(f"PUT:{block_id}:{len(data)}:{len(data)}\n".encode() + data[: 2 << 20])
        conn_id = service.admin("transcripts", since=1 << 40)["last_id"]
    wait_for(lambda: all(c["id"] != conn_id for c in service.admin("state")["connections"]))
    with session_client(service, shared_user) as c:
        assert c.request(f"HAS:{block_id}") == b"0"
    tmp = os.path.join(service.info["data"], "tmp")
    assert os.listdir(tmp) == []
