"""Payloads and stored values: bytes in memory, or an open file for large ones.

A file-backed blob keeps its descriptor open, and stored files are only ever replaced by
rename, never written in place, so a blob's content stays what it was when it was opened even
while a newer upload replaces the file. That lets a push or a DATA reply stream a manifest
while the next upload of the same folder is stored.
"""

import ctypes
import hashlib
import os
import tempfile
import weakref

from .durablewriter import fsync_dir
from .storage import atomic_write

CHUNK = 1 << 20


def keep_freed_memory() -> None:
    """Payloads and their TLS records are buffers of up to a few MiB, made and freed by the
    thousand per second. By default the C allocator maps each anew and unmaps it when freed, and
    the page faults cost more than the bytes' copies: keep freed memory for reuse instead."""
    m_trim_threshold, m_mmap_threshold = -1, -3
    try:
        libc = ctypes.CDLL(None)
        libc.mallopt(m_mmap_threshold, 32 << 20)
        libc.mallopt(m_trim_threshold, 128 << 20)
    except (OSError, AttributeError):  # another C library: its own defaults
        pass


def _release(fd_box: list, path_box: list) -> None:
    if fd_box[0] is not None:
        os.close(fd_box[0])
        fd_box[0] = None
    if path_box[0] is not None:
        try:
            os.unlink(path_box[0])
        except OSError:
            pass
        path_box[0] = None


class Blob:
    """data is bytes or, for a received payload, the bytearray it was received into (never
    changed afterwards)."""

    def __init__(self, data: bytes | None = None, fd: int | None = None, size: int = 0,
                 temp_path: str | None = None, digest: str | None = None):
        self._data = data
        self.size = len(data) if data is not None else size
        self._digest = digest
        self._fd = [fd]
        self._temp = [temp_path]
        self._finalizer = weakref.finalize(self, _release, self._fd, self._temp)

    @classmethod
    def open_file(cls, path: str) -> "Blob | None":
        try:
            fd = os.open(path, os.O_RDONLY)
        except OSError:
            return None
        return cls(fd=fd, size=os.fstat(fd).st_size)

    @classmethod
    async def receive(cls, reader, n: int, tmpdir: str, memory_limit: int = CHUNK,
                      hashed: bool = False) -> "Blob":
        """Reads exactly n bytes from reader (a FrameReader); raises what its reads raise when
        the peer stops short or goes silent, after removing the partial file. With hashed, or
        when the bytes go to a file, their SHA-256 is taken as they arrive."""
        if n <= memory_limit:
            if not n:
                return cls(data=b"")
            data = bytearray(n)
            hasher = hashlib.sha256() if hashed else None
            await reader.readinto(memoryview(data), hasher)
            return cls(data=data, digest=hasher.hexdigest() if hasher is not None else None)
        hasher = hashlib.sha256()
        fd, path = tempfile.mkstemp(dir=tmpdir, prefix="payload-")
        blob = cls(fd=fd, size=n, temp_path=path)
        buffer = memoryview(bytearray(CHUNK))
        remaining = n
        try:
            while remaining:
                view = buffer[:min(remaining, CHUNK)]
                await reader.readinto(view, hasher)
                remaining -= len(view)
                while view:
                    written = os.write(fd, view)
                    view = view[written:]
        except BaseException:
            blob.close()  # removes the partial file
            raise
        blob._digest = hasher.hexdigest()
        return blob

    def digest(self) -> str:
        """Lowercase hex SHA-256 of the content."""
        if self._digest is None:
            hasher = hashlib.sha256()
            for chunk in self.chunks():
                hasher.update(chunk)
            self._digest = hasher.hexdigest()
        return self._digest

    def chunks(self, limit: int | None = None):
        """The content (or its first `limit` bytes) in chunks of at most CHUNK bytes."""
        end = self.size if limit is None else min(limit, self.size)
        if self._data is not None:
            for pos in range(0, end, CHUNK):
                yield self._data[pos:min(pos + CHUNK, end)]
            return
        pos = 0
        while pos < end:
            chunk = os.pread(self._fd[0], min(CHUNK, end - pos), pos)
            if not chunk:
                raise OSError("stored file shrank while being read")
            yield chunk
            pos += len(chunk)

    def read_all(self) -> bytes:
        return self._data if self._data is not None else b"".join(self.chunks())

    def store(self, path: str, mode: int = 0o600) -> None:
        """Puts the content at path atomically (temp name, fsync, rename, fsync of the folder)."""
        self.put_in_place(path, mode)
        fsync_dir(os.path.dirname(path))

    def put_in_place(self, path: str, mode: int = 0o600) -> None:
        """Puts the content at path atomically (temp name, fsync, rename); the folder is the
        caller's to sync. Safe on a storage thread while nothing else uses the blob."""
        if self._temp[0] is None:
            atomic_write(path, self.read_all(), mode, sync_folder=False)
            return
        os.fsync(self._fd[0])
        os.chmod(self._temp[0], mode)
        os.replace(self._temp[0], path)
        self._temp[0] = None

    def close(self) -> None:
        self._finalizer()

    # Handing the content to another process of the service.

    def export(self, give_temp: bool = False) -> tuple[dict, list[int]]:
        """A description of the content for another process of the service, and the descriptors
        to send with it (new ones, for the sender to close). With give_temp a received payload's
        file goes with it: the receiver renames or removes it, this blob no longer does."""
        if self._data is not None:
            return {"data": self._data, "digest": self._digest}, []
        out = {"size": self.size, "digest": self._digest, "temp": None}
        if give_temp:
            out["temp"], self._temp[0] = self._temp[0], None
        return out, [os.dup(self._fd[0])]

    @classmethod
    def imported(cls, description: dict, fds: list[int]) -> "Blob":
        """The blob that export() described; takes its descriptor from the front of fds."""
        if "data" in description:
            return cls(data=description["data"], digest=description["digest"])
        return cls(fd=fds.pop(0), size=description["size"], temp_path=description["temp"],
                   digest=description["digest"])
