"""The incoming side of one line-protocol connection: request lines held to the line limit as
their bytes arrive, the payload bytes after them, and the idle limit on every wait.

The stream reader below buffers up to its own limit, which is large so that payloads stream
without constant pauses. A request line is therefore never left to it: its bytes are taken in
pieces no larger than what the line may still grow by, so a line that passes the limit ends the
connection as soon as it does, and an unfinished line holds no more than the limit.

A payload does not pass through the stream reader's buffer either: the transport hands its bytes
(for TLS, decrypted in place) straight into the payload's own buffer, and a payload whose SHA-256
is wanted is hashed piece by piece as it arrives, while the client still sends the rest.
"""

import asyncio
import time

from .commands import FrameError


class IdleTimeout(Exception):
    """No byte arrived within the idle time."""


# What the transport may put down at once outside a payload: request lines, a payload's first
# bytes, the newline after it. Small, so that little of a payload that follows its line at once
# takes this way before the payload's own buffer is given.
_SCRATCH_SIZE = 1 << 16


class _Target:
    """A payload's buffer being filled by the transport."""

    def __init__(self, view: memoryview, hasher, done: asyncio.Future):
        self.view = view
        self.hasher = hasher
        self.done = done
        self.filled = 0


class ArrivalStreamReader(asyncio.StreamReader):
    """A stream reader that notes when bytes last arrived, so that a wait for many bytes can be
    held to the idle limit between arrivals without waking at each one, and that can be given a
    payload's buffer for the transport to fill (LineStreamProtocol, receive_into)."""

    def __init__(self, limit: int):
        super().__init__(limit=limit)
        self.last_arrival = time.monotonic()
        self._scratch = memoryview(bytearray(_SCRATCH_SIZE))
        self._target: _Target | None = None

    def feed_data(self, data) -> None:
        self.last_arrival = time.monotonic()
        super().feed_data(data)

    # The transport's side (through LineStreamProtocol).

    def transport_buffer(self) -> memoryview:
        target = self._target
        return target.view[target.filled:] if target is not None else self._scratch

    def transport_filled(self, n: int) -> None:
        target = self._target
        if target is None:
            self.feed_data(bytes(self._scratch[:n]))
            return
        self.last_arrival = time.monotonic()
        if target.hasher is not None:
            target.hasher.update(target.view[target.filled:target.filled + n])
        target.filled += n
        if target.filled == len(target.view):
            self._target = None
            if not target.done.done():
                target.done.set_result(None)

    def feed_eof(self) -> None:
        self._fail_target(None)
        super().feed_eof()

    def set_exception(self, exc) -> None:
        self._fail_target(exc)
        super().set_exception(exc)

    def _fail_target(self, exc) -> None:
        target, self._target = self._target, None
        if target is not None and not target.done.done():
            missing = len(target.view) - target.filled
            target.done.set_exception(exc or asyncio.IncompleteReadError(b"", missing))

    # The reading side.

    def receive_into(self, view: memoryview, hasher=None) -> asyncio.Future:
        """Fills view with the next len(view) bytes of the stream (hashing them into hasher as
        they come): first what is buffered, the rest as the transport delivers it. The future
        ends when view is full, or fails when the stream ends or breaks first."""
        done = asyncio.get_running_loop().create_future()
        if self._exception is not None:
            done.set_exception(self._exception)
            return done
        taken = min(len(view), len(self._buffer))
        if taken:
            with memoryview(self._buffer) as buffered:
                view[:taken] = buffered[:taken]
            del self._buffer[:taken]
            self._maybe_resume_transport()
            if hasher is not None:
                hasher.update(view[:taken])
        if taken == len(view):
            done.set_result(None)
        elif self._eof:
            done.set_exception(asyncio.IncompleteReadError(b"", len(view) - taken))
        else:
            self._target = _Target(view[taken:], hasher, done)
        return done

    def cancel_receive(self) -> None:
        """Takes back the buffer given to receive_into (a wait that ended early)."""
        self._target = None


class LineStreamProtocol(asyncio.StreamReaderProtocol, asyncio.BufferedProtocol):
    """The stream protocol of a line-protocol connection, with its reader an ArrivalStreamReader:
    the transport writes into the buffers the reader gives it, a payload's own buffer while one
    is received, so a payload is neither copied nor joined on its way."""

    def __init__(self, reader: ArrivalStreamReader):
        super().__init__(reader)
        self._arrivals = reader

    def get_buffer(self, sizehint: int) -> memoryview:
        return self._arrivals.transport_buffer()

    def buffer_updated(self, nbytes: int) -> None:
        self._arrivals.transport_filled(nbytes)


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

    async def readinto(self, view: memoryview, hasher=None) -> None:
        """Fills view with the next len(view) bytes, hashing them into hasher as they arrive;
        the idle time applies to the gaps between arrivals, as in readexactly."""
        taken = min(len(view), len(self._pending))
        if taken:
            view[:taken] = self._pending[:taken]
            del self._pending[:taken]
            if hasher is not None:
                hasher.update(view[:taken])
        if taken == len(view):
            return
        done = self._reader.receive_into(view[taken:], hasher)
        try:
            while not done.done():
                silent = time.monotonic() - self._reader.last_arrival
                if silent >= self._idle_timeout:
                    raise IdleTimeout(f"nothing arrived for {self._idle_timeout:g} s")
                await asyncio.wait({done}, timeout=self._idle_timeout - silent)
            done.result()
        finally:
            if not done.done():
                self._reader.cancel_receive()
                done.cancel()

    async def _arrival(self, n: int) -> bytes:
        try:
            async with asyncio.timeout(self._idle_timeout):
                return await self._reader.read(n)
        except TimeoutError:
            raise IdleTimeout(f"nothing arrived for {self._idle_timeout:g} s") from None
