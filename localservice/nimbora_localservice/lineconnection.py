"""One TLS connection of the line protocol: reads frames, applies the test hooks, runs the
command and writes its one reply. A connection that subscribed becomes push-only.

Framing (as the client writes it): one request line ended by "\n"; a command with payload
announces the payload's length on its line (where depends on the command, see commands.py),
then come exactly that many bytes and one "\n". Replies are lines ended by a bare "\n";
"DATA:n\n" is followed by n bytes and no newline.

A malformed frame (a line that passes the line limit, finished or not, a length that is not a
number, a payload that is too large or not followed by "\n", a payload command with the wrong
number of fields) closes this connection and nothing else, and so does the idle time passing
while the service waits for the client's next bytes. A payload cut short is removed.

A connection lives on one of the service's connection loops, in the main process or in a worker
process, where its TLS, framing, payloads and replies are handled, and so are the block commands,
which touch block files alone; every other command runs on the main process's main loop, which
keeps the service's state, while the connection waits for its reply. Other threads reach the
connection only through call_on_own_loop (close_soon, abort and the pushes do).

What a connection needs of its host (service.Service in the main process, worker.WorkerHost in a
worker): settings, store, commands (the block commands), sessions.get, push.add and push.remove,
alive_interval, forget_connection, and the coroutines take_hook and run_command.
"""

import asyncio
import itertools
import logging
import ssl
import time
from dataclasses import dataclass

from .blob import Blob
from .commands import COMMANDS, FrameError, Reply
from .framereader import FrameReader, IdleTimeout
from .pushchannel import Subscriber
from .transcript import Transcript

log = logging.getLogger("nimbora.line")

_TRANSPORT_ERRORS = (ConnectionError, ssl.SSLError, OSError, asyncio.IncompleteReadError)


# The size of the pieces a reply's content is written in.
SEND_PIECE = 1 << 17


def _pieces(chunks):
    for chunk in chunks:
        if len(chunk) <= SEND_PIECE:
            yield chunk
            continue
        view = memoryview(chunk)
        for pos in range(0, len(chunk), SEND_PIECE):
            yield view[pos:pos + SEND_PIECE]


class _SessionGone(Exception):
    """The connection's bound session was dropped or expired."""


@dataclass
class Frame:
    line: bytes
    fields: list
    word: str
    payload: Blob | None = None
    payload_length: int | None = None
    # The reply of a payload command that may not run here; its payload was read and dropped.
    refusal: bytes = b""


class SessionBinding:
    """The session a connection is bound to: `service`, `session_id` and `transcript` are the
    connection's own."""

    def user(self) -> str | None:
        """The user of the bound session when it is still live."""
        if self.session_id is None:
            return None
        session = self.service.sessions.get(self.session_id)
        return session.user if session else None

    def bind(self, session) -> None:
        self.session_id = session.sid
        self.transcript.user = session.user


