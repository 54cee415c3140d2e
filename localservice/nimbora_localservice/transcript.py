"""Per-connection transcripts of every line in and out, for round-trip counts in tests.

Payload bytes are not kept, only their lengths; session ids are masked because they are
credentials. A connection writes its own transcript on its own thread (each append is one call
under the interpreter's lock); the book is shared and holds its own lock.
"""

import collections
import itertools
import threading
import time

MAX_LINES_PER_CONNECTION = 20000
MAX_CONNECTIONS = 2000
MAX_TEXT = 512


def _mask(line: bytes) -> bytes:
    fields = line.split(b":")
    if fields[0] == b"USE-SESSION" and len(fields) > 1:
        return b"USE-SESSION:<session>"
    if fields[0] == b"SESSION-ID" and len(fields) > 1:
        fields[1] = b"<session>"
        return b":".join(fields)
    return line


def _text(line: bytes) -> str:
    line = _mask(line)
    text = line[:MAX_TEXT].decode("utf-8", errors="backslashreplace")
    if len(line) > MAX_TEXT:
        text += f"...({len(line)} bytes)"
    return text


class Transcript:
    def __init__(self, conn_id: int, role: str, peer: str):
        self.conn_id = conn_id
        self.role = role
        self.peer = peer
        self.opened = time.time()
        self.closed: float | None = None
        self.user = ""
        self.lines = collections.deque(maxlen=MAX_LINES_PER_CONNECTION)

    def incoming(self, line: bytes, payload: int | None = None) -> None:
        self.lines.append(["in", _text(line), payload])

    def outgoing(self, line: bytes, payload: int | None = None) -> None:
        self.lines.append(["out", _text(line), payload])

    def note(self, text: str) -> None:
        self.lines.append(["note", text, None])

    def describe(self) -> dict:
        return {"id": self.conn_id, "role": self.role, "peer": self.peer, "user": self.user,
                "opened": self.opened, "closed": self.closed, "lines": list(self.lines)}


class TranscriptBook:
    def __init__(self):
        self._lock = threading.Lock()
        self._ids = itertools.count(1)  # guarded by _lock, as are the two below
        self._book: collections.OrderedDict[int, Transcript] = collections.OrderedDict()
        self._last = 0

    def open(self, role: str, peer: str) -> Transcript:
        with self._lock:
            transcript = Transcript(next(self._ids), role, peer)
            self._last = transcript.conn_id
            self._book[transcript.conn_id] = transcript
            while len(self._book) > MAX_CONNECTIONS:
                self._book.popitem(last=False)
        return transcript

    def reserve_id(self) -> int:
        """A new connection id for a transcript that another process keeps."""
        with self._lock:
            self._last = next(self._ids)
            return self._last

    def add(self, transcript: Transcript) -> None:
        """Keeps a transcript whose id another book gave (a worker process's book)."""
        with self._lock:
            self._book[transcript.conn_id] = transcript
            self._last = max(self._last, transcript.conn_id)
            while len(self._book) > MAX_CONNECTIONS:
                self._book.popitem(last=False)

    def describe(self, since: int = 0, role: str = "") -> list[dict]:
        with self._lock:
            transcripts = list(self._book.values())
        return [t.describe() for t in transcripts if t.conn_id > since and (not role or t.role == role)]

    def clear(self) -> None:
        with self._lock:
            self._book.clear()

    def last_id(self) -> int:
        """The id of the newest connection ever opened; 0 before the first."""
        with self._lock:
            return self._last
