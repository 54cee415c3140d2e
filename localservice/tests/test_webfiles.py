"""Static files on the HTTPS listener: put-file and the byte-exact GET, path checks on both sides,
http-route (status, Location, a body cut short, count, clear-hooks) and http-log."""

import http.client
import os
import socket
import ssl

import pytest

from conftest import b64
from lineclient import tls_context


def raw_get(service, target: str, host: str | None = None) -> tuple[int, dict, bytes, bool]:
    """GETs target over TLS without any client library in the way: the status, the headers, the
    body bytes that came before the connection closed and whether they are as many as
    Content-Length announced."""
    port = service.info["https_port"]
    with socket.create_connection(("127.0.0.1", port), timeout=20) as plain:
        with tls_context(service.ca).wrap_socket(plain, server_hostname="localhost") as tls:
            tls.sendall(f"GET {target} HTTP/1.1\r\nHost: {host or f'localhost:{port}'}\r\n"
                        "Connection: close\r\n\r\n".encode("latin-1"))
            received = b""
            while True:
                try:
                    chunk = tls.recv(65536)
                except (ssl.SSLError, ConnectionError):
                    break
                if not chunk:
                    break
                received += chunk
    head, _, body = received.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split(" ")[1]), headers, body, len(body) == int(headers["content-length"])


def test_put_file_is_served_byte_exact(service, admin):
    binary = bytes(range(256)) * 4097 + b"\r\n\x00"  # over 1 MiB, every byte value
    admin("put-file", path="/updates/pkg-1.0_all.deb", b64=b64(binary))
    admin("put-file", path="/updates/feed.xml", text="<feed>\u00e9</feed>\n")

    status, headers, body, whole = raw_get(service, "/updates/pkg-1.0_all.deb")
    assert (status, body, whole) == (200, binary, True)
    assert raw_get(service, "/updates/feed.xml?x=1")[2] == "<feed>\u00e9</feed>\n".encode()

    # A later put replaces the file; no temporary file stays behind.
    admin("put-file", path="/updates/feed.xml", text="")
    status, _, body, whole = raw_get(service, "/updates/feed.xml")
    assert (status, body, whole) == (200, b"", True)
    assert sorted(os.listdir(os.path.join(service.info["data"], "www", "updates"))) == [
        "feed.xml", "pkg-1.0_all.deb"]

    assert raw_get(service, "/updates/missing.xml")[0] == 404
    assert raw_get(service, "/updates")[0] == 404  # a folder is no file


@pytest.mark.parametrize("path", ["/", "//a", "/a//b", "/a/", "/a/../b", "/..", "/./a", "/a/.",
                                  "/a%2fb", "/a b", "/a\\b", "/caf\u00e9", "a/b", "/a:b"])
def test_malformed_paths_are_refused(service, admin, path):
    with pytest.raises(RuntimeError, match="path must be"):
        admin("put-file", path=path, text="x")
    with pytest.raises(RuntimeError, match="path must be"):
        admin("http-route", path=path, status=404)
    if path.startswith("/") and path.isascii() and " " not in path:
        assert raw_get(service, path)[0] == 400


def test_nothing_is_served_from_outside_the_folder(service, admin, tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("outside")
    www = os.path.join(service.info["data"], "www")
    os.makedirs(www, exist_ok=True)
    link = os.path.join(www, "link.txt")
    os.symlink(secret, link)
    try:
        assert raw_get(service, "/link.txt")[0] == 404
        with pytest.raises(RuntimeError, match="cannot store"):
            admin("put-file", path="/link.txt", text="x")
        assert secret.read_text() == "outside"
    finally:
        os.unlink(link)
    for taken in ("/init", "/track", "/client/auth-complete"):
        with pytest.raises(RuntimeError, match="another page"):
            admin("put-file", path=taken, text="x")


def test_other_methods_on_files(service, admin):
    admin("put-file", path="/m.txt", text="m")
    conn = http.client.HTTPSConnection("localhost", service.info["https_port"], timeout=20,
                                       context=tls_context(service.ca))
    try:
        conn.request("POST", "/m.txt", body=b"x")
        assert conn.getresponse().status == 405
    finally:
        conn.close()


def test_http_route_redirects_then_files_again(service, admin):
    admin("put-file", path="/r/feed.xml", text="feed")
    admin("http-route", path="/r/feed.xml", status=302, location="https://localhost/r/new.xml",
          count=2)
    for _ in range(2):
        status, headers, body, _ = raw_get(service, "/r/feed.xml")
        assert (status, headers["location"], body) == (302, "https://localhost/r/new.xml", b"feed")
    status, headers, body, _ = raw_get(service, "/r/feed.xml")
    assert (status, body, "location" in headers) == (200, b"feed", False)

    # Without a file the body is the status's reason; a route applies to a missing file too.
    admin("http-route", path="/r/gone.bin", status=503)
    status, headers, body, whole = raw_get(service, "/r/gone.bin")
    assert (status, body, whole) == (503, b"Service Unavailable", True)
    assert "location" not in headers
    assert raw_get(service, "/r/gone.bin")[0] == 404


def test_http_route_cuts_the_body_and_closes(service, admin):
    data = os.urandom(200000)
    admin("put-file", path="/cut.deb", b64=b64(data))
    admin("http-route", path="/cut.deb", cut_after=70000)
    status, headers, body, whole = raw_get(service, "/cut.deb")
    assert (status, headers["content-length"], body, whole) == (200, "200000", data[:70000], False)
    admin("http-route", path="/cut.deb", cut_after=0)
    assert raw_get(service, "/cut.deb")[2:] == (b"", False)
    assert raw_get(service, "/cut.deb")[2:] == (data, True)


def test_http_route_until_cleared_and_argument_checks(service, admin):
    admin("http-route", path="/always.xml", status=404, count=-1)
    for _ in range(3):
        assert raw_get(service, "/always.xml")[0] == 404
    admin("put-file", path="/always.xml", text="here")
    assert raw_get(service, "/always.xml")[0] == 404
    assert admin("state")["hooks"]["http"][0]["path"] == "/always.xml"
    admin("clear-hooks")
    assert raw_get(service, "/always.xml")[2] == b"here"

    for bad in ({"status": 99}, {"status": 600}, {"status": "302"}, {"cut_after": -2},
                {"count": 0}, {"location": "https://x/\r\nSet-Cookie: a=b"}):
        with pytest.raises(RuntimeError):
            admin("http-route", path="/always.xml", **bad)
    with pytest.raises(RuntimeError, match="text"):
        admin("put-file", path="/nobytes.txt")


def test_http_log_lists_method_path_and_host(service, admin):
    first = admin("http-log", since=1 << 30)["last_id"]
    admin("put-file", path="/log/a.txt", text="a")
    raw_get(service, "/log/a.txt?q=1", host="example.test:8443")
    raw_get(service, "/log/missing")
    raw_get(service, "/log/../x")
    answer = admin("http-log", since=first)
    seen = [(r["method"], r["path"], r["host"]) for r in answer["requests"]]
    port = service.info["https_port"]
    assert seen == [("GET", "/log/a.txt", "example.test:8443"),
                    ("GET", "/log/missing", f"localhost:{port}"),
                    ("GET", "/log/../x", f"localhost:{port}")]
    assert answer["last_id"] == answer["requests"][-1]["id"]
    assert admin("http-log", since=answer["last_id"])["requests"] == []
