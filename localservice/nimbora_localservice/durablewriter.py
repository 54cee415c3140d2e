"""Durable writes off the event loop.

A stored file is written under a temporary name, synced and renamed into place on a storage
thread; then its folder is synced so that the new name survives a power loss too. The folder
syncs are batched: while one sync of a folder runs, every file renamed into that folder meanwhile
waits for the next, and that one sync covers them all. Writes of one path happen in the order they
were asked for, so the last upload of a manifest stays the last one stored.

A writer belongs to one event loop, whose coroutines use it; the storage threads are shared by
the writers of every loop.
"""

import asyncio
import os
from concurrent.futures import Executor
from dataclasses import dataclass, field


def fsync_dir(path: str) -> None:
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


@dataclass
class _FolderSyncs:
    running: bool = False
    # Resolved by the sync after the running one; None while nobody waits for one.
    next: asyncio.Future | None = None


@dataclass
class _PathTurn:
    lock: asyncio.Lock = field(default_factory=asyncio.Lock)
    users: int = 0


class DurableWriter:
    def __init__(self, pool: Executor):
        self._pool = pool
        self._folders: dict[str, _FolderSyncs] = {}
        self._paths: dict[str, _PathTurn] = {}
        self._tasks: set[asyncio.Task] = set()

    async def store(self, path: str, put_in_place) -> None:
        """Runs put_in_place() (it writes, syncs and renames the file to path) on a storage
        thread after every earlier store of the same path, then syncs the folder."""
        turn = self._paths.setdefault(path, _PathTurn())
        turn.users += 1
        try:
            async with turn.lock:
                await asyncio.get_running_loop().run_in_executor(self._pool, put_in_place)
                await self.sync_folder(os.path.dirname(path))
        finally:
            turn.users -= 1
            if turn.users == 0:
                del self._paths[path]

    async def run(self, work):
        """Runs work() on a storage thread and returns its result."""
        return await asyncio.get_running_loop().run_in_executor(self._pool, work)

    async def sync_folder(self, folder: str) -> None:
        """Returns once a sync of folder that began after the call has ended."""
        state = self._folders.setdefault(folder, _FolderSyncs())
        if state.next is None:
            state.next = asyncio.get_running_loop().create_future()
        waiter = state.next
        if not state.running:
            self._start_sync(folder, state)
        await asyncio.shield(waiter)

    def _start_sync(self, folder: str, state: _FolderSyncs) -> None:
        state.running = True
        batch, state.next = state.next, None

        async def sync() -> None:
            try:
                await asyncio.get_running_loop().run_in_executor(self._pool, fsync_dir, folder)
            except asyncio.CancelledError:
                batch.cancel()
                raise
            except OSError as e:
                batch.set_exception(e)
            else:
                batch.set_result(None)
            finally:
                state.running = False
                if state.next is not None:
                    self._start_sync(folder, state)
                else:
                    self._folders.pop(folder, None)

        task = asyncio.get_running_loop().create_task(sync())
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)
