"""HTTPS endpoints of the bootstrap host: GET "/init" and POST "/track", the web site's
social-login pages (socialsite.py), the pages of share links (sharepage.py) and, on every other
path, static files (webfiles.py)."""

import asyncio
import logging
import ssl
import time

from . import protowire, sharepage, socialsite, webfiles
from .httpserver import HttpError, read_request, response, send

log = logging.getLogger("nimbora.bootstrap")

MAX_TRACK_BODY = 1 << 20


async def serve(service, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    try:
        try:
            # A request is small (at most MAX_TRACK_BODY): the idle time bounds all of it.
            async with asyncio.timeout(service.settings.idle_timeout):
                request = await read_request(reader, writer, MAX_TRACK_BODY)
            service.http_log.add(request.method, request.path, request.headers.get("host", ""))
            reply = await _route(service, request)
        except HttpError as e:
            reply = response(e.status, str(e).encode())
        await send(writer, reply)
    except (TimeoutError, ConnectionError, ssl.SSLError, OSError, asyncio.IncompleteReadError):
        writer.close()


async def _route(service, request) -> bytes:
    if request.path == "/init":
        if request.method != "GET":
            raise HttpError(405)
        return await _init(service)
    if request.path == "/track":
        if request.method != "POST":
            raise HttpError(405)
        return await _track(service, request.body)
    if socialsite.handles(request.path):
        return socialsite.route(service.socials, request)
    if sharepage.handles(request.path):
        return sharepage.route(service, request)
    return webfiles.route(service, request)


def takes_path(path: str) -> bool:
    """Whether a page other than the static files answers path."""
    return path in ("/init", "/track") or socialsite.handles(path) or sharepage.handles(path)


async def _init(service) -> bytes:
    settings = service.settings
    behaviour = service.hooks.take_init()
    if behaviour.mode == "fail":
        return response(500, b"bootstrap failure (test hook)")
    if behaviour.mode == "slow":
        await asyncio.sleep(behaviour.delay)
    if behaviour.mode == "malformed":
        # A body that does not parse as an `Init`: the required "sync" field is missing.
        body = (protowire.encode_length_field(1, settings.region.encode()) +
                protowire.encode_length_field(2, settings.api_host_name.encode()))
    else:
        body = protowire.encode_init(settings.region, settings.api_host_name,
                                     settings.sync_host_name)
    return response(200, body, "application/octet-stream")


async def _track(service, body: bytes) -> bytes:
    try:
        report = protowire.decode_analytics(body)
    except protowire.WireError as e:
        log.info("rejected a /track report: %s", e)
        return response(400, b"not an Analytics message")
    report["received"] = time.time()
    service.store.append_report(report)
    behaviour = service.hooks.take_track()
    if behaviour.mode == "slow":
        # Stored first, so that a test sees the report while its answer is held.
        await asyncio.sleep(behaviour.delay)
    return response(200, b"OK")
