"""Worker processes: what one connection's process does must hold for a connection on another
(pushes, hooks, dropped sessions, transcripts, payloads passed between processes), and the
workers end with the service, also when it is killed."""

import hashlib
import os
import signal
import time

import pytest

from conftest import Account, ServiceProcess, session_client, wait_for
from nimbora_localservice.accountcrypto import DEFAULT_BCRYPT_SETTING
from test_push import next_push

WORKERS = 2


@pytest.fixture(scope="module")
def multi(tmp_path_factory):
    svc = ServiceProcess(str(tmp_path_factory.mktemp("multi") / "data"), "--processes", str(WORKERS))
    yield svc
    svc.stop()


@pytest.fixture
def user(multi, make_account_on):
    return make_account_on(multi)


@pytest.fixture
def make_account_on():
    made = []

    def make(svc):
        email = f"proc{len(made)}-{os.getpid()}-{time.monotonic_ns()}@example.org"
        info = svc.admin("seed-account", email=email, password_hash="h-" + email)
        account = Account(info, email, "h-" + email)
        with svc.connect() as c:
            account.sid = c.login(account.uuid, account.secret, DEFAULT_BCRYPT_SETTING)
        made.append(account)
        return account
    return make


def process_of(svc, clients) -> list[int]:
    """The process carrying each client's connection, found by its client meta text."""
    for i, c in enumerate(clients):
        assert c.request(f"CLIENT-META:which-{i}") == b"OK"
    by_meta = {c["client_meta"]: c["process"] for c in svc.admin("state")["connections"]}
    return [by_meta[f"which-{i}"] for i in range(len(clients))]


def on_each_worker(svc, account, role: str = "api"):
    """One bound connection on each worker (the service hands a new connection to the worker
    that carries the fewest)."""
    clients = [session_client(svc, account, role) for _ in range(WORKERS)]
    processes = process_of(svc, clients)
    assert sorted(processes) == sorted(svc.admin("state")["workers"])
    return clients


def test_pushes_reach_a_subscriber_on_another_worker(multi, user):
    listener, sender = on_each_worker(multi, user, "sync")
    try:
        assert listener.request(f"USER-SUB:{user.uuid}:listener") == b"OK"
        # Past the size kept in memory, so the payload travels as a file between the processes.
        for payload in (os.urandom(5000), os.urandom(3 << 20)):
            assert sender.request(f"USER-BROADCAST:{user.uuid}:sender:{len(payload)}",
                                  payload) == b"OK"
            assert next_push(listener) == (
                f"USER-UPDATED:{user.uuid}:{len(payload)}".encode(), payload)
        folder = hashlib.sha256(os.urandom(8)).hexdigest()
        manifest = os.urandom(2 << 20)
        with session_client(multi, user) as c:
            assert c.request(f"FS-PUT-MANIFEST:{folder}:sender:{len(manifest)}", manifest) == b"OK"
            assert next_push(listener) == (f"FS-UPDATED:{folder}:{len(manifest)}".encode(), manifest)
            assert c.request(f"FS-GET-MANIFEST:{folder}") == b"DATA:1"
            assert c.read_line() == f"manifest:{len(manifest)}".encode()
            assert c.read_exact(len(manifest)) == manifest
    finally:
        listener.close()
        sender.close()


def test_a_hook_applies_once_whichever_worker_serves(multi, user):
    clients = on_each_worker(multi, user)
    try:
        block = hashlib.sha256(b"x").hexdigest()
        for kind, extra, refused in [("fail", {"mode": "error"}, b"ERROR"),
                                     ("reply", {"text": "RAW\n"}, b"RAW")]:
            multi.admin("hook", kind=kind, word="HAS", count=1, **extra)
            answers = [c.request(f"HAS:{block}") for c in clients + clients]
            assert answers == [refused] + [b"0"] * (2 * WORKERS - 1)
        multi.admin("hook", kind="delay", word="TIME", seconds=0.5)
        started = time.monotonic()
        assert clients[-1].request("TIME").isdigit()
        assert time.monotonic() - started >= 0.5
    finally:
        multi.admin("clear-hooks")
        for c in clients:
            c.close()


def test_a_dropped_session_closes_its_connections_on_every_worker(multi, make_account_on):
    account = make_account_on(multi)
    clients = on_each_worker(multi, account)
    try:
        multi.admin("drop-session", user=account.uuid)
        for c in clients:
            c.send(b"TIME\n")
            assert c.closed_by_peer()
    finally:
        for c in clients:
            c.close()


def test_transcripts_list_the_connections_of_every_worker(multi, user):
    since = multi.admin("transcripts")["last_id"]
    clients = on_each_worker(multi, user)
    for c in clients:
        c.request("TIME")
        c.close()
    listed = multi.admin("transcripts", since=since)["connections"]
    assert len(listed) == WORKERS
    assert [t["id"] for t in listed] == sorted(t["id"] for t in listed)
    for t in listed:
        said = [line[:2] for line in t["lines"] if line[0] != "note"]
        assert said[-2][0:2] == ["in", "TIME"] and said[-1][0] == "out" and said[-1][1].isdigit()


def test_large_payloads_of_main_process_commands_pass_between_processes(multi, user):
    config = os.urandom((1 << 20) + 12345)
    clients = on_each_worker(multi, user)
    try:
        assert clients[0].request(f"CONFIG-PUT:{user.uuid}:{len(config)}", config) == b"OK"
        assert clients[1].request_data(f"CONFIG-GET:{user.uuid}") == config
        assert os.listdir(os.path.join(multi.data, "tmp")) == []
    finally:
        for c in clients:
            c.close()


def _alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


@pytest.mark.parametrize("how", ["SIGTERM", "SIGKILL"])
def test_workers_end_with_the_service(tmp_path, how):
    svc = ServiceProcess(str(tmp_path / "data"), "--processes", "3")
    try:
        workers = svc.admin("state")["workers"]
        assert len(workers) == 3 and all(_alive(pid) for pid in workers)
        svc.proc.send_signal(getattr(signal, how))
        svc.proc.wait(timeout=20)
        wait_for(lambda: not any(_alive(pid) for pid in workers))
    finally:
        svc.stop()


def test_connections_are_served_when_no_worker_is_left(tmp_path, make_account_on):
    svc = ServiceProcess(str(tmp_path / "data"), "--processes", "2")
    try:
        account = make_account_on(svc)
        for pid in svc.admin("state")["workers"]:
            os.kill(pid, signal.SIGKILL)
        wait_for(lambda: svc.admin("state")["workers"] == [])
        with session_client(svc, account) as c:
            assert c.request(f"HAS:{hashlib.sha256(b'y').hexdigest()}") == b"0"
            assert process_of(svc, [c]) == [svc.info["pid"]]
    finally:
        svc.stop()
