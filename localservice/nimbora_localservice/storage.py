"""Everything the service keeps on disk, under one data folder.

Layout (every name below the folder comes from a validated id or from a hash):

    accounts/<user uuid>/account.json   identity, verifiers, wrapped keys
    accounts/<user uuid>/config         the encrypted configuration as uploaded
    blocks/<id[:2]>/<id>                blocks, global to the service, named by their SHA-256
    folders/<fsid>/folder.json          the owning user uuid
    folders/<fsid>/manifest             the manifest as uploaded
    folders/<fsid>/patch                the last "FS-PUT-PATCH:" payload
    versions/<user uuid>/<sha256(key)>  "VERSION-PUT:" values
    analytics.jsonl                     decoded "/track" reports, one JSON object a line
    tmp/                                payloads being received (emptied at start)

Every file but analytics.jsonl is written whole and renamed into place: from tmp/ when it was
received into a file, otherwise from a temporary name in its own folder (atomic_write). Such a
name still there at start was left by a run killed while writing, and is removed.

All calls run on the main event loop's thread, so no two of them overlap, except has_block,
block_path and put_block, which the connection loops and the worker processes call too: they touch
nothing but block files, each named by its content's hash and replaced only by the same bytes. What the line protocol
uploads (blocks, configurations, manifests, patches, versions) is written and synced on the
storage threads (put_block, store_blob), so no loop waits for a disk.
"""

STORAGE_THREADS = 4

import hashlib
import json
import os
import re
import shutil
import stat
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import asdict, dataclass

from . import ids
from .durablewriter import DurableWriter, fsync_dir


TEMP_PREFIX = ".tmp-"
# The names atomic_write's mkstemp makes; only these are taken for leftovers, so that nothing
# else that happens to be in the data folder is removed.
_TEMP_NAME = re.compile(re.escape(TEMP_PREFIX) + r"[a-z0-9_]{8}")
# The folders atomic_write writes in, besides the data folder itself (tls/ is tlsfiles.py's).
_WRITTEN_FOLDERS = ("accounts", "blocks", "folders", "versions", "tls")


def atomic_write(path: str, data: bytes, mode: int = 0o644, sync_folder: bool = True) -> None:
    """Writes to a temporary name in the same folder, fsyncs and renames over path; then
    fsyncs the folder unless the caller does that itself."""
    folder = os.path.dirname(path) or "."
    fd, temp = tempfile.mkstemp(dir=folder, prefix=TEMP_PREFIX)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(temp, mode)
        os.replace(temp, path)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise
    if sync_folder:
        fsync_dir(folder)


@dataclass
class Account:
    uuid: str
    email: str
    first_name: str = ""
    last_name: str = ""
    verifier1: str = ""
    verifier2: str = ""
    question1: int = 0
    question2: int = 0
    wrapped_key1: str = ""
    wrapped_key2: str = ""
    # SHA-256 of the whole "CREATE-USER:" frame, so that a resent identical request is
    # recognised; empty for seeded accounts.
    request_digest: str = ""
    # Network name that "CHALLENGE-RESPONSE-SOCIAL:" must carry; empty: no social login.
    social_network: str = ""
    created: float = 0.0


class StorageError(Exception):
    pass


