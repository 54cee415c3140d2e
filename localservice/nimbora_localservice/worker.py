"""A worker process of the service: carries the line-protocol connections that the main process
hands to it (see workers.py for the main process's side).

It does what a connection loop of the main process does: the TLS, the framing, the payloads, the
replies and the block commands, which touch block files alone, here in a process of its own so
that connections on different workers run in parallel. Every other command, the test hooks and
the sessions stay with the main process: a command is sent there with its connection's id and
payload and its reply comes back; pushes for a subscribed connection come from there too.

What the worker keeps of the main process's state, it is told before the main process answers
the admin request that changed it: which sessions were dropped, whether any line hook is pending
(only then is each command's hook asked for), the keep-alive interval of push channels. The
transcripts of its connections stay here and are collected by the main process when asked for.

It ends on SIGTERM (how the main process stops it), when its channel to the main process closes,
and when the main process dies, even killed; it ignores SIGINT, which its main process handles.
"""

import asyncio
import ctypes
import logging
import os
import signal
import socket
import ssl
import sys
import time

from .blob import Blob, keep_freed_memory
from .channel import Answer, Channel, ChannelClosed
from .commands import Commands, Reply
from .framereader import ArrivalStreamReader, LineStreamProtocol
from .lineconnection import LineConnection
from .pushchannel import Push
from .sessions import Session
from .storage import DataStore
from .transcript import Transcript, TranscriptBook

log = logging.getLogger("nimbora.worker")

READER_LIMIT = 1 << 20
_PR_SET_PDEATHSIG = 1


def export_reply(reply: Reply) -> Answer:
    """reply as a message for a worker, with the descriptors of its stored values."""
    fds: list[int] = []
    out = {"line": reply.line, "tail": reply.tail, "subscribe": reply.subscribe,
           "blob": None, "parts": None}
    if reply.blob is not None:
        out["blob"], blob_fds = reply.blob.export()
        fds += blob_fds
    if reply.parts is not None:
        out["parts"] = []
        for name, blob in reply.parts:
            description, blob_fds = blob.export()
            out["parts"].append((name, description))
            fds += blob_fds
    return Answer(out, fds)


def import_reply(message: dict, fds: list[int]) -> Reply:
    blob = Blob.imported(message["blob"], fds) if message["blob"] is not None else None
    parts = None
    if message["parts"] is not None:
        parts = [(name, Blob.imported(description, fds)) for name, description in message["parts"]]
    return Reply(message["line"], blob=blob, tail=message["tail"], parts=parts,
                 subscribe=message["subscribe"])


def export_push(push: Push) -> tuple[dict, list[int]]:
    if push.blob is None:
        return {"line": push.line, "raw": push.raw, "blob": None}, []
    description, fds = push.blob.export()
    return {"line": push.line, "raw": push.raw, "blob": description}, fds


def import_push(message: dict, fds: list[int]) -> Push:
    blob = Blob.imported(message["blob"], fds) if message["blob"] is not None else None
    return Push(message["line"], blob, message["raw"])


class _Sessions:
    """The sessions bound to this worker's connections, as the main process granted them."""

    def __init__(self):
        self._sessions: dict[str, Session] = {}

    def put(self, sid: str, user: str, expires: float) -> None:
        self._sessions[sid] = Session(sid, user, expires)

    def get(self, sid: str) -> Session | None:
        session = self._sessions.get(sid)
        # time.monotonic() counts from the same start in every process of the machine.
        if session is not None and session.expires <= time.monotonic():
            del self._sessions[sid]
            return None
        return session

    def drop(self, sids) -> None:
        for sid in sids:
            self._sessions.pop(sid, None)


class _Pushes:
    """A subscribed connection's pushes arrive from the main process (WorkerHost.push_to)."""

    @staticmethod
    def add(subscriber) -> None:
        for push in subscriber.connection.early_pushes:
            subscriber.offer(push)
        subscriber.connection.early_pushes.clear()

    @staticmethod
    def remove(subscriber) -> None:
        pass  # the main process forgets it when the connection closes


