"""Challenge login, session resumption across hosts, refusals and session drops."""

import hashlib
import time

import pytest
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from conftest import Account, ServiceProcess, session_client
from lineclient import bcrypt, double_sha256_hex
from nimbora_localservice.accountcrypto import DEFAULT_BCRYPT_SETTING

SETTING = DEFAULT_BCRYPT_SETTING
BLOCK_SALT = bytes.fromhex("5e1c9a07d3b28f46")


def unwrap_data_key(wrapped_hex: str, key_text: str) -> bytes:
    """Raw-form record decryption written out here from the wire rules: key and IV from
    EVP_BytesToKey (SHA-256, block salt, 5 rounds) over SHA-256 of the key text."""
    data = hashlib.sha256(key_text.encode()).digest()
    derived, block = b"", b""
    while len(derived) < 48:
        block = hashlib.sha256(block + data + BLOCK_SALT).digest()
        for _ in range(4):
            block = hashlib.sha256(block).digest()
        derived += block
    decryptor = Cipher(algorithms.AES(derived[:32]), modes.CBC(derived[32:48])).decryptor()
    padded = decryptor.update(bytes.fromhex(wrapped_hex)) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(padded) + unpadder.finalize()


def test_full_login_from_password_then_resume_on_sync_host(service):
    email, password = "login-full@example.org", "correct horse"
    seeded = service.admin("seed-account", email=email, password="correct horse")
    with service.connect("api") as api:
        reply = api.request(f"GET-USER-UUID:{len(email)}", email.encode())
        assert reply == f"USER-UUID:{seeded['uuid']}".encode()
        user = seeded["uuid"]
        # The client's derivation: V1 = bcrypt(password + uuid), secret = hex(SHA256(SHA256(V1))).
        v1 = bcrypt(password + user, SETTING)
        assert v1 == seeded["password_hash"]
        sid = api.login(user, double_sha256_hex(v1), SETTING)
        assert ":" not in sid and sid != "MUST-AUTH" and len(sid) >= 32
        reply = api.request(f"ENC-KEY-GET:{user}").split(b":")
        assert reply[0] == b"ENC-KEY" and len(reply[1]) == 96
        assert unwrap_data_key(reply[1].decode(), v1) == bytes.fromhex(seeded["data_key"])
    # The process-wide session id resumes on a second connection, to the other host.
    with service.connect("sync") as sync:
        assert sync.request(f"USE-SESSION:{sid}") == b"OK"
        assert sync.request(f"USER-SUB:{user}:client-1") == b"OK"


def test_nonce_is_fresh_random_and_answers_once(service, make_account):
    account = make_account()
    with service.connect() as c:
        nonces = [c.request(f"CHALLENGE-REQUEST:{account.uuid}").split(b":") for _ in range(3)]
        assert all(n[0] == b"CHALLENGE" and len(n) == 2 for n in nonces)
        texts = [n[1].decode() for n in nonces]
        assert len({t[:8] for t in texts}) == 3, "the first 8 characters change every time"
        # Only the newest challenge counts, and a response is accepted once.
        response = bcrypt(account.secret + texts[-1], SETTING)
        line = f"CHALLENGE-RESPONSE:{account.uuid}:{response}"
        fields = c.request(line).split(b":")
        assert fields[0] == b"SESSION-ID"
        assert c.read_exact(int(fields[2])) == account.uuid.encode()  # the k bytes
        assert c.request(line) == b"ERROR"


@pytest.mark.parametrize("case", ["wrong response", "stale nonce", "no challenge", "other user"])
def test_refused_login(service, make_account, case):
    account, other = make_account(), make_account()
    with service.connect() as c:
        if case == "no challenge":
            response = bcrypt(account.secret + "00000000", SETTING)
        else:
            nonce = c.request(f"CHALLENGE-REQUEST:{account.uuid}").split(b":")[1].decode()
            secret = account.secret if case != "wrong response" else double_sha256_hex("wrong")
            response = bcrypt(secret + nonce, SETTING)
            if case == "stale nonce":
                c.request(f"CHALLENGE-REQUEST:{account.uuid}")  # replaces the nonce
        user = other.uuid if case == "other user" else account.uuid
        assert c.request(f"CHALLENGE-RESPONSE:{user}:{response}") == b"ERROR"
        # Still logged out, still usable.
        assert c.request(f"CONFIG-GET:{account.uuid}") == b"UNAUTHORIZED"
        assert c.request("TIME").isdigit()


def test_unknown_user_and_email_are_refused(service):
    with service.connect() as c:
        assert c.request("CHALLENGE-REQUEST:00000000-0000-4000-8000-000000000000") == b"ERROR"
        assert c.request("CHALLENGE-REQUEST:../../etc") == b"ERROR"
        assert c.request("GET-USER-UUID:13", b"nobody@x.org.") == b"ERROR"


def test_email_lookup_ignores_case(service, make_account):
    account = make_account()
    email = account.email.upper().encode()
    with service.connect() as c:
        assert c.request(f"GET-USER-UUID:{len(email)}", email) == f"USER-UUID:{account.uuid}".encode()


