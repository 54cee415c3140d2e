"""The push channel: subscriptions, broadcast relay, FS-UPDATED and SERVER-ALIVE."""

import hashlib
import os
import threading
import time
import uuid

from conftest import session_client
from nimbora_localservice.accountcrypto import DEFAULT_BCRYPT_SETTING


def subscribe(service, account, client_id: str):
    c = session_client(service, account, "sync")
    assert c.request(f"USER-SUB:{account.uuid}:{client_id}") == b"OK"
    return c


def login_account(service, account):
    with service.connect() as c:
        account.sid = c.login(account.uuid, account.secret, DEFAULT_BCRYPT_SETTING)
    return account


def next_push(client) -> tuple[bytes, bytes]:
    """The next pushed line that is not a keep-alive, with its payload."""
    while True:
        line = client.read_line()
        if line == b"SERVER-ALIVE":
            continue
        fields = line.split(b":")
        if fields[0] in (b"USER-UPDATED", b"FS-UPDATED"):
            return line, client.read_exact(int(fields[2]))
        return line, b""


def mark(service, user: str) -> bytes:
    """Pushes a marker line to the user's subscribers: whatever a subscriber reads before it
    arrived before the marker."""
    marker = f"MARK-{uuid.uuid4().hex}".encode()
    service.admin("push", user=user, text=marker.decode() + "\n")
    return marker


def test_broadcast_reaches_the_users_other_clients_only(service, make_account):
    alice, bob = login_account(service, make_account()), login_account(service, make_account())
    sender, peer, other = (subscribe(service, alice, "c1"), subscribe(service, alice, "c2"),
                           subscribe(service, bob, "c3"))
    try:
        payload = os.urandom(5000)
        with session_client(service, alice, "sync") as c:
            assert c.request(f"USER-BROADCAST:{alice.uuid}:c1:{len(payload)}", payload) == b"OK"
        assert next_push(peer) == (f"USER-UPDATED:{alice.uuid}:{len(payload)}".encode(), payload)
        marker_a, marker_b = mark(service, alice.uuid), mark(service, bob.uuid)
        assert next_push(sender) == (marker_a, b"")  # the sender's client id is skipped
        assert next_push(other) == (marker_b, b"")   # another account hears nothing
    finally:
        for c in (sender, peer, other):
            c.close()


def test_uploaded_manifest_goes_to_the_owners_other_subscribers(service, make_account):
    alice, bob = login_account(service, make_account()), login_account(service, make_account())
    uploader, peer, other = (subscribe(service, alice, "up"), subscribe(service, alice, "peer"),
                             subscribe(service, bob, "up"))
    try:
        folder = hashlib.sha256(b"folder " + os.urandom(8)).hexdigest()
        manifest = os.urandom(3000)
        with session_client(service, alice) as c:
            assert c.request(f"FS-PUT-MANIFEST:{folder}:up:{len(manifest)}", manifest) == b"OK"
        assert next_push(peer) == (f"FS-UPDATED:{folder}:{len(manifest)}".encode(), manifest)
        marker_a, marker_b = mark(service, alice.uuid), mark(service, bob.uuid)
        assert next_push(uploader) == (marker_a, b"")
        assert next_push(other) == (marker_b, b"")
    finally:
        for c in (uploader, peer, other):
            c.close()


def test_server_alive_at_the_configured_interval(service, shared_user, admin):
    interval = 0.3
    admin("set-alive-interval", seconds=interval)
    started = time.monotonic()
    with subscribe(service, shared_user, f"alive-{uuid.uuid4().hex[:6]}") as c:
        for count in range(1, 4):
            assert c.read_line() == b"SERVER-ALIVE"
            # Each keep-alive waits a whole interval of silence: never sooner.
            assert time.monotonic() - started >= count * interval


def test_pushes_never_interleave(service, make_account):
    alice = login_account(service, make_account())
    listener = subscribe(service, alice, "listener")
    payloads = [os.urandom(100_000 + i) for i in range(24)]
    try:
        def send(chunk):
            with session_client(service, alice, "sync") as c:
                for payload in chunk:
                    assert c.request(f"USER-BROADCAST:{alice.uuid}:sender:{len(payload)}",
                                     payload) == b"OK"
        threads = [threading.Thread(target=send, args=(payloads[i::3],)) for i in range(3)]
        for t in threads:
            t.start()
        received = [next_push(listener) for _ in payloads]
        for t in threads:
            t.join()
        expected = {p: f"USER-UPDATED:{alice.uuid}:{len(p)}".encode() for p in payloads}
        assert sorted(r[1] for r in received) == sorted(payloads)
        assert all(expected[payload] == line for line, payload in received)
    finally:
        listener.close()


def test_push_only_connection_closes_on_input(service, shared_user):
    with subscribe(service, shared_user, "chatty") as c:
        c.send(b"TIME\n")
        assert c.closed_by_peer()
    assert all(s["client_id"] != "chatty" for s in service.admin("state")["subscribers"])
