"""Admin hooks: raw replies, failures, delays, truncated DATA, pushes and transcripts."""

import hashlib
import os
import time

import pytest

from conftest import b64, session_client
from nimbora_localservice.accountcrypto import DEFAULT_BCRYPT_SETTING

MALFORMED_REPLIES = [
    ("CHALLENGE-REQUEST", b"CHALLENGE\n"),          # a challenge without a nonce
    ("CHALLENGE-RESPONSE", b"SESSION-ID:x:0\n"),
    ("TIME", b"12ab\n"),                            # not a number
    ("TIME", b"-5\n"),                              # an exact value
    ("GET", b"DATA\n"),                             # DATA without a length
    ("TIME", b"L" * 40000 + b"\n"),                 # longer than the client's 32 KiB buffer
    ("TIME", b"OK\r\n"),
]


@pytest.mark.parametrize("word,raw", MALFORMED_REPLIES, ids=lambda v: str(v)[:20])
def test_raw_reply_hook_sends_exact_bytes_once(service, shared_user, admin, word, raw):
    admin("hook", kind="reply", word=word, b64=b64(raw))
    with session_client(service, shared_user) as c:
        line = {"CHALLENGE-REQUEST": f"CHALLENGE-REQUEST:{shared_user.uuid}",
                "CHALLENGE-RESPONSE": f"CHALLENGE-RESPONSE:{shared_user.uuid}:x",
                "GET": "GET:" + "a" * 64}.get(word, word)
        c.send_frame(line)
        assert c.read_exact(len(raw)) == raw
        # Once only; the connection goes on with ordinary replies.
        assert c.request("TIME").isdigit()


def test_hooks_match_word_and_role(service, shared_user, admin):
    admin("hook", kind="reply", word="TIME", role="sync", text="SYNC-ONLY\n", count=2)
    with service.connect("api") as api, service.connect("sync") as sync:
        assert api.request("TIME").isdigit()
        assert sync.request("TIME") == b"SYNC-ONLY"
        assert sync.request("TIME") == b"SYNC-ONLY"
        assert sync.request("TIME").isdigit()


def test_reply_hook_can_close_the_connection(service, admin):
    admin("hook", kind="reply", word="TIME", text="DATA:3\nab", close_after=True)
    with service.connect() as c:
        c.send_frame("TIME")
        assert c.read_line() == b"DATA:3" and c.read_exact(2) == b"ab"
        assert c.closed_by_peer()


def test_fail_hooks(service, shared_user, admin):
    admin("hook", kind="fail", word="HAS", mode="close")
    admin("hook", kind="fail", word="HAS", mode="abort")
    admin("hook", kind="fail", word="HAS", mode="error")
    for _ in range(2):
        with session_client(service, shared_user) as c:
            c.send_frame("HAS:" + "a" * 64)
            assert c.closed_by_peer()
    with session_client(service, shared_user) as c:
        assert c.request("HAS:" + "a" * 64) == b"ERROR"
        assert c.request("HAS:" + "a" * 64) == b"0"


def test_delay_hook(service, admin):
    admin("hook", kind="delay", word="TIME", seconds=0.3)
    with service.connect() as c:
        started = time.monotonic()
        assert c.request("TIME").isdigit()
        assert time.monotonic() - started >= 0.3


def test_truncated_data_then_closed(service, shared_user, admin):
    data = os.urandom(1000)
    block_id = hashlib.sha256(data).hexdigest()
    with session_client(service, shared_user) as c:
        assert c.request(f"PUT:{block_id}:1000:1000", data) == b"OK"
    admin("hook", kind="truncate", word="GET", keep=2)
    with session_client(service, shared_user) as c:
        c.send_frame(f"GET:{block_id}")
        assert c.read_line() == b"DATA:1000"
        assert c.read_exact(2) == data[:2]
        assert c.closed_by_peer() and c.buffer == b""
    with session_client(service, shared_user) as c:
        assert c.request_data(f"GET:{block_id}") == data


def test_injected_push_lines(service, shared_user):
    with session_client(service, shared_user, "sync") as c:
        assert c.request(f"USER-SUB:{shared_user.uuid}:inject") == b"OK"
        delivered = service.admin("push", user=shared_user.uuid,
                                  text="FS-UPDATED:" + "f" * 64 + ":3\nabcUSER-UPDATED:x:0\n")
        assert delivered["delivered"] >= 1
        assert c.read_line() == b"FS-UPDATED:" + b"f" * 64 + b":3"
        assert c.read_exact(3) == b"abc"
        assert c.read_line() == b"USER-UPDATED:x:0"


def test_transcript_counts_round_trips_and_masks_session_ids(service, shared_user):
    since = service.admin("transcripts", since=1 << 40)["last_id"]
    with session_client(service, shared_user) as c:
        assert c.request("HAS:" + "a" * 64) == b"0"
        assert c.request("TIME").isdigit()
    connections = service.admin("transcripts", since=since)["connections"]
    mine = [t for t in connections if t["user"] == shared_user.uuid]
    assert len(mine) == 1
    lines = [(d, text) for d, text, _ in mine[0]["lines"] if d != "note"]
    assert [d for d, _ in lines] == ["in", "out"] * 3
    assert lines[0] == ("in", "USE-SESSION:<session>")
    assert shared_user.sid not in str(mine)


def test_transcript_masks_the_session_id_a_login_hands_out(service, make_account):
    account = make_account()
    since = service.admin("transcripts", since=1 << 40)["last_id"]
    with service.connect() as c:
        sid = c.login(account.uuid, account.secret, DEFAULT_BCRYPT_SETTING)
    connections = service.admin("transcripts", since=since)["connections"]
    replies = [text for t in connections for d, text, _ in t["lines"] if d == "out"]
    assert any(text.startswith("SESSION-ID:<session>") for text in replies), replies
    assert sid not in str(connections)