class DataStore:
    def __init__(self, root: str, blocks_only: bool = False):
        """With blocks_only (a worker process's store, beside the main process's) only the block
        calls may be used: nothing is loaded and nothing left by a killed run is removed."""
        self.root = os.path.abspath(root)
        self._real_root = os.path.realpath(self.root)
        self.tmp = os.path.join(self.root, "tmp")
        self.accounts: dict[str, Account] = {}
        self._by_email: dict[str, str] = {}
        self.folder_owners: dict[str, str] = {}
        if not blocks_only:
            for sub in ("accounts", "blocks", "folders", "versions", "tmp"):
                os.makedirs(os.path.join(self.root, sub), mode=0o700, exist_ok=True)
            self._remove_unfinished_writes()
            self._load()
        self._storage = ThreadPoolExecutor(STORAGE_THREADS, thread_name_prefix="storage")
        self._writers = threading.local()  # each loop's thread its own DurableWriter

    def close(self) -> None:
        """Waits for the writes under way; call once nothing asks for more."""
        self._storage.shutdown(wait=True)

    def _writer(self) -> DurableWriter:
        writer = getattr(self._writers, "writer", None)
        if writer is None:
            writer = self._writers.writer = DurableWriter(self._storage)
        return writer

    def _remove_unfinished_writes(self) -> None:
        for name in os.listdir(self.tmp):
            path = os.path.join(self.tmp, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)
        for folder, names in self._folders_written_in():
            for name in names:
                path = os.path.join(folder, name)
                if _TEMP_NAME.fullmatch(name) and os.path.isfile(path):
                    os.unlink(path)

    def _folders_written_in(self):
        """(folder, names in it) of every folder atomic_write may have written in."""
        yield self.root, os.listdir(self.root)
        for sub in _WRITTEN_FOLDERS:
            for folder, _, names in os.walk(os.path.join(self.root, sub)):
                yield folder, names

    # Paths. Each check is repeated here so that no caller can name a file with raw input.

    def _inside(self, *names: str) -> str:
        """The path of names (each one validated name) below the data folder, when it stays
        inside the data folder once links are followed. The names below the folder are looked
        at one by one, and the whole path is resolved only when one of them is a link: a block
        is named twice per upload and fetch, and resolving its path from the file system's root
        each time cost more than the rest of the command."""
        path = os.path.join(self.root, *names)
        step = self.root
        for name in names:
            step = os.path.join(step, name)
            try:
                if stat.S_ISLNK(os.lstat(step).st_mode):
                    break
            except FileNotFoundError:
                return path  # nothing below it exists, so nothing below it is a link
            except OSError:
                break
        else:
            return path
        real = os.path.realpath(path)
        if os.path.commonpath([real, self._real_root]) != self._real_root:
            raise StorageError("path outside the data folder")
        return path

    def _account_dir(self, user: str) -> str:
        if not ids.is_uuid(user):
            raise StorageError("bad user uuid")
        return self._inside("accounts", user)

    def block_path(self, block_id: str) -> str:
        if not ids.is_hex64(block_id):
            raise StorageError("bad block id")
        return self._inside("blocks", block_id[:2], block_id)

    def _folder_dir(self, fsid: str) -> str:
        if not ids.is_hex64(fsid):
            raise StorageError("bad fsid")
        return self._inside("folders", fsid)

    def version_path(self, user: str, key: str) -> str:
        if not ids.is_uuid(user):
            raise StorageError("bad user uuid")
        name = hashlib.sha256(key.encode("utf-8", errors="surrogateescape")).hexdigest()
        return self._inside("versions", user, name)

    # Loading.

    def _records(self, sub: str, file_name: str, valid_name):
        """(folder name, parsed JSON) of each record under sub; a damaged record counts as
        absent."""
        top = os.path.join(self.root, sub)
        for name in sorted(os.listdir(top)):
            if not valid_name(name):
                continue
            try:
                with open(os.path.join(top, name, file_name), encoding="utf-8") as f:
                    yield name, json.load(f)
            except (OSError, ValueError):
                continue

    def _load(self) -> None:
        for name, record in self._records("accounts", "account.json", ids.is_uuid):
            try:
                account = Account(**record)
            except TypeError:
                continue
            if account.uuid == name:
                self.accounts[name] = account
                self._by_email[account.email.lower()] = name
        for name, record in self._records("folders", "folder.json", ids.is_hex64):
            owner = record.get("owner") if isinstance(record, dict) else None
            if isinstance(owner, str) and ids.is_uuid(owner):
                self.folder_owners[name] = owner

    # Accounts.

    def account_by_email(self, email: str) -> Account | None:
        user = self._by_email.get(email.lower())
        return self.accounts.get(user) if user else None

    def save_account(self, account: Account) -> None:
        folder = self._account_dir(account.uuid)
        os.makedirs(folder, mode=0o700, exist_ok=True)
        if not account.created:
            account.created = time.time()
        atomic_write(os.path.join(folder, "account.json"),
                     json.dumps(asdict(account), indent=1).encode(), mode=0o600)
        old = self.accounts.get(account.uuid)
        if old is not None:
            self._by_email.pop(old.email.lower(), None)
        self.accounts[account.uuid] = account
        self._by_email[account.email.lower()] = account.uuid

    def config_path(self, user: str) -> str:
        return os.path.join(self._account_dir(user), "config")

    # Blocks.

    def has_block(self, block_id: str) -> bool:
        return os.path.isfile(self.block_path(block_id))

    async def put_block(self, block_id: str, blob) -> None:
        """Stores blob (a Blob whose SHA-256 the caller checked) under its id; an existing
        block is kept as it is, so a repeated upload writes nothing."""
        path = self.block_path(block_id)
        if not os.path.isfile(path):
            await self.store_blob(blob, path)

    async def store_blob(self, blob, path: str, mode: int = 0o600) -> None:
        """Puts blob's content at path durably, making its folder when it is missing."""
        def put_in_place() -> None:
            os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
            blob.put_in_place(path, mode)
        await self._writer().store(path, put_in_place)

    def block_stats(self) -> tuple[int, int]:
        count = size = 0
        for folder, _, files in os.walk(os.path.join(self.root, "blocks")):
            for name in files:
                if ids.is_hex64(name):
                    count += 1
                    size += os.path.getsize(os.path.join(folder, name))
        return count, size

    # Folders.

    def register_folder(self, fsid: str, owner: str) -> None:
        folder = self._folder_dir(fsid)
        os.makedirs(folder, mode=0o700, exist_ok=True)
        atomic_write(os.path.join(folder, "folder.json"), json.dumps({"owner": owner}).encode())
        self.folder_owners[fsid] = owner

    def delete_folder(self, fsid: str) -> None:
        folder = self._folder_dir(fsid)
        self.folder_owners.pop(fsid, None)
        shutil.rmtree(folder, ignore_errors=True)

    def manifest_path(self, fsid: str) -> str:
        return os.path.join(self._folder_dir(fsid), "manifest")

    def patch_path(self, fsid: str) -> str:
        return os.path.join(self._folder_dir(fsid), "patch")

    # Analytics.

    def append_report(self, report: dict) -> None:
        line = (json.dumps(report, ensure_ascii=True) + "\n").encode()
        fd = os.open(os.path.join(self.root, "analytics.jsonl"),
                     os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        try:
            os.write(fd, line)
            os.fsync(fd)
        finally:
            os.close(fd)

    def reports(self) -> list:
        try:
            with open(os.path.join(self.root, "analytics.jsonl"), encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []


def read_file(path: str) -> bytes | None:
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None
