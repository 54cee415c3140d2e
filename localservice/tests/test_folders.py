"""Folder commands and ownership, TIME with skew, CLIENT-META and DUMP."""

import hashlib
import os
import time
import uuid

from conftest import session_client
from nimbora_localservice.accountcrypto import DEFAULT_BCRYPT_SETTING


def fsid() -> str:
    return hashlib.sha256(str(uuid.uuid4()).encode()).hexdigest()


def logged_in(service, account):
    c = service.connect()
    c.login(account.uuid, account.secret, DEFAULT_BCRYPT_SETTING)
    return c


def test_folder_life(service, shared_user):
    folder, manifest = fsid(), os.urandom(2000)
    with session_client(service, shared_user) as c:
        assert c.request(f"FS-CREATE-HASH:{folder}") == b"OK"
        assert c.request(f"FS-CREATE-HASH:{folder}") == b"OK"  # idempotent for the owner
        assert c.request(f"FS-GET-MANIFEST:{folder}") == b"DATA:0"
        assert c.request(f"FS-GET-HEAD:{folder}") == b"NO-DATA"
        assert c.request(f"FS-PUT-MANIFEST:{folder}:client-a:{len(manifest)}", manifest) == b"OK"
        # Multi-part reply: "DATA:1", then "name:n" and n bytes with no newline after them.
        c.send(f"FS-GET-MANIFEST:{folder}\nFS-GET-HEAD:{folder}\nTIME\n".encode())
        assert c.read_line() == b"DATA:1"
        name, n = c.read_line().split(b":")
        assert int(n) == len(manifest) and c.read_exact(int(n)) == manifest
        assert c.read_line() == b"DATA:" + hashlib.sha256(manifest).hexdigest().encode()
        assert c.read_line().isdigit()  # no bytes followed the head's line
        assert c.request(f"FS-PUT-PATCH:{folder}:3", b"pat") == b"OK"
        assert c.request(f"FS-DELETE:{folder}") == b"OK"
        assert c.request(f"FS-GET-MANIFEST:{folder}") == b"DATA:0"
        assert c.request(f"FS-DELETE:{folder}") == b"OK"


def test_unknown_fsid_is_claimed_by_its_first_manifest(service, shared_user, make_account):
    folder = fsid()
    with session_client(service, shared_user) as c:
        assert c.request(f"FS-PUT-MANIFEST:{folder}:c:2", b"m1") == b"OK"
    other = make_account()
    with logged_in(service, other) as c:
        for line, payload in [(f"FS-CREATE-HASH:{folder}", None), (f"FS-GET-MANIFEST:{folder}", None),
                              (f"FS-GET-HEAD:{folder}", None), (f"FS-PUT-MANIFEST:{folder}:c:2", b"m2"),
                              (f"FS-PUT-PATCH:{folder}:1", b"p"), (f"FS-DELETE:{folder}", None)]:
            assert c.request(line, payload) == b"UNAUTHORIZED", line
    assert service.admin("get-manifest", fsid=folder)["owner"] == shared_user.uuid
    with session_client(service, shared_user) as c:
        assert c.request(f"FS-GET-MANIFEST:{folder}") == b"DATA:1"
        assert c.read_line() == b"manifest:2" and c.read_exact(2) == b"m1"


def test_time_reports_milliseconds_with_the_skew(service, shared_user, admin):
    with service.connect() as c:  # TIME needs no session
        before = int(time.time() * 1000)
        server = int(c.request("TIME"))
        assert before - 5000 <= server <= int(time.time() * 1000) + 5000
        admin("set-clock-skew", ms=-3_600_000)
        assert int(c.request("TIME")) < before - 3_000_000


def test_client_meta_with_and_without_payload(service, shared_user):
    with service.connect("sync") as c:
        assert c.request("CLIENT-META:0.1.0") == b"OK"
        assert c.request("CLIENT-META:0.1.0:4", b"meta") == b"OK"
        assert c.request("TIME").isdigit()
    with service.connect("api") as c:
        assert c.request("CLIENT-META:1.2.3") == b"OK"


def test_dump_has_no_reply(service, shared_user):
    with session_client(service, shared_user) as c:
        c.send(b"DUMP\nTIME\n")
        assert c.read_line().isdigit()


def test_each_listener_serves_its_own_commands(service, shared_user):
    with session_client(service, shared_user, "api") as c:
        assert c.request(f"USER-SUB:{shared_user.uuid}:c") == b"ERROR"
        assert c.request(f"USER-BROADCAST:{shared_user.uuid}:c:2", b"xy") == b"ERROR"
        assert c.request("TIME").isdigit()
    with session_client(service, shared_user, "sync") as c:
        assert c.request("GET:" + "a" * 64) == b"ERROR"
        assert c.request("PUT:" + "a" * 64 + ":2:2", b"xy") == b"ERROR"
        assert c.request("TIME").isdigit()
