"""The service: one process, one event loop, every role.

    API host      TLS line protocol (blocks, accounts, configuration, folders)
    sync host     TLS line protocol (push channel, user broadcasts)
    bootstrap     HTTPS "/init" and "/track"
    admin         plain HTTP on 127.0.0.1, for tests

The listeners share one session table, one data store and one set of test hooks. All state
changes run on the loop's thread; only bcrypt runs on worker threads.
"""

import asyncio
import functools
import json
import logging
import os
import secrets
import signal
import sys
import threading

from . import admin, bootstrap, seeds, tlsfiles
from .commands import Commands
from .hooks import Hooks
from .lineconnection import LineConnection
from .pushchannel import PushRegistry
from .sessions import SessionTable
from .settings import Settings
from .storage import DataStore, atomic_write
from .transcript import TranscriptBook

log = logging.getLogger("nimbora.service")

# Buffer limit of the stream readers: large enough that payloads stream without constant
# pauses; request lines are held to settings.max_line as they arrive (framereader.py).
READER_LIMIT = 1 << 20


class Service:
    def __init__(self, settings: Settings):
        self.settings = settings
        # A bad seed file stops the start before the data folder is touched.
        seeded = seeds.read_seed_file(settings.seed_blocks) if settings.seed_blocks is not None else []
        os.makedirs(settings.data, mode=0o700, exist_ok=True)
        self.store = DataStore(settings.data)
        seeds.store_seed_blocks(self.store, seeded)
        self.sessions = SessionTable(settings.session_lifetime)
        self.hooks = Hooks()
        self.book = TranscriptBook()
        self.push = PushRegistry()
        self.commands = Commands(self)
        self.admin = admin.Admin(self)
        self.connections: dict[int, LineConnection] = {}
        self.clock_skew_ms = settings.clock_skew_ms
        self.alive_interval = settings.alive_interval
        self.admin_token = secrets.token_hex(16)
        self.info: dict = {}
        self._servers: list[asyncio.AbstractServer] = []
        self._stop = asyncio.Event()

    async def start(self) -> dict:
        s = self.settings
        names = [s.api_host_name, s.sync_host_name, *s.tls_names]
        if s.bind not in ("0.0.0.0", "::"):
            names.append(s.bind)
        files = tlsfiles.ensure_tls_files(os.path.join(s.data, "tls"), names)
        context = tlsfiles.server_context(files)
        api = await self._listen(functools.partial(self._serve_line, "api"), s.bind, s.api_port,
                                 context)
        sync = await self._listen(functools.partial(self._serve_line, "sync"), s.bind,
                                  s.sync_port, context)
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

    async def _serve_line(self, role: str, reader, writer) -> None:
        conn = LineConnection(self, role, reader, writer)
        self.connections[conn.transcript.conn_id] = conn
        if self.settings.verbose:
            log.info("connection %d on %s from %s", conn.transcript.conn_id, role,
                     conn.transcript.peer)
        await conn.run()

    def bound_connections(self, user: str | None, sid: str | None) -> list:
        return [c for c in self.connections.values()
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
                             "client_meta": c.client_meta, "push": c.subscriber is not None}
                            for c in self.connections.values()],
            "hooks": self.hooks.describe(),
            "clock_skew_ms": self.clock_skew_ms, "alive_interval": self.alive_interval,
            "reports": len(store.reports()),
        }

    def request_stop(self) -> None:
        self._stop.set()

    async def run_until_stopped(self) -> None:
        await self._stop.wait()

    async def close(self) -> None:
        for server in self._servers:
            server.close()
        for conn in list(self.connections.values()):
            conn.abort()
        for server in self._servers:
            try:
                await asyncio.wait_for(server.wait_closed(), timeout=3)
            except asyncio.TimeoutError:
                pass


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
