"""The service: every role, in one process or with worker processes for the line protocol.

    API host      TLS line protocol (blocks, accounts, configuration, folders)
    sync host     TLS line protocol (push channel, user broadcasts)
    bootstrap     HTTPS "/init" and "/track", the social-login pages and static files
    admin         plain HTTP on 127.0.0.1, for tests

The listeners share one session table, one data store and one set of test hooks. All state
changes run on the main loop's thread. The line-protocol connections are carried by worker
processes (workers.py, worker.py) or, with one process, by connection loops on threads of their
own (connectionloops.py); either does their TLS and framing, runs the block commands and hands
every other command to the main loop; bcrypt and the storage's writes and syncs run on threads.
"""

import asyncio
import functools
import json
import logging
import os
import secrets
import signal
import socket
import ssl
import sys
import threading
import time

from . import admin, bootstrap, seeds, socialsite, tlsfiles, webfiles
from .blob import keep_freed_memory
from .commands import Commands
from .connectionloops import ConnectionLoop
from .framereader import ArrivalStreamReader, LineStreamProtocol
from .hooks import Hooks
from .lineconnection import LineConnection
from .pushchannel import PushRegistry
from .sessions import SessionTable
from .settings import Settings
from .storage import DataStore, atomic_write
from .transcript import MAX_CONNECTIONS, TranscriptBook
from .workers import WorkerPool

log = logging.getLogger("nimbora.service")

# Buffer limit of the stream readers: large enough that payloads stream without constant
# pauses; request lines are held to settings.max_line as they arrive (framereader.py).
READER_LIMIT = 1 << 20
# Seconds the connection loops get at shutdown to end their connections.
LOOP_STOP_TIMEOUT = 3.0


