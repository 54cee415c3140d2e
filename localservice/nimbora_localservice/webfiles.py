"""Static files on the HTTPS listener: a GET of a path that no other page takes answers the bytes
of `<data>/www/<path>`, exactly as stored. Tests put the files there through the admin endpoint,
bend single answers with HTTP routes (hooks.HttpRoute: another status, a Location, a body cut
short) and read back which requests came (HttpLog).

A path is "/" and one or more segments joined by "/"; a segment is letters, digits, ".", "-" and
"_" (ASCII), and never "." or "..". Anything else (an empty segment, a percent sign) is refused
with 400 before it names a file, so no request reaches outside the folder. A query is ignored.
"""

import logging
import os
import re
import stat
from collections import deque

from .httpserver import REASONS, HttpError, response
from .storage import atomic_write

log = logging.getLogger("nimbora.webfiles")

WWW_FOLDER = "www"
# Requests kept for http-log; past this the oldest are dropped.
MAX_LOGGED = 10000

_SEGMENT = re.compile(r"[A-Za-z0-9._-]+")


def path_segments(path) -> list[str] | None:
    """The segments of a valid path, or None."""
    if not isinstance(path, str) or not path.startswith("/"):
        return None
    segments = path[1:].split("/")
    for segment in segments:
        if _SEGMENT.fullmatch(segment) is None or segment in (".", ".."):
            return None
    return segments


class WebFiles:
    def __init__(self, data: str):
        self.root = os.path.join(os.path.abspath(data), WWW_FOLDER)

    def _file_path(self, segments: list[str]) -> str:
        return os.path.join(self.root, *segments)

    def _inside(self, path: str) -> bool:
        """Whether path, links resolved, stays in the folder (a link placed there by hand may
        point anywhere)."""
        root = os.path.realpath(self.root)
        return os.path.realpath(path).startswith(root + os.sep)

    def write(self, segments: list[str], data: bytes) -> None:
        """Stores data under the path: written to a temporary name and renamed into place."""
        path = self._file_path(segments)
        if not self._inside(path) or os.path.isdir(path):
            raise OSError(f"cannot store a file at /{'/'.join(segments)}")
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        atomic_write(path, data, mode=0o644)

    def read(self, segments: list[str]) -> bytes | None:
        """The stored bytes of a regular file under the path, or None."""
        path = self._file_path(segments)
        if not self._inside(path):
            return None
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            return None
        try:
            regular = stat.S_ISREG(os.fstat(fd).st_mode)
        except OSError:
            regular = False
        if not regular:  # a folder, for one
            os.close(fd)
            return None
        with os.fdopen(fd, "rb") as f:
            return f.read()


class HttpLog:
    """The requests the HTTPS listener read, in order, each with an increasing id."""

    def __init__(self):
        self._entries: deque = deque(maxlen=MAX_LOGGED)
        self._last_id = 0

    def add(self, method: str, path: str, host: str) -> None:
        self._last_id += 1
        self._entries.append({"id": self._last_id, "method": method, "path": path, "host": host})

    def since(self, since: int) -> list[dict]:
        return [entry for entry in self._entries if entry["id"] > since]

    def last_id(self) -> int:
        return self._last_id


def route(service, request) -> bytes:
    """The answer to a request of a path no other page takes."""
    segments = path_segments(request.path)
    if segments is None:
        raise HttpError(400, "malformed path")
    if request.method != "GET":
        raise HttpError(405)
    data = service.webfiles.read(segments)
    special = service.hooks.take_http_route(request.path)
    if special is None:
        if data is None:
            raise HttpError(404)
        return response(200, data, "application/octet-stream")
    # A route answers the file's bytes when there is one, else its status's reason.
    body = data if data is not None else REASONS.get(special.status, "Status").encode()
    log.info("route for %s: status %d, %s of %d body bytes", request.path, special.status,
             "all" if special.cut_after < 0 else special.cut_after, len(body))
    reply = response(special.status, body, "application/octet-stream",
                     {"Location": special.location} if special.location else None)
    if 0 <= special.cut_after < len(body):
        # The head still announces the whole body; the connection closes after the part sent.
        reply = reply[:len(reply) - len(body) + special.cut_after]
    return reply
