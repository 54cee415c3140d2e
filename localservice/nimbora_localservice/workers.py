"""The main process's side of the worker processes that carry line-protocol connections.

The main process accepts every connection and hands its socket to the worker that carries the
fewest (worker.py). The state stays here: the commands other than the block commands run here
against a RemoteConnection, which holds what the main process knows of a connection a worker
carries (its session, challenge, client meta, subscription); their replies, and the pushes to
subscribed connections, go back to the worker with the descriptors of their stored values.

Admin requests that change what a worker keeps (dropped sessions, pending hooks, the keep-alive
interval) are answered once every worker has taken the change, so a test's next command sees it
whichever process carries its connection.
"""

import asyncio
import logging
import os
import socket
import subprocess
import sys

from .blob import Blob
from .channel import Channel, ChannelClosed
from .commands import COMMANDS, Reply
from .lineconnection import Frame, SessionBinding
from .worker import export_push, export_reply

log = logging.getLogger("nimbora.workers")

STOP_TIMEOUT = 5.0
_PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _spawn(verbose: bool) -> tuple[subprocess.Popen, socket.socket]:
    """Starts a worker process (a new interpreter, so nothing of this one's memory is shared and
    copied on write) and returns it with this end of its channel's socket."""
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (_PACKAGE_PARENT, env.get("PYTHONPATH")) if p)
    argv = [sys.executable, "-m", "nimbora_localservice.worker", str(theirs.fileno()),
            str(os.getpid())]
    if verbose:
        argv.append("--verbose")
    try:
        # Standard input and output are the service's lifeline and start line: not the worker's.
        process = subprocess.Popen(argv, pass_fds=[theirs.fileno()], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, env=env)
    except BaseException:
        ours.close()
        raise
    finally:
        theirs.close()
    return process, ours


class _RemoteTranscript:
    def __init__(self, conn_id: int):
        self.conn_id = conn_id
        self.user = ""

    def note(self, text: str) -> None:
        pass  # the worker keeps the connection's transcript


class RemoteConnection(SessionBinding):
    """A connection that a worker carries, as the commands and the admin see it."""

    def __init__(self, service, worker: "Worker", conn_id: int, role: str):
        self.service = service
        self.worker = worker
        self.role = role
        self.transcript = _RemoteTranscript(conn_id)
        self.session_id: str | None = None
        self.challenge: tuple[str, str] | None = None
        self.client_meta = ""
        self.subscriber: RemoteSubscriber | None = None
        self.binding: tuple | None = None  # (sid, user, expires) granted, not yet sent

    def bind(self, session) -> None:
        super().bind(session)
        self.binding = (session.sid, session.user, session.expires)

    def process_id(self) -> int:
        return self.worker.process.pid

    def close_soon(self) -> None:
        self.worker.channel.tell({"kind": "close", "conn": self.transcript.conn_id})

    def abort(self) -> None:
        self.worker.channel.tell({"kind": "abort", "conn": self.transcript.conn_id})


class RemoteSubscriber:
    def __init__(self, connection: RemoteConnection, user: str, client_id: str):
        self.connection = connection
        self.user = user
        self.client_id = client_id

    def offer(self, push) -> bool:
        message, fds = export_push(push)
        return self.connection.worker.channel.tell(
            {"kind": "push", "conn": self.connection.transcript.conn_id, "push": message}, fds)

    def queued(self) -> int:
        return 0  # the worker's queue; not counted here


class Worker:
    def __init__(self, process: subprocess.Popen, channel: Channel):
        self.process = process
        self.channel = channel
        self.connections = 0  # handed over and not yet closed
        self.remote: dict[int, RemoteConnection] = {}