def test_social_login_needs_the_accounts_network(service, make_account):
    social, plain = make_account(social_network="facebook"), make_account()
    for account, network, expected in [(social, "facebook", True), (social, "twitter", False),
                                       (plain, "facebook", False)]:
        with service.connect() as c:
            nonce = c.request(f"CHALLENGE-REQUEST:{account.uuid}").split(b":")[1].decode()
            response = bcrypt(account.secret + nonce, SETTING)
            reply = c.request(f"CHALLENGE-RESPONSE-SOCIAL:{account.uuid}:{response}:{network}")
            assert reply.startswith(b"SESSION-ID:") == expected, (network, reply)


def test_unknown_session_is_unauthorized_and_connection_stays_open(service, make_account):
    account = make_account()
    with service.connect() as c:
        assert c.request("USE-SESSION:no-such-session") == b"UNAUTHORIZED"
        assert c.request("USE-SESSION:MUST-AUTH") == b"UNAUTHORIZED"
        c.login(account.uuid, account.secret, SETTING)  # the client then logs in on it
        assert c.request(f"CONFIG-GET:{account.uuid}") == b"NO-DATA"


def test_expired_session_is_unauthorized_and_connection_stays_open(tmp_path, make_account):
    svc = ServiceProcess(str(tmp_path / "data"), "--session-lifetime", "1")
    try:
        info = svc.admin("seed-account", email="expiring@example.org", password_hash="h")
        account = Account(info, "expiring@example.org", "h")
        with svc.connect() as c:
            sid = c.login(account.uuid, account.secret, SETTING)
        time.sleep(1.5)
        with svc.connect("sync") as c:
            assert c.request(f"USE-SESSION:{sid}") == b"UNAUTHORIZED"
            c.login(account.uuid, account.secret, SETTING)
            assert c.request("TIME").isdigit()
    finally:
        svc.stop()


def test_dropped_session_closes_its_connections_on_their_next_command(service, make_account):
    account = make_account()
    with service.connect() as c:
        account.sid = c.login(account.uuid, account.secret, SETTING)
    api, sync = session_client(service, account), session_client(service, account, "sync")
    try:
        assert service.admin("drop-session", user=account.uuid)["dropped"] == 1
        api.send_frame("TIME")
        assert api.closed_by_peer()
        with service.connect("sync") as again:
            assert again.request(f"USE-SESSION:{account.sid}") == b"UNAUTHORIZED"
        sync.send_frame(f"USER-SUB:{account.uuid}:c1")
        assert sync.closed_by_peer()
    finally:
        api.close()
        sync.close()


def test_close_connections_keeps_the_session(service, shared_user):
    api = session_client(service, shared_user)
    push = session_client(service, shared_user, "sync")
    try:
        assert push.request(f"USER-SUB:{shared_user.uuid}:closer") == b"OK"
        closed = service.admin("close-connections", user=shared_user.uuid)["closed"]
        assert closed >= 2
        assert api.closed_by_peer() and push.closed_by_peer()
        with session_client(service, shared_user) as again:
            assert again.request("TIME").isdigit()
    finally:
        api.close()
        push.close()


AUTH_COMMANDS = [
    ("PRE:" + "a" * 64, None), ("HAS:" + "a" * 64, None), ("GET:" + "a" * 64, None),
    ("PUT:" + "a" * 64 + ":3:3", b"abc"), ("FS-CREATE-HASH:" + "b" * 64, None),
    ("FS-DELETE:" + "b" * 64, None), ("FS-GET-MANIFEST:" + "b" * 64, None),
    ("FS-GET-HEAD:" + "b" * 64, None), ("FS-PUT-MANIFEST:" + "b" * 64 + ":c:2", b"mf"),
    ("FS-PUT-PATCH:" + "b" * 64 + ":1", b"p"), ("CONFIG-GET:{u}", None),
    ("CONFIG-PUT:{u}:4", b"conf"), ("VERSION-GET:k", None), ("VERSION-PUT:k:1", b"v"),
    ("ENC-KEY-GET:{u}", None),
]


def test_commands_need_a_session(service, make_account):
    account = make_account()
    with service.connect() as c:
        for line, payload in AUTH_COMMANDS:
            assert c.request(line.format(u=account.uuid), payload) == b"UNAUTHORIZED", line
        c.send_frame("DUMP")  # no reply at all, not even a refusal
        assert c.request("TIME").isdigit()
    with service.connect("sync") as c:
        assert c.request(f"USER-SUB:{account.uuid}:c") == b"UNAUTHORIZED"
        assert c.request(f"USER-BROADCAST:{account.uuid}:c:3", b"xyz") == b"UNAUTHORIZED"
        assert c.request("TIME").isdigit()


def test_commands_naming_another_user_are_unauthorized(service, shared_user, make_account):
    other = make_account()
    with session_client(service, shared_user) as c:
        for line, payload in [(f"CONFIG-GET:{other.uuid}", None), (f"CONFIG-PUT:{other.uuid}:1", b"x"),
                              (f"ENC-KEY-GET:{other.uuid}", None)]:
            assert c.request(line, payload) == b"UNAUTHORIZED", line
    with session_client(service, shared_user, "sync") as c:
        assert c.request(f"USER-BROADCAST:{other.uuid}:c:1", b"x") == b"UNAUTHORIZED"
        assert c.request(f"USER-SUB:{other.uuid}:c") == b"UNAUTHORIZED"

