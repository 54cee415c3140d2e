"""A minimal HTTP/1.1 reader and writer for the bootstrap and admin endpoints: one request
per connection, bodies by Content-Length only."""

import asyncio
from dataclasses import dataclass

MAX_HEAD = 16384
MAX_HEADERS = 64

REASONS = {100: "Continue", 200: "OK", 301: "Moved Permanently", 302: "Found",
           303: "See Other", 307: "Temporary Redirect", 308: "Permanent Redirect",
           400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
           405: "Method Not Allowed", 410: "Gone", 411: "Length Required",
           413: "Payload Too Large", 500: "Internal Server Error", 502: "Bad Gateway",
           503: "Service Unavailable"}


class HttpError(Exception):
    def __init__(self, status: int, message: str = ""):
        super().__init__(message or REASONS.get(status, ""))
        self.status = status


@dataclass
class HttpRequest:
    method: str
    path: str
    headers: dict
    body: bytes
    query: str = ""  # after the "?", still percent-encoded


async def read_request(reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
                       max_body: int) -> HttpRequest:
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except asyncio.LimitOverrunError:
        raise HttpError(400, "request head too large")
    except asyncio.IncompleteReadError:
        raise HttpError(400, "incomplete request")
    if len(head) > MAX_HEAD:
        raise HttpError(400, "request head too large")
    lines = head[:-4].decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
        raise HttpError(400, "bad request line")
    if len(lines) - 1 > MAX_HEADERS:
        raise HttpError(400, "too many headers")
    headers = {}
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if not sep:
            raise HttpError(400, "bad header")
        headers[name.strip().lower()] = value.strip()
    if "transfer-encoding" in headers:
        raise HttpError(411, "chunked bodies are not accepted")
    length_text = headers.get("content-length", "0")
    if not length_text.isdigit():
        raise HttpError(400, "bad Content-Length")
    length = int(length_text)
    if length > max_body:
        raise HttpError(413)
    if length and headers.get("expect", "").lower() == "100-continue":
        writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        await writer.drain()
    try:
        body = await reader.readexactly(length) if length else b""
    except asyncio.IncompleteReadError:
        raise HttpError(400, "incomplete body")
    path, _, query = parts[1].partition("?")
    return HttpRequest(parts[0], path, headers, body, query)


def response(status: int, body: bytes = b"", content_type: str = "text/plain",
             extra_headers: dict | None = None) -> bytes:
    extra = "".join(f"{name}: {value}\r\n" for name, value in (extra_headers or {}).items())
    head = (f"HTTP/1.1 {status} {REASONS.get(status, 'Status')}\r\n"
            f"Content-Type: {content_type}\r\nContent-Length: {len(body)}\r\n{extra}"
            "Connection: close\r\n\r\n")
    return head.encode("latin-1") + body


async def send(writer: asyncio.StreamWriter, data: bytes) -> None:
    writer.write(data)
    await writer.drain()
    writer.close()
    try:
        await asyncio.wait_for(writer.wait_closed(), timeout=2)
    except (asyncio.TimeoutError, ConnectionError, OSError):
        pass
