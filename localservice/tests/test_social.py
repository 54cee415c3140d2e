"""The web site's social-login pages: the allow-list filled by seed-account, the browser's form,
the one-time hand-over to the polling client, and the login with the identifier's hash."""

import http.client
import json
import os
import re
import urllib.parse
import uuid as uuidlib

import pytest

from conftest import ServiceProcess
from lineclient import bcrypt, double_sha256_hex, tls_context
from nimbora_localservice.accountcrypto import DEFAULT_BCRYPT_SETTING

SETTING = DEFAULT_BCRYPT_SETTING
FORM = "application/x-www-form-urlencoded"


def social_https(service, method: str, target: str, body: bytes = b"", headers=None):
    conn = http.client.HTTPSConnection("localhost", service.info["https_port"], timeout=20,
                                       context=tls_context(service.ca))
    try:
        conn.request(method, target, body=body or None, headers=headers or {})
        reply = conn.getresponse()
        return reply.status, reply.read()
    finally:
        conn.close()


def new_client() -> str:
    return "{" + str(uuidlib.uuid4()) + "}"


def login_target(network: str, client: str) -> str:
    return f"/client/login/{network}?" + urllib.parse.urlencode({"client": client})


def complete_target(client: str) -> str:
    return "/client/auth-complete?" + urllib.parse.urlencode({"client": client})


def post_form(service, target: str, email: str):
    return social_https(service, "POST", target, urllib.parse.urlencode({"email": email}).encode(),
                        {"Content-Type": FORM})


def play_browser(service, network: str, client: str, email: str) -> int:
    """What a test as the user's browser does: GET the page, POST its form's e-mail field to the
    form's action."""
    status, page = social_https(service, "GET", login_target(network, client))
    assert status == 200
    form = page.decode()
    action = re.search(r'<form method="post" action="([^"]+)"', form).group(1)
    assert 'name="email"' in form
    return post_form(service, action.replace("&amp;", "&"), email)[0]


_seq = iter(range(1, 1 << 30))


def seed_social(service, network: str, identifier: str) -> dict:
    email = f"social{next(_seq)}-{os.getpid()}@example.org"
    info = service.admin("seed-account", email=email, social_network=network, social_id=identifier)
    return {**info, "email": email}


def social_login_reply(service, account: dict, identifier: str, network: str) -> bytes:
    """The client's login: V1 = bcrypt(identifier + uuid), then the social challenge response."""
    secret = double_sha256_hex(bcrypt(identifier + account["uuid"], SETTING))
    with service.connect() as c:
        nonce = c.request(f"CHALLENGE-REQUEST:{account['uuid']}").split(b":")[1].decode()
        response = bcrypt(secret + nonce, SETTING)
        return c.request(f"CHALLENGE-RESPONSE-SOCIAL:{account['uuid']}:{response}:{network}")


def test_authorised_client_gets_the_answer_once_and_logs_in_with_its_hash(tmp_path):
    svc = ServiceProcess(str(tmp_path / "data"), "--verbose")
    try:
        identifier = 'fb-4711 "quoted" \\ back'
        account = seed_social(svc, "facebook", identifier)
        assert account["password_hash"] == bcrypt(identifier + account["uuid"], SETTING)
        client = new_client()
        assert social_https(svc, "GET", complete_target(client)) == (200, b"")
        assert play_browser(svc, "facebook", client, account["email"].upper()) == 200
        status, body = social_https(svc, "GET", complete_target(client.upper()))
        assert status == 200
        assert body == (b'{"third_party_id": ' + json.dumps(identifier).encode() +
                        b', "email": "' + account["email"].encode() + b'"}')
        assert json.loads(body) == {"third_party_id": identifier, "email": account["email"]}
        assert social_https(svc, "GET", complete_target(client)) == (200, b"")
        assert social_login_reply(svc, account, identifier, "facebook").startswith(b"SESSION-ID:")
        assert social_login_reply(svc, account, identifier, "twitter") == b"ERROR"
        # A test refuses the social login response with a hook.
        svc.admin("hook", kind="fail", mode="error", word="CHALLENGE-RESPONSE-SOCIAL")
        assert social_login_reply(svc, account, identifier, "facebook") == b"ERROR"
        assert social_login_reply(svc, account, identifier, "facebook").startswith(b"SESSION-ID:")
    finally:
        svc.stop()
    with open(tmp_path / "service-stderr.txt", "rb") as f:
        log = f.read()
    assert b"authorised a client" in log  # the verbose log is written
    assert b"fb-4711" not in log


