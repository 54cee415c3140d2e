import base64
import itertools
import json
import os
import signal
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, ROOT)

from nimbora_localservice.adminclient import AdminClient  # noqa: E402
from nimbora_localservice.accountcrypto import DEFAULT_BCRYPT_SETTING  # noqa: E402

from lineclient import LineClient, double_sha256_hex  # noqa: E402

RUN = os.path.join(ROOT, "run-localservice")
_emails = itertools.count(1)


class ServiceProcess:
    """The service as a C++ fixture runs it: a subprocess whose first stdout line is JSON."""

    def __init__(self, data: str, *args: str):
        self.data = data
        self.stderr = open(os.path.join(os.path.dirname(data), "service-stderr.txt"), "ab")
        self.proc = subprocess.Popen([RUN, "--data", data, "--exit-on-stdin-eof", *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr)
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait(timeout=10)
            raise RuntimeError("the service did not start")
        self.info = json.loads(line)
        self.admin = AdminClient(self.info["admin_port"], self.info["admin_token"])

    @property
    def ca(self) -> str:
        return self.info["ca"]

    def connect(self, role: str = "api", **kw) -> LineClient:
        return LineClient(self.info[f"{role}_port"], self.ca, **kw)

    def stop(self) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()
        self.stderr.close()
        return self.proc.returncode


@pytest.fixture(scope="session")
def service(tmp_path_factory):
    svc = ServiceProcess(str(tmp_path_factory.mktemp("service") / "data"))
    yield svc
    svc.stop()


@pytest.fixture
def admin(service):
    yield service.admin
    service.admin("clear-hooks")
    service.admin("set-clock-skew", ms=0)
    service.admin("set-alive-interval", seconds=30)


class Account:
    def __init__(self, info: dict, email: str, password_hash: str):
        self.uuid = info["uuid"]
        self.email = email
        self.password_hash = password_hash
        self.secret = double_sha256_hex(password_hash)
        self.data_key = bytes.fromhex(info["data_key"])


@pytest.fixture
def make_account(service):
    """Seeds accounts from a ready password hash (no bcrypt on either side)."""
    def make(**extra) -> Account:
        email = f"user{next(_emails)}-{os.getpid()}@example.org"
        password_hash = "hash-of-" + email
        info = service.admin("seed-account", email=email, password_hash=password_hash, **extra)
        return Account(info, email, password_hash)
    return make


@pytest.fixture(scope="session")
def shared_user(service):
    """One account logged in once for the whole run; tests resume its session."""
    email = f"shared-{os.getpid()}@example.org"
    info = service.admin("seed-account", email=email, password_hash="shared-hash")
    account = Account(info, email, "shared-hash")
    with service.connect() as c:
        account.sid = c.login(account.uuid, account.secret, DEFAULT_BCRYPT_SETTING)
    return account


def session_client(service, account, role: str = "api") -> LineClient:
    client = service.connect(role)
    client.use_session(account.sid)
    return client


def wait_for(condition, timeout: float = 20.0) -> None:
    """Polls condition until it holds; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.01)


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()
