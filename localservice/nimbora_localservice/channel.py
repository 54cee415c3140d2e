"""A message channel between the service's main process and one of its worker processes.

One Unix stream socket per worker. A message is a small Python object (pickled; both ends are
this program) and may carry open descriptors: accepted connections, and the files of payloads
and stored values. Each message is sent as a header (its length and how many descriptors it
carries), then its bytes, with the descriptors attached to its first byte, so they arrive in
the order of their messages.

Either end may ask the other with request(), which returns the answer of the other end's
handler; tell() sends without waiting. Messages of one channel are handled in the order they
were sent. When the other end goes away, pending requests fail with ChannelClosed and
on_closed runs once.
"""

import array
import asyncio
import collections
import itertools
import logging
import os
import pickle
import socket
import struct

log = logging.getLogger("nimbora.channel")

_HEADER = struct.Struct("<II")  # message length, descriptors attached
_MAX_FDS = 64
_READ_SIZE = 1 << 18


class ChannelClosed(Exception):
    """The other end of the channel is gone."""


class Answer:
    """What a handler returns to answer a request with descriptors besides the result."""

    def __init__(self, result, fds):
        self.result = result
        self.fds = fds


class Channel:
    """handler(message, fds) answers requests and takes one-way messages; it may be a coroutine
    function. It owns the descriptors it is given."""

    def __init__(self, sock: socket.socket, handler, on_closed=None):
        self._sock = sock
        self._sock.setblocking(False)
        self._loop = asyncio.get_running_loop()
        self._handler = handler
        self._on_closed = on_closed
        self._closed = False
        self._ids = itertools.count(1)
        self._waiting: dict[int, asyncio.Future] = {}
        # Outgoing: [bytes not yet sent, descriptors not yet attached] in send order.
        self._out: collections.deque = collections.deque()
        self._writing = False
        self._in = bytearray()
        self._fds: collections.deque[int] = collections.deque()
        # Messages are handled one after another by this task, in arrival order.
        self._inbox: asyncio.Queue = asyncio.Queue()
        self._dispatcher = self._loop.create_task(self._dispatch())
        self._loop.add_reader(self._sock.fileno(), self._readable)

    @property
    def closed(self) -> bool:
        return self._closed

    # Sending.

    def tell(self, message: dict, fds=()) -> bool:
        """Sends message with fds (the channel owns and closes them); False when closed."""
        if self._closed:
            for fd in fds:
                os.close(fd)
            return False
        body = pickle.dumps(message, protocol=pickle.HIGHEST_PROTOCOL)
        self._out.append([_HEADER.pack(len(body), len(fds)) + body, list(fds)])
        if not self._writing:
            self._write()
        return True

    async def request(self, message: dict, fds=()):
        """Sends message; returns the other end's answer and the descriptors that came with it
        (the caller's to close). Raises ChannelClosed."""
        if self._closed:
            for fd in fds:
                os.close(fd)
            raise ChannelClosed()
        request_id = next(self._ids)
        answer = self._loop.create_future()
        self._waiting[request_id] = answer
        try:
            self.tell({**message, "request": request_id}, fds)
            return await answer
        finally:
            self._waiting.pop(request_id, None)

    def _write(self) -> None:
        while self._out:
            data, fds = self._out[0]
            try:
                if fds:
                    sent = self._sock.sendmsg(
                        [data], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))])
                    for fd in fds:
                        os.close(fd)
                    self._out[0][1] = []
                else:
                    sent = self._sock.send(data)
            except (BlockingIOError, InterruptedError):
                if not self._writing:
                    self._writing = True
                    self._loop.add_writer(self._sock.fileno(), self._write)
                return
            except OSError as e:
                self._lost(e)
                return
            if sent < len(data):
                self._out[0][0] = data[sent:]
            else:
                self._out.popleft()
        if self._writing:
            self._writing = False
            self._loop.remove_writer(self._sock.fileno())

    # Receiving.

    def _readable(self) -> None:
        ended = None
        while True:
            try:
                data, ancillary, _, _ = self._sock.recvmsg(
                    _READ_SIZE, socket.CMSG_SPACE(_MAX_FDS * 4))
            except (BlockingIOError, InterruptedError):
                break
            except OSError as e:
                ended = e
                break
            for level, kind, payload in ancillary:
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    fds = array.array("i")
                    fds.frombytes(payload[:len(payload) - len(payload) % 4])
                    self._fds.extend(fds)
            if not data:
                ended = EOFError()
                break
            self._in += data
        while len(self._in) >= _HEADER.size:
            length, count = _HEADER.unpack_from(self._in)
            if len(self._in) < _HEADER.size + length:
                break
            body = bytes(self._in[_HEADER.size:_HEADER.size + length])
            del self._in[:_HEADER.size + length]
            fds = [self._fds.popleft() for _ in range(min(count, len(self._fds)))]
            self._inbox.put_nowait((pickle.loads(body), fds))
        if ended is not None:
            self._lost(None if isinstance(ended, EOFError) else ended)

    async def _dispatch(self) -> None:
        while True:
            message, fds = await self._inbox.get()
            answer_to = message.get("answer")
            if answer_to is not None:
                waiter = self._waiting.get(answer_to)
                if waiter is not None and not waiter.done():
                    waiter.set_result((message.get("result"), fds))
                else:
                    for fd in fds:
                        os.close(fd)
                continue
            request_id = message.get("request")
            if request_id is None:
                await self._handle(message, fds)
            else:
                # Answered as soon as ready; later messages do not wait for a slow request.
                self._loop.create_task(self._answer(request_id, message, fds))

    async def _handle(self, message, fds):
        try:
            result = self._handler(message, fds)
            if asyncio.iscoroutine(result):
                result = await result
            return result
        except Exception:
            log.exception("message %r failed", message.get("kind"))
            return None

    async def _answer(self, request_id: int, message, fds) -> None:
        result = await self._handle(message, fds)
        out_fds = ()
        if isinstance(result, Answer):
            result, out_fds = result.result, result.fds
        self.tell({"answer": request_id, "result": result}, out_fds)

    def _lost(self, error) -> None:
        if self._closed:
            return
        self._closed = True
        if error is not None:
            log.info("channel lost: %s", error)
        self._loop.remove_reader(self._sock.fileno())
        if self._writing:
            self._loop.remove_writer(self._sock.fileno())
        for _, fds in self._out:
            for fd in fds:
                os.close(fd)
        self._out.clear()
        for waiter in self._waiting.values():
            if not waiter.done():
                waiter.set_exception(ChannelClosed())
        while self._fds:
            os.close(self._fds.popleft())
        self._sock.close()
        if self._on_closed is not None:
            self._on_closed()

    def close(self) -> None:
        self._lost(None)
        self._dispatcher.cancel()