class LineConnection(SessionBinding):
    def __init__(self, service, role: str, reader: asyncio.StreamReader,
                 writer: asyncio.StreamWriter, transcript: Transcript):
        self.service = service
        self.role = role
        self.reader = FrameReader(reader, service.settings.max_line, service.settings.idle_timeout)
        self.writer = writer
        self.transcript = transcript
        self.session_id: str | None = None
        self.challenge: tuple[str, str] | None = None  # (user uuid, nonce), used once
        self.client_meta = ""
        self.subscriber: Subscriber | None = None
        self.loop = asyncio.get_running_loop()
        self._write_lock = asyncio.Lock()
        self._closing = False

    # Writing. Every write goes through one lock so that replies and pushes never interleave.

    async def write_line(self, line: bytes, blob: Blob | None = None, tail: bytes = b"",
                         truncate_to: int | None = None) -> None:
        async with self._write_lock:
            # Noted before the write: a client that has read the line may ask for the transcript
            # at once, from another thread.
            self.transcript.outgoing(line, blob.size if blob is not None else None)
            # The line, the tail and the first piece go out together: one TLS flush, one send,
            # and one wake-up of the client where there would be two or three. The content
            # follows in pieces, each encrypted and sent before the next, so that the client
            # decrypts one while the next is encrypted.
            first = [line + b"\n", tail] if tail else [line + b"\n"]
            pieces = _pieces(blob.chunks(truncate_to)) if blob is not None else iter(())
            first.extend(itertools.islice(pieces, 1))
            self.writer.writelines(first)
            for piece in pieces:
                await self.writer.drain()
                self.writer.write(piece)
            await self.writer.drain()

    async def write_raw(self, data: bytes) -> None:
        async with self._write_lock:
            lines = data.split(b"\n")
            if lines[-1] == b"":
                lines.pop()
            for line in lines:
                self.transcript.outgoing(line)
            self.writer.write(data)
            await self.writer.drain()

    def call_on_own_loop(self, function, *args) -> bool:
        """Runs function(*args) on this connection's loop: at once when called there, else
        soon, in call order. False when that loop has already stopped."""
        try:
            if asyncio.get_running_loop() is self.loop:
                function(*args)
                return True
        except RuntimeError:  # no loop runs on this thread
            pass
        try:
            self.loop.call_soon_threadsafe(function, *args)
            return True
        except RuntimeError:
            return False

    def close_soon(self) -> None:
        """Closes the connection from outside its own task (admin hooks, slow subscribers)."""
        self.call_on_own_loop(self._close_now)

    def _close_now(self) -> None:
        if not self._closing:
            self._closing = True
            self.transcript.note("closed by the service")
            self.writer.close()

    def abort(self) -> None:
        """Drops the connection at once, without the TLS goodbye (service shutdown, hooks)."""
        self.call_on_own_loop(self._abort_now)

    def _abort_now(self) -> None:
        self._closing = True
        self.writer.transport.abort()

    # Reading.

    async def read_frame(self) -> Frame | None:
        line = await self.reader.read_line()
        if line is None:
            return None
        fields = line.split(b":")
        word = fields[0].decode("ascii", errors="replace")
        frame = Frame(line, fields, word)
        rule = COMMANDS.get(word)
        if rule is not None and rule.payload is not None:
            frame.payload_length = rule.payload(fields)
        self.transcript.incoming(line, frame.payload_length)
        if self.session_id is not None and self.user() is None:
            raise _SessionGone()
        n = frame.payload_length
        if n is None:
            return frame
        if n > self.service.settings.max_payload:
            raise FrameError(f"payload of {n} bytes exceeds {self.service.settings.max_payload}")
        if self.role not in rule.roles:
            frame.refusal = b"ERROR"
        elif rule.auth and self.user() is None:
            frame.refusal = b"UNAUTHORIZED"
        if frame.refusal:
            await self._discard(n)
        else:
            frame.payload = await Blob.receive(self.reader, n, self.service.store.tmp,
                                               hashed=rule.hashed)
        if await self.reader.readexactly(1) != b"\n":
            raise FrameError("payload not followed by a newline")
        return frame

    async def _discard(self, n: int) -> None:
        while n:
            chunk = await self.reader.read(min(n, 1 << 20))
            if not chunk:
                raise asyncio.IncompleteReadError(b"", n)
            n -= len(chunk)

    # The connection's life.

    async def run(self) -> None:
        try:
            while not self._closing:
                frame = await self.read_frame()
                if frame is None:
                    break
                if not await self._handle(frame):
                    break
                if self.subscriber is not None:
                    await self._run_push()
                    break
        except FrameError as e:
            log.info("connection %d: %s; closing it", self.transcript.conn_id, e)
            self.transcript.note(f"malformed frame: {e}")
        except IdleTimeout as e:
            log.info("connection %d: %s; closing it", self.transcript.conn_id, e)
            self.transcript.note(f"idle: {e}")
        except _SessionGone:
            self.transcript.note("bound session is gone; closing")
        except _TRANSPORT_ERRORS as e:
            if not self._closing:
                self.transcript.note(f"transport: {type(e).__name__}")
        finally:
            await self._close()

    async def _handle(self, frame: Frame) -> bool:
        """Runs one command and writes its reply; False ends the connection."""
        take_hook = self.service.take_hook
        delay = await take_hook("delay", frame.word, self.role)
        if delay is not None:
            await asyncio.sleep(delay.seconds)
        fail = await take_hook("fail", frame.word, self.role)
        if fail is not None:
            self.transcript.note(f"hook: fail ({fail.mode})")
            if fail.mode == "close":
                return False
            if fail.mode == "abort":
                self.abort()
                return False
            await self.write_line(b"ERROR")
            return True
        raw = await take_hook("reply", frame.word, self.role)
        if raw is not None:
            self.transcript.note("hook: raw reply")
            await self.write_raw(raw.data)
            return not raw.close_after
        reply = await self._run_command(frame)
        return await self._send(frame, reply)

    async def _run_command(self, frame: Frame) -> Reply:
        if frame.refusal:
            return Reply(frame.refusal)
        rule = COMMANDS.get(frame.word)
        if rule is None or self.role not in rule.roles:
            return Reply(b"ERROR")
        if rule.arity and len(frame.fields) not in rule.arity:
            return Reply(b"ERROR:2")
        if rule.auth and self.user() is None:
            return Reply(b"UNAUTHORIZED")
        if rule.on_connection_loop:
            return await self.service.commands.run(self, frame, rule)
        return await self.service.run_command(self, frame, rule)

    async def _send(self, frame: Frame, reply: Reply) -> bool:
        if reply.line is None:
            return True
        truncate = None
        if reply.blob is not None or reply.parts:
            hook = await self.service.take_hook("truncate", frame.word, self.role)
            if hook is not None:
                size = reply.blob.size if reply.blob is not None else reply.parts[0][1].size
                truncate = max(0, size - 1) if hook.keep < 0 else min(hook.keep, size)
                self.transcript.note(f"hook: DATA truncated to {truncate} bytes")
        if reply.parts:
            await self.write_line(reply.line)
            for name, blob in reply.parts:
                await self.write_line(name + b":" + str(blob.size).encode(), blob, truncate_to=truncate)
                if truncate is not None:
                    return False
            return True
        if reply.subscribe is not None:
            # Registered before "OK" goes out, so no push sent after it is missed; pushes wait
            # in the queue until the writer task starts.
            self.subscriber = Subscriber(self, *reply.subscribe)
            self.service.push.add(self.subscriber)
        await self.write_line(reply.line, reply.blob, reply.tail, truncate)
        return truncate is None

    async def _run_push(self) -> None:
        """Push-only: the writer task sends pushes; anything the client sends ends it."""
        self.transcript.note("push-only")
        writer_task = asyncio.create_task(self.subscriber.run(lambda: self.service.alive_interval))
        reader_task = asyncio.create_task(self.reader.read(1, idle_limit=False))
        try:
            done, _ = await asyncio.wait({writer_task, reader_task},
                                         return_when=asyncio.FIRST_COMPLETED)
            if reader_task in done and not reader_task.exception() and reader_task.result():
                self.transcript.note("data on a push-only connection; closing")
        finally:
            self.service.push.remove(self.subscriber)
            self.subscriber.stop()
            for task in (writer_task, reader_task):
                task.cancel()
            await asyncio.gather(writer_task, reader_task, return_exceptions=True)

    async def _close(self) -> None:
        self._closing = True
        self.transcript.closed = time.time()
        self.service.forget_connection(self)
        if self.subscriber is not None:
            self.service.push.remove(self.subscriber)
        self.writer.close()
        try:
            await asyncio.wait_for(self.writer.wait_closed(), timeout=2)
        except (asyncio.TimeoutError, *_TRANSPORT_ERRORS):
            pass
