"""Account creation ("CREATE-USER:" with its two lengths), configuration and versions."""

import os
import uuid

import pytest

from conftest import session_client
from lineclient import bcrypt, double_sha256_hex
from nimbora_localservice.accountcrypto import DEFAULT_BCRYPT_SETTING


def create_user_frame(user: str, email: bytes, config: bytes, verifier1: str = "1" * 64,
                      **override) -> tuple[str, bytes]:
    fields = {"uuid": user, "first": "Ada", "last": "Lovelace", "v1": verifier1, "v2": "2" * 64,
              "q1": "3", "q2": "7", "w1": "a" * 96, "w2": "b" * 96,
              "elen": str(len(email)), "clen": str(len(config))}
    fields.update(override)
    return "CREATE-USER:" + ":".join(fields.values()), email + config


def fresh_email() -> bytes:
    return f"new-{uuid.uuid4().hex[:12]}@example.org".encode()


def test_create_user_then_sign_in_and_read_the_first_configuration(service):
    user, email, config = str(uuid.uuid4()), fresh_email(), os.urandom(48)
    password = "pa55word"
    v1 = bcrypt(password + user, DEFAULT_BCRYPT_SETTING)
    line, payload = create_user_frame(user, email, config, verifier1=double_sha256_hex(v1))
    with service.connect() as c:
        assert c.request(line, payload) == b"OK"
        # The client resends an identical request once after a dropped connection.
        assert c.request(line, payload) == b"OK"
        assert c.request(f"GET-USER-UUID:{len(email)}", email) == f"USER-UUID:{user}".encode()
        c.login(user, double_sha256_hex(v1), DEFAULT_BCRYPT_SETTING)
        assert c.request_data(f"CONFIG-GET:{user}") == config
        assert c.request(f"ENC-KEY-GET:{user}") == b"ENC-KEY:" + b"a" * 96


def test_create_user_refusals(service):
    user, email = str(uuid.uuid4()), fresh_email()
    with service.connect() as c:
        assert c.request(*create_user_frame(user, email, b"cfg")) == b"OK"
        cases = [
            (create_user_frame(str(uuid.uuid4()), email, b"cfg"), b"ERROR:10"),
            (create_user_frame(str(uuid.uuid4()), email.upper(), b"cfg"), b"ERROR:10"),
            (create_user_frame(user, fresh_email(), b"cfg"), b"ERROR:1001"),
            (create_user_frame(user, email, b"other config"), b"ERROR:10"),
            (create_user_frame(str(uuid.uuid4()), b"no-at-sign.example.org", b""), b"ERROR:1000"),
            (create_user_frame(str(uuid.uuid4()), b"a@b", b""), b"ERROR:1000"),
            (create_user_frame(str(uuid.uuid4()), b"\xff@x.org", b""), b"ERROR:1000"),
            (create_user_frame(str(uuid.uuid4()), fresh_email(), b"", v1="1" * 63), b"ERROR:2"),
            (create_user_frame(str(uuid.uuid4()), fresh_email(), b"", w1="A" * 96), b"ERROR:2"),
            (create_user_frame(str(uuid.uuid4()), fresh_email(), b"", q1="x"), b"ERROR:2"),
            (create_user_frame("../../escape", fresh_email(), b""), b"ERROR:2"),
        ]
        for (line, payload), expected in cases:
            assert c.request(line, payload) == expected, line
        assert c.request("TIME").isdigit()


def test_create_user_lengths_split_the_one_payload(service):
    """Fields 10 and 11 are the two lengths; the e-mail and the configuration follow the line
    as one payload and one newline."""
    user, email, config = str(uuid.uuid4()), fresh_email(), b"C" * 300
    line, payload = create_user_frame(user, email, config)
    with service.connect() as c:
        c.send(line.encode() + b"\n" + payload + b"\n" + b"TIME\n")
        assert c.read_line() == b"OK"
        assert c.read_line().isdigit()
    state = service.admin("state")["accounts"]
    assert {"uuid": user, "email": email.decode()}.items() <= next(
        a for a in state if a["uuid"] == user).items()


@pytest.mark.parametrize("elen,clen", [("x", "3"), ("3", "-1"), ("", "0")])
def test_create_user_with_a_length_that_is_no_number_closes_the_connection(service, elen, clen):
    line, _ = create_user_frame(str(uuid.uuid4()), b"a@b.org", b"", elen=elen, clen=clen)
    with service.connect() as c:
        c.send_frame(line, b"a@b.org")
        assert c.closed_by_peer()


def test_configuration_put_get(service, make_account):
    account = make_account()
    with service.connect() as c:
        account.sid = c.login(account.uuid, account.secret, DEFAULT_BCRYPT_SETTING)
        assert c.request(f"CONFIG-GET:{account.uuid}") == b"NO-DATA"
        for config in (os.urandom(1000), os.urandom(3 << 20), b""):
            assert c.request(f"CONFIG-PUT:{account.uuid}:{len(config)}", config) == b"OK"
            if config:
                assert c.request_data(f"CONFIG-GET:{account.uuid}") == config
            else:
                assert c.request(f"CONFIG-GET:{account.uuid}") == b"DATA:0"


def test_versions_are_kept_per_account(service, shared_user, make_account):
    other = make_account()
    with service.connect() as c:
        c.login(other.uuid, other.secret, DEFAULT_BCRYPT_SETTING)
        assert c.request("VERSION-PUT:../shared:5", b"other") == b"OK"
    with session_client(service, shared_user) as c:
        assert c.request("VERSION-PUT:../shared:4", b"mine") == b"OK"
        assert c.request_data("VERSION-GET:../shared") == b"mine"
        assert c.request_data("VERSION-GET:never-put") is None
        assert c.request("VERSION-GET:" + "k" * 300) == b"ERROR:2"