def _listening_socket(host: str, port: int) -> socket.socket:
    """A non-blocking socket listening on the first address of host."""
    family, kind, proto, _, address = socket.getaddrinfo(
        host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)[0]
    sock = socket.socket(family, kind, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        sock.bind(address)
        sock.listen(128)
        sock.setblocking(False)
    except OSError:
        sock.close()
        raise
    return sock


class Service:
    def __init__(self, settings: Settings):
        self.settings = settings
        # A bad seed file stops the start before the data folder is touched.
        seeded = seeds.read_seed_file(settings.seed_blocks) if settings.seed_blocks is not None else []
        os.makedirs(settings.data, mode=0o700, exist_ok=True)
        self.store = DataStore(settings.data)
        self._seeded = seeded  # stored by start(), before the listeners open
        self.sessions = SessionTable(settings.session_lifetime)
        self.hooks = Hooks()
        self.socials = socialsite.SocialLogins()
        self.webfiles = webfiles.WebFiles(settings.data)
        self.http_log = webfiles.HttpLog()
        self.book = TranscriptBook()
        self.push = PushRegistry()
        self.commands = Commands(self)
        self.admin = admin.Admin(self)
        self._connections_lock = threading.Lock()
        self._connections: dict[int, LineConnection] = {}  # guarded by _connections_lock
        self.main_loop = asyncio.get_running_loop()
        self._loops = [ConnectionLoop(f"connections-{i}", _loop_exception_handler)
                       for i in range(settings.connection_loops)]
        # With more than one process the workers carry the line-protocol connections; the
        # connection loops above carry them only when no worker is left.
        self.workers = WorkerPool(self, settings.processes) if settings.processes > 1 else None
        self.stopping = False
        self._listeners: list[socket.socket] = []
        self._accepting: list[asyncio.Task] = []
        self.clock_skew_ms = settings.clock_skew_ms
        self.alive_interval = settings.alive_interval
        self.admin_token = secrets.token_hex(16)
        self.info: dict = {}
        self._servers: list[asyncio.AbstractServer] = []
        self._stop = asyncio.Event()

    async def start(self) -> dict:
        s = self.settings
        await seeds.store_seed_blocks(self.store, self._seeded)
        names = [s.api_host_name, s.sync_host_name, *s.tls_names]
        if s.bind not in ("0.0.0.0", "::"):
            names.append(s.bind)
        files = tlsfiles.ensure_tls_files(os.path.join(s.data, "tls"), names)
        context = tlsfiles.server_context(files)
        if self.workers is not None:
            self.workers.start(files)
        api = self._listen_line("api", s.bind, s.api_port, context)
        sync = self._listen_line("sync", s.bind, s.sync_port, context)
        https = await self._listen(functools.partial(bootstrap.serve, self), s.bind, s.https_port,
                                   context)
        admin_server = await self._listen(self.admin.serve, "127.0.0.1", s.admin_port, None)
        self.info = {
            "api_port": api, "sync_port": sync, "https_port": https, "admin_port": admin_server,
            "host": s.bind, "api_host": s.api_host_name, "sync_host": s.sync_host_name,
            "ca": files.ca, "data": os.path.abspath(s.data), "admin_token": self.admin_token,
            "pid": os.getpid(),
        }
        atomic_write(os.path.join(s.data, "service.json"), json.dumps(self.info).encode(),
                     mode=0o600)
        return self.info

    async def _listen(self, handler, host: str, port: int, context) -> int:
        server = await asyncio.start_server(handler, host=host, port=port, ssl=context,
                                            limit=READER_LIMIT,
                                            ssl_handshake_timeout=30 if context else None)
        self._servers.append(server)
        return server.sockets[0].getsockname()[1]

    # The line protocol.

    def _listen_line(self, role: str, host: str, port: int, context) -> int:
        sock = _listening_socket(host, port)
        self._listeners.append(sock)
        self._accepting.append(asyncio.create_task(self._accept(role, sock, context)))
        return sock.getsockname()[1]

    async def _accept(self, role: str, listener: socket.socket, context) -> None:
        """Hands each accepted connection to the connection loop that carries the fewest."""
        while True:
            try:
                sock, address = await self.main_loop.sock_accept(listener)
            except OSError as e:  # out of descriptors, for one: the peer will try again
                log.warning("accepting on %s failed: %s", role, e)
                await asyncio.sleep(0.1)
                continue
            peer = f"{address[0]}:{address[1]}"
            if self.workers is not None and self.workers.hand_over(
                    sock, self.book.reserve_id(), role, peer):
                continue
            # Opened here, so that the connection is in the book before its client can have
            # finished the TLS handshake.
            transcript = self.book.open(role, peer)
            target = min(self._loops, key=lambda loop: loop.connections)
            target.connections += 1
            done = target.submit(self._serve_line(role, sock, context, transcript))
            done.add_done_callback(functools.partial(self._loop_connection_ended, target))

    def _loop_connection_ended(self, target: ConnectionLoop, _future) -> None:
        def count() -> None:
            target.connections -= 1
        try:
            self.main_loop.call_soon_threadsafe(count)
        except RuntimeError:  # the main loop has stopped
            pass

    async def _serve_line(self, role: str, sock: socket.socket, context, transcript) -> None:
        """On a connection loop: the TLS handshake, then the connection's life."""
        loop = asyncio.get_running_loop()
        reader = ArrivalStreamReader(READER_LIMIT)
        protocol = LineStreamProtocol(reader)
        try:
            transport, _ = await loop.connect_accepted_socket(
                lambda: protocol, sock, ssl=context, ssl_handshake_timeout=30 if context else None)
        except (OSError, ssl.SSLError, asyncio.TimeoutError) as e:
            log.info("%s connection failed before its first line: %r", role, e)
            transcript.note(f"TLS handshake failed: {type(e).__name__}")
            transcript.closed = time.time()
            sock.close()
            return
        writer = asyncio.StreamWriter(transport, protocol, reader, loop)
        conn = LineConnection(self, role, reader, writer, transcript)
        with self._connections_lock:
            self._connections[conn.transcript.conn_id] = conn
        if self.settings.verbose:
            log.info("connection %d on %s from %s", conn.transcript.conn_id, role,
                     conn.transcript.peer)
        await conn.run()

    def forget_connection(self, conn: LineConnection) -> None:
        with self._connections_lock:
            self._connections.pop(conn.transcript.conn_id, None)

    def connections(self) -> list:
        """The line-protocol connections: LineConnections of this process and the
        RemoteConnections of the workers."""
        with self._connections_lock:
            here = list(self._connections.values())
        return here + (self.workers.connections() if self.workers is not None else [])

    async def transcripts(self, since: int, role: str) -> list[dict]:
        """The transcripts of the connections after since, this process's and the workers'."""
        out = self.book.describe(since, role)
        if self.workers is not None:
            for listed in await self.workers.ask_all({"kind": "transcripts", "since": since,
                                                      "role": role}):
                out += listed or []
            out.sort(key=lambda t: t["id"])
        return out[-MAX_CONNECTIONS:]

    async def clear_transcripts(self) -> None:
        self.book.clear()
        if self.workers is not None:
            await self.workers.ask_all({"kind": "clear-transcripts"})

    async def hooks_changed(self) -> None:
        """Tells the workers whether line hooks are pending before the admin answers."""
        if self.workers is not None:
            await self.workers.ask_all({"kind": "hooks", "pending": self.hooks.pending()})

    async def sessions_dropped(self, sids: list[str]) -> None:
        if self.workers is not None and sids:
            await self.workers.ask_all({"kind": "drop-sessions", "sids": sids})

    async def alive_interval_changed(self) -> None:
        if self.workers is not None:
            await self.workers.ask_all({"kind": "alive-interval", "seconds": self.alive_interval})

    async def take_hook(self, kind: str, word: str, role: str):
        """For a connection: the first pending hook of kind that matches, counting one use."""
        return self.hooks.take(kind, word, role)

    async def run_command(self, conn, frame, rule):
        """For a connection: runs a command that is not a block command on the main loop."""
        return await self.on_main_loop(self.commands.run(conn, frame, rule))

    async def on_main_loop(self, coroutine):
        """Runs coroutine on the main loop and returns its result to the calling loop."""
        if asyncio.get_running_loop() is self.main_loop:
            return await coroutine
        return await asyncio.wrap_future(asyncio.run_coroutine_threadsafe(coroutine, self.main_loop))

    def bound_connections(self, user: str | None, sid: str | None) -> list:
        return [c for c in self.connections()
                if c.session_id is not None and
                ((sid is not None and c.session_id == sid) or
                 (user is not None and c.transcript.user == user))]

    def describe_state(self) -> dict:
        store = self.store
        blocks, block_bytes = store.block_stats()
        return {
            "accounts": [{"uuid": a.uuid, "email": a.email, "first_name": a.first_name,
                          "last_name": a.last_name, "social_network": a.social_network,
                          "has_config": os.path.exists(store.config_path(a.uuid))}
                         for a in store.accounts.values()],
            "folders": [{"fsid": fsid, "owner": owner,
                         "has_manifest": os.path.exists(store.manifest_path(fsid))}
                        for fsid, owner in store.folder_owners.items()],
            "blocks": blocks, "block_bytes": block_bytes,
            "sessions": self.sessions.describe(),
            "subscribers": self.push.describe(),
            "connections": [{"id": c.transcript.conn_id, "role": c.role, "user": c.transcript.user,
                             "client_meta": c.client_meta, "push": c.subscriber is not None,
                             "process": c.process_id() if hasattr(c, "process_id") else os.getpid()}
                            for c in self.connections()],
            "workers": self.workers.pids() if self.workers is not None else [],
            "hooks": self.hooks.describe(),
            "social": self.socials.describe(),
            "clock_skew_ms": self.clock_skew_ms, "alive_interval": self.alive_interval,
            "reports": len(store.reports()),
        }

    def request_stop(self) -> None:
        self._stop.set()

    async def run_until_stopped(self) -> None:
        await self._stop.wait()

    async def close(self) -> None:
        self.stopping = True
        for task in self._accepting:
            task.cancel()
        await asyncio.gather(*self._accepting, return_exceptions=True)
        for sock in self._listeners:
            sock.close()
        for server in self._servers:
            server.close()
        if self.workers is not None:
            await self.workers.stop()
        for conn in self.connections():
            conn.abort()
        for loop in self._loops:
            await asyncio.to_thread(loop.stop, LOOP_STOP_TIMEOUT)
        for server in self._servers:
            try:
                await asyncio.wait_for(server.wait_closed(), timeout=3)
            except asyncio.TimeoutError:
                pass
        await asyncio.to_thread(self.store.close)


def _loop_exception_handler(loop, context) -> None:
    # TLS handshakes that fail (a client that does not trust the CA, a port scan) are the
    # peer's business: one log line, no traceback.
    exc = context.get("exception")
    log.info("%s%s", context.get("message", "event loop error"), f": {exc!r}" if exc else "")


def _watch_stdin(loop: asyncio.AbstractEventLoop, service: Service) -> None:
    """Body of a daemon thread: stops the service when standard input reaches its end."""
    try:
        # The raw descriptor: a daemon thread blocked inside sys.stdin's buffered reader
        # would hold its lock at interpreter exit.
        while os.read(sys.stdin.fileno(), 4096):
            pass
    except (OSError, ValueError):
        pass
    loop.call_soon_threadsafe(service.request_stop)


async def run(settings: Settings) -> int:
    keep_freed_memory()
    loop = asyncio.get_running_loop()
    loop.set_exception_handler(_loop_exception_handler)
    service = Service(settings)
    info = await service.start()
    sys.stdout.write(json.dumps(info) + "\n")
    sys.stdout.flush()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, service.request_stop)
    if settings.exit_on_stdin_eof:
        threading.Thread(target=_watch_stdin, args=(loop, service), daemon=True).start()
    await service.run_until_stopped()
    await service.close()
    return 0
