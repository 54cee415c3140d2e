"""HTTPS "/init" and "/track", checked against the schema with protoc."""

import http.client
import os
import shutil
import subprocess
import threading
import time

import pytest

from lineclient import tls_context
from nimbora_localservice import protowire

HERE = os.path.dirname(os.path.abspath(__file__))
OWN_SCHEMA = os.path.join(HERE, "schema", "bootstrap.proto")
CLIENT_SCHEMA = os.path.join(os.path.dirname(os.path.dirname(HERE)), "core", "model",
                             "DataStructures.proto")

needs_protoc = pytest.mark.skipif(shutil.which("protoc") is None, reason="protoc is not installed")


def https(service, method: str, path: str, body: bytes = b"", host: str = "localhost"):
    conn = http.client.HTTPSConnection(host, service.info["https_port"], timeout=20,
                                       context=tls_context(service.ca))
    try:
        conn.request(method, path, body=body or None)
        reply = conn.getresponse()
        return reply.status, reply.read()
    finally:
        conn.close()


def protoc(schema: str, mode: str, message: str, data: bytes) -> subprocess.CompletedProcess:
    return subprocess.run(["protoc", f"-I{os.path.dirname(schema)}", f"--{mode}={message}",
                           os.path.basename(schema)], input=data, capture_output=True, timeout=30)


@needs_protoc
@pytest.mark.parametrize("schema", [OWN_SCHEMA, CLIENT_SCHEMA], ids=["own", "client"])
def test_init_decodes_against_the_schema(service, schema):
    if not os.path.exists(schema):
        pytest.skip("the client's schema is not in the tree yet")
    status, body = https(service, "GET", "/init")
    assert status == 200
    decoded = protoc(schema, "decode", "NimboraDataStructures.Init", body)
    assert decoded.returncode == 0 and not decoded.stderr, decoded.stderr
    assert decoded.stdout.decode().splitlines() == [
        'region: "local"', 'domain: "localhost"', 'sync: "localhost"']


def test_init_verifies_for_the_ip_address_too(service):
    assert https(service, "GET", "/init", host="127.0.0.1")[0] == 200


@needs_protoc
def test_init_hooks(service, admin):
    admin("set-init", mode="fail", count=1)
    assert https(service, "GET", "/init")[0] == 500
    assert https(service, "GET", "/init")[0] == 200  # the hook applied once
    admin("set-init", mode="malformed")
    status, body = https(service, "GET", "/init")
    assert status == 200
    decoded = protoc(OWN_SCHEMA, "decode", "NimboraDataStructures.Init", body)
    assert b"missing required fields:  sync" in decoded.stderr
    admin("set-init", mode="slow", delay=0.4)
    started = time.monotonic()
    assert https(service, "GET", "/init")[0] == 200
    assert time.monotonic() - started >= 0.4
    admin("set-init", mode="ok")


@needs_protoc
def test_track_report_is_decoded_and_stored(service):
    text = (b'userUuid: "u-1" deviceUuid: "d-1" '
            b'data { key: "PutCount" value: "12" } data { key: "GetCount" value: "-3" }')
    encoded = protoc(OWN_SCHEMA, "encode", "NimboraDataStructures.Analytics", text)
    assert encoded.returncode == 0, encoded.stderr
    assert https(service, "POST", "/track", encoded.stdout)[0] == 200
    reports = service.admin("reports")["reports"]
    assert reports[-1]["userUuid"] == "u-1" and reports[-1]["deviceUuid"] == "d-1"
    assert reports[-1]["data"] == [["PutCount", "12"], ["GetCount", "-3"]]
    # Bytes that are no Analytics message are refused and not stored.
    assert https(service, "POST", "/track", b"\x0a\x05ab")[0] == 400
    assert https(service, "POST", "/track", b"\x0a\x01u")[0] == 400  # deviceUuid missing
    assert len(service.admin("reports")["reports"]) == len(reports)


def test_slow_track_stores_the_report_then_holds_the_answer(service, admin):
    body = protowire.encode_analytics("u-2", "d-2", [("GetCount", "1")])
    stored = len(admin("reports")["reports"])
    admin("set-track", mode="slow", delay=3, count=1)
    # A body that is refused neither waits nor uses the switch up.
    assert https(service, "POST", "/track", b"\x0a\x01u")[0] == 400
    assert admin("state")["hooks"]["track"]["remaining"] == 1
    answers = []
    started = time.monotonic()
    poster = threading.Thread(target=lambda: answers.append(https(service, "POST", "/track", body)))
    poster.start()
    deadline = time.monotonic() + 20
    while len(admin("reports")["reports"]) == stored and time.monotonic() < deadline:
        time.sleep(0.02)
    assert len(admin("reports")["reports"]) == stored + 1
    assert poster.is_alive()  # the report is stored while its answer is held
    poster.join(20)
    assert answers[0][0] == 200 and time.monotonic() - started >= 3
    assert admin("state")["hooks"]["track"]["remaining"] == 0  # it applied to one report


def test_other_paths_and_methods(service):
    assert https(service, "GET", "/nothing")[0] == 404
    assert https(service, "POST", "/init", b"x")[0] == 405
    assert https(service, "GET", "/track")[0] == 405
