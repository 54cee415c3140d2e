"""Push subscribers on the sync host: one writer task per subscribed connection.

Every push (a line and an optional payload, or raw injected bytes) goes through the
subscriber's queue and is written whole by its one writer task, so pushes on a connection
never interleave. When the queue stays empty for the keep-alive interval the writer sends
"SERVER-ALIVE". A subscriber whose queue overflows (it does not read) is disconnected.

A subscriber lives on its connection's event loop; pushes are offered from the main loop (the
commands, the admin) and handed to that loop in the order they were offered.
"""

import asyncio
import logging
import threading
from dataclasses import dataclass

from .blob import Blob

log = logging.getLogger("nimbora.push")

QUEUE_LIMIT = 1024


@dataclass
class Push:
    line: bytes            # written with "\n" after it; empty for raw bytes
    blob: Blob | None = None
    raw: bytes = b""       # written as they are (admin injection)


class Subscriber:
    def __init__(self, connection, user: str, client_id: str):
        self.connection = connection
        self.user = user
        self.client_id = client_id
        self.queue: asyncio.Queue[Push | None] = asyncio.Queue(maxsize=QUEUE_LIMIT)

    def offer(self, push: Push) -> bool:
        """Queues push from any thread; False when the connection's loop is gone."""
        return self.connection.call_on_own_loop(self._queue, push)

    def _queue(self, push: Push) -> None:
        try:
            self.queue.put_nowait(push)
        except asyncio.QueueFull:
            log.warning("subscriber %s does not read; closing it", self.connection.transcript.conn_id)
            self.connection.close_soon()

    def queued(self) -> int:
        return self.queue.qsize()

    def stop(self) -> None:
        """On the connection's loop."""
        try:
            self.queue.put_nowait(None)
        except asyncio.QueueFull:
            pass

    async def run(self, alive_interval) -> None:
        """Writes pushes until stopped; alive_interval() gives the current interval in seconds."""
        while True:
            try:
                push = await asyncio.wait_for(self.queue.get(), timeout=alive_interval())
            except asyncio.TimeoutError:
                await self.connection.write_line(b"SERVER-ALIVE")
                continue
            if push is None:
                return
            if push.raw:
                await self.connection.write_raw(push.raw)
            else:
                await self.connection.write_line(push.line, push.blob)


class PushRegistry:
    def __init__(self):
        self._lock = threading.Lock()
        self._by_user: dict[str, list[Subscriber]] = {}  # guarded by _lock

    def add(self, subscriber: Subscriber) -> None:
        with self._lock:
            self._by_user.setdefault(subscriber.user, []).append(subscriber)

    def remove(self, subscriber: Subscriber) -> None:
        with self._lock:
            subscribers = self._by_user.get(subscriber.user, [])
            if subscriber in subscribers:
                subscribers.remove(subscriber)
            if not subscribers:
                self._by_user.pop(subscriber.user, None)

    def _subscribers(self, user: str | None) -> list[Subscriber]:
        """Those of user, or every one without a user."""
        with self._lock:
            if user:
                return list(self._by_user.get(user, []))
            return [s for subs in self._by_user.values() for s in subs]

    def relay(self, user: str, skip_client_id: str, push: Push) -> int:
        """Queues push for every subscriber of user whose client id is not skip_client_id."""
        return sum(1 for s in self._subscribers(user) if s.client_id != skip_client_id and s.offer(push))

    def inject(self, user: str | None, raw: bytes) -> int:
        return sum(1 for s in self._subscribers(user) if s.offer(Push(b"", raw=raw)))

    def describe(self) -> list[dict]:
        return [{"user": s.user, "client_id": s.client_id, "connection": s.connection.transcript.conn_id,
                 "queued": s.queued()}
                for s in self._subscribers(None)]
