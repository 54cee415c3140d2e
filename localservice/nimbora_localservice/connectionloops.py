"""Event loops on threads of their own that carry the line-protocol connections.

The main loop accepts each connection and hands its socket to the loop with the fewest
connections, where the TLS handshake, the framing, the payloads and the replies run. TLS, hashing
and socket calls release the interpreter's lock, so connections on different loops move their
bytes in parallel; what the commands change is changed on the main loop alone.
"""

import asyncio
import logging
import threading

log = logging.getLogger("nimbora.loops")


class ConnectionLoop:
    def __init__(self, name: str, exception_handler):
        self.loop = asyncio.new_event_loop()
        self.loop.set_exception_handler(exception_handler)
        self.connections = 0  # changed on the main loop's thread alone
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        asyncio.set_event_loop(self.loop)
        try:
            self.loop.run_forever()
        finally:
            self.loop.close()

    def submit(self, coroutine):
        """Runs coroutine on this loop; a concurrent.futures.Future of its result."""
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop)

    def stop(self, timeout: float) -> None:
        """Cancels what still runs on the loop, waits up to timeout seconds for it to end, then
        stops the loop and joins its thread. Blocks: call it off the main loop."""
        try:
            self.submit(self._cancel_all(timeout)).result(timeout + 1)
        except Exception as e:  # the loop is stopped below whatever happened
            log.info("connection loop did not wind down cleanly: %r", e)
        try:
            self.loop.call_soon_threadsafe(self.loop.stop)
        except RuntimeError:  # already closed
            pass
        self._thread.join(timeout)

    @staticmethod
    async def _cancel_all(timeout: float) -> None:
        tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        for task in tasks:
            task.cancel()
        if tasks:
            await asyncio.wait(tasks, timeout=timeout)
