"""Limits that keep hostile or vanished clients from holding the service's memory, disk and
connections: unfinished request lines are held to the line limit, and a connection that sends
nothing for the idle time is closed with its partial payload removed. (An unfinished line that
passes the limit is in test_hostile's table of malformed frames.)"""

import hashlib
import os
import time

import pytest

from conftest import ServiceProcess, wait_for
from lineclient import LineClient
from nimbora_localservice.accountcrypto import DEFAULT_BCRYPT_SETTING

IDLE_SECONDS = 2
MAX_LINE = 32768


def resident_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def test_unfinished_lines_under_the_limit_are_held_in_little_memory(service):
    """The issue's load: before, each of these connections could hold a full megabyte."""
    clients = [service.connect() for _ in range(100)]
    try:
        for c in clients:
            assert c.request("TIME").isdigit()  # TLS and the connection's task are set up
        before = resident_kib(service.info["pid"])
        for c in clients:
            c.send(b"Y" * (MAX_LINE - 1))
        with service.connect() as probe:  # sent after the others, answered after them
            assert probe.request("TIME").isdigit()
        grown = resident_kib(service.info["pid"]) - before
        assert grown < len(clients) * 256, f"{grown} KiB for {len(clients)} lines"
        for c in clients:  # held, not dropped: the newline completes a line of the limit
            assert c.request(b"") == b"ERROR"
    finally:
        for c in clients:
            c.close()


@pytest.fixture(scope="module")
def quick(tmp_path_factory):
    """A service that closes connections after IDLE_SECONDS without incoming bytes, and one
    logged-in session on it."""
    svc = ServiceProcess(str(tmp_path_factory.mktemp("idle") / "data"),
                         "--idle-timeout", str(IDLE_SECONDS))
    info = svc.admin("seed-account", email="idle@example.org", password_hash="h")
    secret = hashlib.sha256(hashlib.sha256(b"h").digest()).hexdigest()
    with svc.connect() as c:
        svc.sid = c.login(info["uuid"], secret, DEFAULT_BCRYPT_SETTING)
    svc.user = info["uuid"]
    yield svc
    svc.stop()


def logged_in(svc, role: str = "api") -> LineClient:
    c = svc.connect(role)
    c.use_session(svc.sid)
    return c


def test_connections_silent_for_the_idle_time_are_closed(quick):
    silent = {  # what each connection sent before it went silent
        "api, nothing": (quick.connect("api"), b""),
        "sync, half a line": (quick.connect("sync"), b"TIM"),
        "api, half a small payload": (logged_in(quick), b"PUT:" + b"a" * 64 + b":100:100\nabc"),
        "bootstrap, half a request": (quick.connect("https"), b"GET /init HTTP/1.1\r\n"),
    }
    try:
        for c, sent in silent.values():
            c.send(sent)
        for case, (c, _) in silent.items():
            assert c.closed_by_peer(), case
    finally:
        for c, _ in silent.values():
            c.close()


def test_stalled_upload_is_closed_and_its_partial_payload_removed(quick):
    data = os.urandom(3 << 20)
    block_id = hashlib.sha256(data).hexdigest()
    tmp = os.path.join(quick.info["data"], "tmp")
    with logged_in(quick) as c:
        c.send(f"PUT:{block_id}:{len(data)}:{len(data)}\n".encode() + data[:2 << 20])
        wait_for(lambda: os.listdir(tmp) != [])  # the payload is being received into a file
        assert c.closed_by_peer()
    wait_for(lambda: os.listdir(tmp) == [])
    with logged_in(quick) as c:
        assert c.request(f"HAS:{block_id}") == b"0"


def test_steady_clients_and_push_channels_outlive_the_idle_time(quick):
    """Idle means no byte for the idle time: a slow upload that keeps sending and a push
    channel, on which the client never sends, both stay."""
    push = logged_in(quick, "sync")
    try:
        assert push.request(f"USER-SUB:{quick.user}:idle-test") == b"OK"
        data = os.urandom(3 << 20)
        block_id = hashlib.sha256(data).hexdigest()
        pieces = 16
        step = len(data) // pieces
        with logged_in(quick) as c:
            c.send(f"PUT:{block_id}:{len(data)}:{len(data)}\n".encode())
            started = time.monotonic()
            for i in range(pieces):
                c.send(data[i * step:(i + 1) * step if i < pieces - 1 else len(data)])
                time.sleep(IDLE_SECONDS / 5)
            assert time.monotonic() - started > 2 * IDLE_SECONDS
            c.send(b"\n")
            assert c.read_line() == b"OK"
            assert c.request(f"HAS:{block_id}") == b"1"
        quick.admin("push", user=quick.user, text="STILL-THERE\n")
        while (line := push.read_line()) == b"SERVER-ALIVE":
            pass
        assert line == b"STILL-THERE"
    finally:
        push.close()