def test_only_allow_listed_emails_of_the_network_authorise(service, make_account):
    twitter = seed_social(service, "twitter", "tw-1")
    plain = make_account(social_network="facebook")  # a social account without an identifier
    for email in [twitter["email"], plain.email, "nobody@example.org", "not-an-address"]:
        client = new_client()
        assert play_browser(service, "facebook", client, email) == 403, email
        assert social_https(service, "GET", complete_target(client)) == (200, b"")
    client = new_client()
    assert play_browser(service, "twitter", client, twitter["email"]) == 200
    assert json.loads(social_https(service, "GET", complete_target(client))[1])["email"] == \
        twitter["email"]


def test_a_newer_authorisation_of_a_client_replaces_the_older(service):
    first, second = seed_social(service, "facebook", "a"), seed_social(service, "twitter", "b")
    client = new_client()
    assert play_browser(service, "facebook", client, first["email"]) == 200
    assert play_browser(service, "twitter", client, second["email"]) == 200
    body = json.loads(social_https(service, "GET", complete_target(client))[1])
    assert body == {"third_party_id": "b", "email": second["email"]}
    assert social_https(service, "GET", complete_target(client)) == (200, b"")


@pytest.mark.parametrize("query", [
    "", "client=", "client=8c3a6f3e-0d5b-4a57-9f43-2a7c1d6e9b10",
    "client=%7Bnot-a-uuid%7D", "client={8c3a6f3e-0d5b-4a57-9f43-2a7c1d6e9b1}",
    "client=%7B8c3a6f3e-0d5b-4a57-9f43-2a7c1d6e9b10%7D%00",
    "client=%7B8c3a6f3e-0d5b-4a57-9f43-2a7c1d6e9b10%7D&client=%7B8c3a6f3e-0d5b-4a57-9f43-2a7c1d6e9b10%7D",
    "client=%7B8c3a6f3e-0d5b-4a57-9f43-2a7c1d6e9b10%7D&x=1", "client=%FF", "%zz",
])
def test_client_ids_other_than_one_braced_uuid_get_400(service, query):
    assert social_https(service, "GET", "/client/auth-complete?" + query)[0] == 400
    assert social_https(service, "GET", "/client/login/facebook?" + query)[0] == 400
    assert social_https(service, "POST", "/client/login/twitter?" + query, b"email=a%40b.cd",
                        {"Content-Type": FORM})[0] == 400


def test_pages_methods_and_forms_are_checked(service):
    account = seed_social(service, "facebook", "fb-forms")
    client = new_client()
    target = login_target("facebook", client)
    email = urllib.parse.quote(account["email"]).encode()
    cases = [
        ("GET", login_target("myspace", client), b"", {}, 404),
        ("GET", "/client/login/", b"", {}, 404),
        ("PUT", target, b"", {}, 405),
        ("POST", complete_target(client), b"", {}, 405),
        ("POST", target, b"email=" + email, {"Content-Type": "text/plain"}, 400),
        ("POST", target, b"email=" + email, {}, 400),
        ("POST", target, b"", {"Content-Type": FORM}, 400),
        ("POST", target, b"mail=" + email, {"Content-Type": FORM}, 400),
        ("POST", target, b"email=" + email + b"&email=" + email, {"Content-Type": FORM}, 400),
        ("POST", target, b"email=" + email + b"&x=1", {"Content-Type": FORM}, 400),
        ("POST", target, "email=é".encode(), {"Content-Type": FORM}, 400),
        ("POST", target, b"email=" + email + b"&" + b"a" * 5000, {"Content-Type": FORM}, 413),
    ]
    for method, path, body, headers, expected in cases:
        assert social_https(service, method, path, body, headers)[0] == expected, (method, path,
                                                                                   body[:40])
    assert social_https(service, "GET", complete_target(client)) == (200, b"")
    status, _ = social_https(service, "POST", target, b"email=" + email,
                             {"Content-Type": FORM + "; charset=UTF-8"})
    assert status == 200


@pytest.mark.parametrize("args", [
    {"social_id": "x"},
    {"social_id": "x", "social_network": "myspace"},
    {"social_id": "", "social_network": "facebook"},
    {"social_id": "x" * 257, "social_network": "facebook"},
    {"social_id": "a\nb", "social_network": "facebook"},
    {"social_id": 7, "social_network": "facebook"},
    {"social_id": "x", "social_network": "facebook", "password": "p"},
    {"social_id": "x", "social_network": "facebook", "password_hash": "h"},
])
def test_seed_account_refuses_bad_social_accounts(service, args):
    email = f"bad-social{next(_seq)}-{os.getpid()}@example.org"
    with pytest.raises(RuntimeError):
        service.admin("seed-account", email=email, **args)
    assert all(a["email"] != email for a in service.admin("state")["accounts"])
