"""The incoming side of one line-protocol connection: request lines held to the line limit as
their bytes arrive, the payload bytes after them, and the idle limit on every wait.

The stream reader below buffers up to its own limit, which is large so that payloads stream
without constant pauses. A request line is therefore never left to it: its bytes are taken in
pieces no larger than what the line may still grow by, so a line that passes the limit ends the
connection as soon as it does, and an unfinished line holds no more than the limit.
"""

import asyncio
import time

from .commands import FrameError


class IdleTimeout(Exception):
    """No byte arrived within the idle time."""


class ArrivalStreamReader(asyncio.StreamReader):
    """A stream reader that notes when bytes last arrived, so that a wait for many bytes can be
    held to the idle limit between arrivals without waking at each one."""

    def __init__(self, limit: int):
        super().__init__(limit=limit)
        self.last_arrival = time.monotonic()

    def feed_data(self, data) -> None:
        self.last_arrival = time.monotonic()
        super().feed_data(data)


class FrameReader:
    def __init__(self, reader: asyncio.StreamReader, max_line: int, idle_timeout: float):
        self._reader = reader
        self._max_line = max_line
        self._idle_timeout = idle_timeout
        # Taken from the stream and not yet consumed: the start of a line, or what followed
        # the last one. Never longer than max_line.
        self._pending = bytearray()

    async def read_line(self) -> bytes | None:
        """The next request line without its "\\n"; None when the stream ends between lines."""
        searched = 0
        while True:
            end = self._pending.find(b"\n", searched)
            if end >= 0:  # within max_line, as _pending is
                line = bytes(self._pending[:end])
                del self._pending[:end + 1]
                return line
            if len(self._pending) >= self._max_line:
                raise FrameError(f"request line passes {self._max_line} bytes")
            searched = len(self._pending)
            chunk = await self._arrival(self._max_line - len(self._pending))
            if not chunk:
                if self._pending:
                    raise FrameError("connection ended inside a line")
                return None
            self._pending += chunk

    async def read(self, n: int, idle_limit: bool = True) -> bytes:
        """Up to n bytes, at least one; b"" at the end of the stream. Without idle_limit it
        waits as long as it takes (a push channel, on which the client never sends)."""
        if self._pending:
            chunk = bytes(self._pending[:n])
            del self._pending[:n]
            return chunk
        if not idle_limit:
            return await self._reader.read(n)
        return await self._arrival(n)

    async def readexactly(self, n: int) -> bytes:
        """Exactly n bytes; the idle time applies to the gaps between arrivals, not to the whole.
        The stream reader collects them, so a payload wakes this task only once it is whole
        (or the idle time has passed)."""
        taken = bytes(self._pending[:n])
        del self._pending[:n]
        if len(taken) == n:
            return taken
        rest = asyncio.ensure_future(self._reader.readexactly(n - len(taken)))
        try:
            while True:
                silent = time.monotonic() - self._reader.last_arrival
                if silent >= self._idle_timeout:
                    raise IdleTimeout(f"nothing arrived for {self._idle_timeout:g} s")
                done, _ = await asyncio.wait({rest}, timeout=self._idle_timeout - silent)
                if done:
                    return taken + rest.result() if taken else rest.result()
        finally:
            rest.cancel()

    async def _arrival(self, n: int) -> bytes:
        try:
            async with asyncio.timeout(self._idle_timeout):
                return await self._reader.read(n)
        except TimeoutError:
            raise IdleTimeout(f"nothing arrived for {self._idle_timeout:g} s") from None