class WorkerHost:
    """The service as the connections of a worker process see it."""

    def __init__(self):
        self.settings = None
        self.store: DataStore | None = None
        self.commands: Commands | None = None
        self.sessions = _Sessions()
        self.push = _Pushes()
        self.book = TranscriptBook()
        self.alive_interval = 30.0
        self.channel: Channel | None = None
        self._context: ssl.SSLContext | None = None
        self._hooks_pending = False
        self._connections: dict[int, LineConnection] = {}
        self._tasks: set[asyncio.Task] = set()
        self._done = asyncio.Event()

    # What the connections ask of their host.

    async def take_hook(self, kind: str, word: str, role: str):
        if not self._hooks_pending:
            return None
        hook, _ = await self._ask({"kind": "hook", "hook": kind, "word": word, "role": role})
        return hook

    async def run_command(self, conn: LineConnection, frame, rule) -> Reply:
        payload, fds = None, []
        if frame.payload is not None:
            payload, fds = frame.payload.export(give_temp=True)
        answer, fds = await self._ask({"kind": "command", "conn": conn.transcript.conn_id,
                                       "line": frame.line, "payload": payload}, fds)
        if answer is None:  # it failed in the main process, which logged why
            for fd in fds:
                os.close(fd)
            return Reply(b"ERROR:9999")
        binding = answer["binding"]
        if binding is not None:
            sid, user, expires = binding
            self.sessions.put(sid, user, expires)
            conn.session_id = sid
            conn.transcript.user = user
        return import_reply(answer["reply"], fds)

    def forget_connection(self, conn: LineConnection) -> None:
        if self._connections.pop(conn.transcript.conn_id, None) is not None:
            self.channel.tell({"kind": "closed", "conn": conn.transcript.conn_id})

    async def _ask(self, message: dict, fds=()):
        try:
            return await self.channel.request(message, fds)
        except ChannelClosed:
            raise ConnectionError("the main process is gone") from None

    # Messages of the main process.

    async def handle(self, message: dict, fds: list[int]):
        kind = message["kind"]
        if kind == "conn":
            self._serve(message, fds[0])
        elif kind == "push":
            conn = self._connections.get(message["conn"])
            push = import_push(message["push"], fds)
            if conn is not None:
                if conn.subscriber is not None:
                    conn.subscriber.offer(push)
                else:  # its reply "OK" is still on the way to the connection's task
                    conn.early_pushes.append(push)
        elif kind in ("close", "abort"):
            conn = self._connections.get(message["conn"])
            if conn is not None:
                conn.close_soon() if kind == "close" else conn.abort()
        elif kind == "drop-sessions":
            self.sessions.drop(message["sids"])
        elif kind == "hooks":
            self._hooks_pending = message["pending"]
        elif kind == "alive-interval":
            self.alive_interval = message["seconds"]
        elif kind == "transcripts":
            return self.book.describe(message["since"], message["role"])
        elif kind == "clear-transcripts":
            self.book.clear()
        elif kind == "start":
            try:
                self._start(message)
            except (OSError, ssl.SSLError) as e:
                log.error("cannot start: %s", e)
                self.channel.close()
                self._done.set()
        else:
            for fd in fds:
                os.close(fd)
        return True

    def _start(self, message: dict) -> None:
        self.settings = message["settings"]
        self.alive_interval = message["alive_interval"]
        self._hooks_pending = message["hooks_pending"]
        self.store = DataStore(self.settings.data, blocks_only=True)
        self.commands = Commands(self)
        files = message["tls"]
        self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._context.minimum_version = ssl.TLSVersion.TLSv1_2
        self._context.load_cert_chain(files.cert, files.key)

    def _serve(self, message: dict, fd: int) -> None:
        sock = socket.socket(fileno=fd)
        transcript = Transcript(message["id"], message["role"], message["peer"])
        self.book.add(transcript)
        task = asyncio.get_running_loop().create_task(self._serve_line(sock, transcript))
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    async def _serve_line(self, sock: socket.socket, transcript: Transcript) -> None:
        loop = asyncio.get_running_loop()
        reader = ArrivalStreamReader(READER_LIMIT)
        protocol = LineStreamProtocol(reader)
        try:
            transport, _ = await loop.connect_accepted_socket(
                lambda: protocol, sock, ssl=self._context, ssl_handshake_timeout=30)
        except (OSError, ssl.SSLError, asyncio.TimeoutError) as e:
            log.info("%s connection failed before its first line: %r", transcript.role, e)
            transcript.note(f"TLS handshake failed: {type(e).__name__}")
            transcript.closed = time.time()
            sock.close()
            self.channel.tell({"kind": "closed", "conn": transcript.conn_id})
            return
        writer = asyncio.StreamWriter(transport, protocol, reader, loop)
        conn = LineConnection(self, transcript.role, reader, writer, transcript)
        conn.early_pushes = []
        self._connections[transcript.conn_id] = conn
        self.channel.tell({"kind": "opened", "conn": transcript.conn_id, "role": transcript.role,
                           "peer": transcript.peer})
        await conn.run()

    async def stop(self) -> None:
        """Ends every connection and waits for the uploads under way."""
        for conn in list(self._connections.values()):
            conn.abort()
        if self._tasks:
            await asyncio.wait(list(self._tasks), timeout=3)
        if self.store is not None:
            await asyncio.to_thread(self.store.close)
        self._done.set()

    async def run(self, sock: socket.socket) -> None:
        loop = asyncio.get_running_loop()
        loop.add_signal_handler(signal.SIGTERM, lambda: loop.create_task(self.stop()))
        self.channel = Channel(sock, self.handle, on_closed=self._done.set)
        await self._done.wait()
        self.channel.close()


def _end_with_parent(parent: int) -> None:
    """A worker never outlives its main process, even one that was killed."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):
        pass  # the closed channel ends it all the same
    if os.getppid() != parent:
        os._exit(0)


def main() -> int:
    """python3 -m nimbora_localservice.worker FD PARENT [--verbose]: FD is the channel's socket,
    PARENT the main process's id."""
    fd, parent = int(sys.argv[1]), int(sys.argv[2])
    _end_with_parent(parent)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    keep_freed_memory()
    logging.basicConfig(level=logging.INFO if "--verbose" in sys.argv[3:] else logging.WARNING,
                        stream=sys.stderr,
                        format=f"localservice worker {os.getpid()} %(name)s: %(message)s")
    asyncio.run(WorkerHost().run(socket.socket(fileno=fd)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
