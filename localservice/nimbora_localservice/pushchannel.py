"""Push subscribers on the sync host: one writer task per subscribed connection.

Every push (a line and an optional payload, or raw injected bytes) goes through the
subscriber's queue and is written whole by its one writer task, so pushes on a connection
never interleave. When the queue stays empty for the keep-alive interval the writer sends
"SERVER-ALIVE". A subscriber whose queue overflows (it does not read) is disconnected.
"""

import asyncio
import logging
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
        try:
            self.queue.put_nowait(push)
            return True
        except asyncio.QueueFull:
            log.warning("subscriber %s does not read; closing it", self.connection.transcript.conn_id)
            self.connection.close_soon()
            return False

    def stop(self) -> None:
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
        self._by_user: dict[str, list[Subscriber]] = {}

    def add(self, subscriber: Subscriber) -> None:
        self._by_user.setdefault(subscriber.user, []).append(subscriber)

    def remove(self, subscriber: Subscriber) -> None:
        subscribers = self._by_user.get(subscriber.user, [])
        if subscriber in subscribers:
            subscribers.remove(subscriber)
        if not subscribers:
            self._by_user.pop(subscriber.user, None)

    def relay(self, user: str, skip_client_id: str, push: Push) -> int:
        """Queues push for every subscriber of user whose client id is not skip_client_id."""
        count = 0
        for subscriber in list(self._by_user.get(user, [])):
            if subscriber.client_id != skip_client_id and subscriber.offer(push):
                count += 1
        return count

    def inject(self, user: str | None, raw: bytes) -> int:
        targets = (self._by_user.get(user, []) if user else
                   [s for subs in self._by_user.values() for s in subs])
        return sum(1 for s in list(targets) if s.offer(Push(b"", raw=raw)))

    def describe(self) -> list[dict]:
        return [{"user": s.user, "client_id": s.client_id, "connection": s.connection.transcript.conn_id,
                 "queued": s.queue.qsize()}
                for subs in self._by_user.values() for s in subs]
