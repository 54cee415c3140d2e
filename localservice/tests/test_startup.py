"""The start command as a test fixture uses it, and state that survives a restart."""

import hashlib
import http.client
import json
import os
import socket
import ssl
import subprocess
import tempfile

from conftest import RUN, ROOT, ServiceProcess, b64
from lineclient import tls_context
from nimbora_localservice.accountcrypto import DEFAULT_BCRYPT_SETTING

ADMINCTL = os.path.join(ROOT, "adminctl")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_start_prints_ports_ca_and_token_then_stops_cleanly(tmp_path):
    api_port = free_port()
    svc = ServiceProcess(str(tmp_path / "data"), "--api-port", str(api_port),
                         "--tls-name", "api.nimbora.test")
    try:
        info = svc.info
        assert info["api_port"] == api_port
        ports = {info[k] for k in ("api_port", "sync_port", "https_port", "admin_port")}
        assert len(ports) == 4 and 0 not in ports
        assert os.path.isfile(info["ca"]) and info["ca"].startswith(info["data"])
        with open(os.path.join(info["data"], "service.json")) as f:
            assert json.load(f) == info
        assert os.stat(os.path.join(info["data"], "service.json")).st_mode & 0o077 == 0
        # The server certificate verifies for every configured name.
        for name in ("localhost", "127.0.0.1", "api.nimbora.test"):
            with socket.create_connection(("127.0.0.1", info["api_port"])) as raw:
                with tls_context(info["ca"]).wrap_socket(raw, server_hostname=name) as s:
                    s.sendall(b"TIME\n")
                    assert s.recv(100).rstrip(b"\n").isdigit()
        # A client that does not trust the CA is refused by its own check.
        with socket.create_connection(("127.0.0.1", info["api_port"])) as raw:
            try:
                ssl.create_default_context().wrap_socket(raw, server_hostname="localhost")
                assert False, "the test CA must not be in the system's trust store"
            except ssl.SSLCertVerificationError:
                pass
        # adminctl, as a C++ fixture calls it.
        out = subprocess.run([ADMINCTL, str(info["admin_port"]), '{"cmd": "ping"}'],
                             env={**os.environ, "NIMBORA_ADMIN_TOKEN": info["admin_token"]},
                             capture_output=True, timeout=30)
        assert out.returncode == 0 and json.loads(out.stdout) == {"ok": True}
        out = subprocess.run([ADMINCTL, "--data", info["data"], '{"cmd": "nope"}'],
                             capture_output=True, timeout=30)
        assert out.returncode == 1 and json.loads(out.stdout)["ok"] is False
        out = subprocess.run([ADMINCTL, "--token", "wrong", str(info["admin_port"]),
                              '{"cmd": "ping"}'], capture_output=True, timeout=30)
        assert out.returncode == 1
        # A request without any token is refused as well.
        conn = http.client.HTTPConnection("127.0.0.1", info["admin_port"], timeout=30)
        try:
            conn.request("POST", "/admin", body=b'{"cmd": "ping"}',
                         headers={"Content-Type": "application/json"})
            assert conn.getresponse().status == 401
        finally:
            conn.close()
    finally:
        assert svc.stop() == 0


def test_stops_when_stdin_closes(tmp_path):
    svc = ServiceProcess(str(tmp_path / "data"))
    svc.proc.stdin.close()
    assert svc.proc.wait(timeout=20) == 0
    svc.stop()


def test_port_in_use_fails_with_a_message(tmp_path):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        out = subprocess.run([RUN, "--data", str(tmp_path / "d"), "--sync-port",
                              str(s.getsockname()[1])], capture_output=True, timeout=30)
    assert out.returncode == 1 and out.stdout == b"" and b"localservice:" in out.stderr


def test_state_survives_a_restart(tmp_path):
    data = str(tmp_path / "data")
    svc = ServiceProcess(data)
    block = os.urandom(777)
    block_id = hashlib.sha256(block).hexdigest()
    try:
        seeded = svc.admin("seed-account", email="keep@example.org", password_hash="h")
        assert svc.admin("put-block", b64=b64(block))["id"] == block_id
        with open(svc.ca, "rb") as f:
            ca_before = f.read()
    finally:
        svc.stop()
    svc = ServiceProcess(data)
    try:
        with open(svc.ca, "rb") as f:
            assert f.read() == ca_before  # the CA is kept, so clients keep trusting it
        with svc.connect() as c:
            email = b"keep@example.org"
            assert c.request(f"GET-USER-UUID:{len(email)}", email) == f"USER-UUID:{seeded['uuid']}".encode()
            secret = hashlib.sha256(hashlib.sha256(b"h").digest()).hexdigest()
            c.login(seeded["uuid"], secret, DEFAULT_BCRYPT_SETTING)
            assert c.request_data(f"GET:{block_id}") == block
    finally:
        svc.stop()


def test_start_removes_what_a_killed_run_left_unfinished(tmp_path):
    """Files written under a temporary name and not yet renamed, and payloads being received,
    are removed at start; finished files stay, and so do other files that only look alike."""
    data = tmp_path / "data"
    block = os.urandom(999)
    block_id = hashlib.sha256(block).hexdigest()
    finished = data / "blocks" / block_id[:2] / block_id
    finished.parent.mkdir(parents=True)
    finished.write_bytes(block)
    unfinished = [data / "tmp" / "payload-abc"]
    for folder in ("blocks/" + block_id[:2], "blocks/0f", "folders/" + "c" * 64, "tls", ""):
        (data / folder).mkdir(parents=True, exist_ok=True)
        fd, path = tempfile.mkstemp(dir=data / folder, prefix=".tmp-")  # as the service names them
        os.close(fd)
        unfinished.append(data / folder / path)
    (data / "tmp").mkdir()
    (data / "tmp" / "payload-abc").write_bytes(b"partial")
    alike = data / "blocks" / "0f" / ".tmp-not-the-services"
    alike.write_bytes(b"kept")
    svc = ServiceProcess(str(data))
    try:
        assert [p for p in unfinished if p.exists()] == []
        assert alike.exists()
        assert svc.admin("get-block", id=block_id)["b64"] == b64(block)
    finally:
        svc.stop()