class WorkerPool:
    """Starts count workers at once; they load their modules while the service starts."""

    def __init__(self, service, count: int):
        self.service = service
        self.workers: list[Worker] = []
        try:
            for _ in range(count):
                self.workers.append(self._connect(*_spawn(service.settings.verbose)))
        except OSError:
            for worker in self.workers:
                worker.channel.close()
                worker.process.kill()
                worker.process.wait()
            raise

    def start(self, tls_files) -> None:
        """Tells the workers what they serve. Not waited for: the connections handed over later
        come after it on each channel, and a worker that cannot start ends, which _lost notes."""
        s = self.service
        self.tell_all({"kind": "start", "settings": s.settings, "tls": tls_files,
                       "alive_interval": s.alive_interval, "hooks_pending": s.hooks.pending()})

    def _connect(self, process: subprocess.Popen, sock: socket.socket) -> Worker:
        worker = Worker(process, None)
        worker.channel = Channel(sock, lambda message, fds: self._handle(worker, message, fds),
                                 on_closed=lambda: self._lost(worker))
        return worker

    def _lost(self, worker: Worker) -> None:
        if not self.service.stopping:
            log.error("worker process %d ended; its connections are gone", worker.process.pid)
        for conn in worker.remote.values():
            if conn.subscriber is not None:
                self.service.push.remove(conn.subscriber)
        worker.remote.clear()

    # Connections.

    def hand_over(self, sock: socket.socket, conn_id: int, role: str, peer: str) -> bool:
        """Gives the accepted sock to the worker that carries the fewest connections; False
        when no worker is left."""
        live = [w for w in self.workers if not w.channel.closed]
        if not live:
            return False
        worker = min(live, key=lambda w: w.connections)
        worker.connections += 1
        if not worker.channel.tell({"kind": "conn", "id": conn_id, "role": role, "peer": peer},
                                   [sock.detach()]):
            log.warning("connection %d lost: its worker process has just ended", conn_id)
        return True

    def connections(self) -> list[RemoteConnection]:
        return [c for w in self.workers for c in w.remote.values()]

    def pids(self) -> list[int]:
        return [w.process.pid for w in self.workers if not w.channel.closed]

    async def _handle(self, worker: Worker, message: dict, fds: list[int]):
        kind = message["kind"]
        if kind == "command":
            return await self._run_command(worker.remote[message["conn"]], message, fds)
        if kind == "hook":
            hooks = self.service.hooks
            hook = hooks.take(message["hook"], message["word"], message["role"])
            if not hooks.pending():
                self.tell_all({"kind": "hooks", "pending": False})
            return hook
        if kind == "opened":
            worker.remote[message["conn"]] = RemoteConnection(self.service, worker, message["conn"],
                                                              message["role"])
        elif kind == "closed":
            worker.connections -= 1
            conn = worker.remote.pop(message["conn"], None)
            if conn is not None and conn.subscriber is not None:
                self.service.push.remove(conn.subscriber)
        for fd in fds:
            os.close(fd)
        return None

    async def _run_command(self, conn: RemoteConnection, message: dict, fds: list[int]):
        line = message["line"]
        fields = line.split(b":")
        word = fields[0].decode("ascii", errors="replace")
        payload = Blob.imported(message["payload"], fds) if message["payload"] is not None else None
        frame = Frame(line, fields, word, payload, payload.size if payload is not None else None)
        reply: Reply = await self.service.commands.run(conn, frame, COMMANDS[word])
        if reply.subscribe is not None:
            # Registered before "OK" goes back, so no push after it is missed.
            conn.subscriber = RemoteSubscriber(conn, *reply.subscribe)
            self.service.push.add(conn.subscriber)
        answer = export_reply(reply)
        answer.result = {"reply": answer.result, "binding": conn.binding}
        conn.binding = None
        return answer

    # Changes every worker takes before the admin answers.

    def tell_all(self, message: dict) -> None:
        for worker in self.workers:
            worker.channel.tell(message)

    async def ask_all(self, message: dict) -> list:
        """Each live worker's answer to message (None from one that is gone)."""
        async def ask(worker: Worker):
            try:
                answer, fds = await worker.channel.request(message)
            except ChannelClosed:
                return None
            for fd in fds:
                os.close(fd)
            return answer
        return await asyncio.gather(*(ask(w) for w in self.workers))

    async def stop(self) -> None:
        """Stops every worker: SIGTERM (a worker ends its connections and waits for the uploads
        under way; one still starting ends at once), then waits, then kills the ones still
        running."""
        for worker in self.workers:
            if worker.process.poll() is None:
                worker.process.terminate()
        for worker in self.workers:
            try:
                await asyncio.to_thread(worker.process.wait, STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                log.warning("worker process %d did not stop; killing it", worker.process.pid)
                worker.process.kill()
                await asyncio.to_thread(worker.process.wait)
            worker.channel.close()
