"""The commands of the line protocol, server side.

Roles: "api" is the API host's listener, "sync" the sync host's. Commands that need no session
(the account bootstrap) are GET-USER-UUID, CHALLENGE-REQUEST, CHALLENGE-RESPONSE(-SOCIAL),
USE-SESSION, CREATE-USER, TIME and CLIENT-META; everything else needs a live bound session
("UNAUTHORIZED" otherwise), commands naming a user uuid need it to be the session's user, and
folder commands need the session's user to own the fsid.

Error codes of this service: "ERROR" alone for an unknown command (or one the listener does not
serve) and for refusals of the login family; "ERROR:2" a malformed field; "ERROR:3" a "PUT:"
payload whose SHA-256 is not the block id; "ERROR:9999" a storage failure; "CREATE-USER:"
answers the codes the client maps (10, 1000, 1001, 2, 9999).
"""

import asyncio
import hashlib
import hmac
import logging
import secrets
import time
from dataclasses import dataclass

from . import accountcrypto, ids
from .blob import Blob
from .pushchannel import Push
from .storage import Account, StorageError

log = logging.getLogger("nimbora.commands")

API = frozenset({"api"})
SYNC = frozenset({"sync"})
BOTH = frozenset({"api", "sync"})


class FrameError(Exception):
    """The request cannot be framed; the connection is closed."""


@dataclass
class Reply:
    line: bytes | None            # None: the command has no reply
    blob: Blob | None = None      # sent after the line ("DATA:n")
    tail: bytes = b""             # bytes sent after the line (the "SESSION-ID" bytes)
    parts: list | None = None     # multi-part DATA: [(name, blob)]
    subscribe: tuple | None = None  # (user, client id): the connection becomes push-only


def data_reply(blob: Blob | None) -> Reply:
    if blob is None:
        return Reply(b"NO-DATA")
    return Reply(b"DATA:" + str(blob.size).encode(), blob=blob)


def _length(value: bytes) -> int:
    n = ids.parse_decimal(value)
    if n is None:
        raise FrameError("payload length is not a number")
    return n


def _length_field(count: int, index: int):
    def length(fields):
        if len(fields) != count:
            raise FrameError(f"{fields[0]!r} needs {count} fields")
        return _length(fields[index])
    return length


def _create_user_length(fields):
    if len(fields) != 12:
        raise FrameError("CREATE-USER needs 11 fields")
    return _length(fields[10]) + _length(fields[11])


def _client_meta_length(fields):
    if len(fields) == 2:
        return None
    if len(fields) == 3:
        return _length(fields[2])
    raise FrameError("CLIENT-META takes a text and an optional length")


@dataclass(frozen=True)
class CommandRule:
    handler: str
    roles: frozenset
    auth: bool
    arity: object = ()       # accepted field counts, word included; () for payload commands
    payload: object = None   # fields -> payload length (None: no payload)
    # Runs on the connection's own loop: it reads or writes block files alone (DataStore).
    # Every other command runs on the main loop.
    on_connection_loop: bool = False
    # The handler checks the payload's SHA-256: it is taken as the bytes arrive.
    hashed: bool = False


COMMANDS = {
    "PRE": CommandRule("pre", API, True, (2, 3), on_connection_loop=True),
    "HAS": CommandRule("has", API, True, range(2, 1 << 20), on_connection_loop=True),
    "GET": CommandRule("get", API, True, (2,), on_connection_loop=True),
    "PUT": CommandRule("put", API, True, payload=_length_field(4, 2), on_connection_loop=True,
                       hashed=True),
    "TIME": CommandRule("time", BOTH, False, (1,)),
    "FS-CREATE-HASH": CommandRule("fs_create_hash", API, True, (2,)),
    "FS-DELETE": CommandRule("fs_delete", API, True, (2,)),
    "FS-GET-MANIFEST": CommandRule("fs_get_manifest", API, True, (2,)),
    "FS-GET-HEAD": CommandRule("fs_get_head", API, True, (2,)),
    "FS-PUT-MANIFEST": CommandRule("fs_put_manifest", API, True, payload=_length_field(4, 3)),
    "FS-PUT-PATCH": CommandRule("fs_put_patch", API, True, payload=_length_field(3, 2)),
    "CONFIG-GET": CommandRule("config_get", API, True, (2,)),
    "CONFIG-PUT": CommandRule("config_put", API, True, payload=_length_field(3, 2)),
    "VERSION-GET": CommandRule("version_get", API, True, (2,)),
    "VERSION-PUT": CommandRule("version_put", API, True, payload=_length_field(3, 2)),
    "USER-SUB": CommandRule("user_sub", SYNC, True, (3,)),
    "USER-BROADCAST": CommandRule("user_broadcast", SYNC, True, payload=_length_field(4, 3)),
    "CLIENT-META": CommandRule("client_meta", BOTH, False, payload=_client_meta_length),
    "GET-USER-UUID": CommandRule("get_user_uuid", API, False, payload=_length_field(2, 1)),
    "ENC-KEY-GET": CommandRule("enc_key_get", API, True, (2,)),
    "CHALLENGE-REQUEST": CommandRule("challenge_request", BOTH, False, (2,)),
    "CHALLENGE-RESPONSE": CommandRule("challenge_response", BOTH, False, (3,)),
    "CHALLENGE-RESPONSE-SOCIAL": CommandRule("challenge_response", BOTH, False, (4,)),
    "USE-SESSION": CommandRule("use_session", BOTH, False, (2,)),
    "CREATE-USER": CommandRule("create_user", API, False, payload=_create_user_length),
    # DUMP never gets a reply, not even a refusal: it checks its session itself.
    "DUMP": CommandRule("dump", BOTH, False, (1,)),
}

OK = Reply(b"OK")
UNAUTHORIZED = Reply(b"UNAUTHORIZED")
MALFORMED = Reply(b"ERROR:2")
REFUSED = Reply(b"ERROR")

_NAME_LIMIT = 256


def _text(value: bytes) -> str | None:
    try:
        return value.decode("utf-8")
    except UnicodeDecodeError:
        return None


def _name(value: bytes) -> str | None:
    text = _text(value)
    if text is None or len(value) > _NAME_LIMIT or any(ord(c) < 0x20 or c == "\x7f" for c in text):
        return None
    return text


class Commands:
    def __init__(self, service):
        self.service = service
        self.store = service.store

    async def run(self, conn, frame, rule: CommandRule) -> Reply:
        """The reply of the command of frame, whose rule the caller has checked."""
        try:
            return await getattr(self, rule.handler)(conn, frame)
        except StorageError as e:  # the handlers check ids first; this is the second guard
            log.warning("command %s refused by the store: %s", frame.word, e)
            return Reply(b"ERROR:2")
        except OSError as e:
            log.error("command %s failed: %s", frame.word, e)
            return Reply(b"ERROR:9999")

    # Blocks: global to the service.

    async def pre(self, conn, frame):
        ids_text = frame.fields[1].split(b",")
        if not all(ids.is_hex64(i) for i in ids_text):
            return MALFORMED
        return OK

    async def has(self, conn, frame):
        block_ids = frame.fields[1:]
        if not all(ids.is_hex64(i) for i in block_ids):
            return MALFORMED
        return Reply(b"".join(b"1" if self.store.has_block(i.decode()) else b"0" for i in block_ids))

    async def get(self, conn, frame):
        block_id = frame.fields[1]
        if not ids.is_hex64(block_id):
            return MALFORMED
        return data_reply(Blob.open_file(self.store.block_path(block_id.decode())))

    async def put(self, conn, frame):
        block_id, plain = frame.fields[1], frame.fields[3]
        if not ids.is_hex64(block_id) or ids.parse_decimal(plain) is None:
            return MALFORMED
        block_id = block_id.decode()
        if frame.payload.digest() != block_id:
            return Reply(b"ERROR:3")
        await self.store.put_block(block_id, frame.payload)
        return OK

    # Clock and client meta.

    async def time(self, conn, frame):
        return Reply(str(int(time.time() * 1000) + self.service.clock_skew_ms).encode())

    async def client_meta(self, conn, frame):
        conn.client_meta = frame.fields[1].decode("utf-8", errors="replace")
        return OK

    async def dump(self, conn, frame):
        if conn.user() is None:
            return Reply(None)
        state = self.service.describe_state()
        log.warning("DUMP from connection %d: %d accounts, %d folders, %d sessions, %d subscribers",
                 conn.transcript.conn_id, len(state["accounts"]), len(state["folders"]),
                 len(state["sessions"]), len(state["subscribers"]))
        return Reply(None)

    # Login.

    async def get_user_uuid(self, conn, frame):
        email = _text(frame.payload.read_all())
        account = self.store.account_by_email(email) if email is not None else None
        return Reply(b"USER-UUID:" + account.uuid.encode()) if account else REFUSED

    async def challenge_request(self, conn, frame):
        user = frame.fields[1]
        if not ids.is_uuid(user) or user.decode() not in self.store.accounts:
            conn.challenge = None
            return REFUSED
        # Fully random: bcrypt reads 72 bytes, so only the nonce's first 8 characters follow the
        # 64-digit secret into the hash.
        nonce = secrets.token_hex(16)
        conn.challenge = (user.decode(), nonce)
        return Reply(b"CHALLENGE:" + nonce.encode())

    async def challenge_response(self, conn, frame):
        challenge, conn.challenge = conn.challenge, None  # a nonce answers once
        user, response = frame.fields[1], frame.fields[2]
        if challenge is None or not ids.is_uuid(user) or user.decode() != challenge[0]:
            return REFUSED
        account = self.store.accounts.get(challenge[0])
        if account is None or not account.verifier1:
            return REFUSED
        if len(frame.fields) == 4:  # social: the network must be the account's
            network = frame.fields[3].decode("utf-8", errors="replace")
            if not account.social_network or network != account.social_network:
                return REFUSED
        expected = await asyncio.get_running_loop().run_in_executor(
            None, accountcrypto.challenge_response, account.verifier1, challenge[1],
            self.service.settings.bcrypt_setting)
        if expected is None or not hmac.compare_digest(expected.encode(), response):
            return REFUSED
        session = self.service.sessions.create(account.uuid)
        conn.bind(session)
        # The client reads and drops the k bytes that follow the line; they carry the user uuid.
        tail = account.uuid.encode()
        return Reply(b"SESSION-ID:" + session.sid.encode() + b":" + str(len(tail)).encode(),
                     tail=tail)

    async def use_session(self, conn, frame):
        session = self.service.sessions.get(frame.fields[1].decode("utf-8", errors="replace"))
        if session is None:
            return UNAUTHORIZED
        conn.bind(session)
        return OK

    async def enc_key_get(self, conn, frame):
        if frame.fields[1].decode("utf-8", errors="replace") != conn.user():
            return UNAUTHORIZED
        account = self.store.accounts.get(conn.user())
        if account is None or not account.wrapped_key1:
            return REFUSED
        return Reply(b"ENC-KEY:" + account.wrapped_key1.encode())

    # Accounts.

    async def create_user(self, conn, frame):
        f = frame.fields
        body = frame.payload.read_all()
        email_length = int(f[10])
        digest = hashlib.sha256(frame.line + b"\n" + body).hexdigest()
        first, last = _name(f[2]), _name(f[3])
        q1, q2 = ids.parse_signed(f[6]), ids.parse_signed(f[7])
        if (not ids.is_uuid(f[1]) or first is None or last is None or not ids.is_hex64(f[4]) or
                not ids.is_hex64(f[5]) or q1 is None or q2 is None or not ids.is_hex96(f[8]) or
                not ids.is_hex96(f[9])):
            return Reply(b"ERROR:2")
        email = _text(body[:email_length])
        if email is None or not ids.is_email(email):
            return Reply(b"ERROR:1000")
        user = f[1].decode()
        existing = self.store.accounts.get(user)
        if existing is not None and existing.request_digest == digest:
            return OK  # the client resends once after a dropped connection
        if self.store.account_by_email(email) is not None:
            return Reply(b"ERROR:10")
        if existing is not None:
            return Reply(b"ERROR:1001")
        account = Account(uuid=user, email=email, first_name=first, last_name=last,
                          verifier1=f[4].decode(), verifier2=f[5].decode(), question1=q1,
                          question2=q2, wrapped_key1=f[8].decode(), wrapped_key2=f[9].decode(),
                          request_digest=digest)
        try:
            self.store.save_account(account)
            if len(body) > email_length:
                Blob(data=body[email_length:]).store(self.store.config_path(user))
        except OSError as e:
            log.error("CREATE-USER could not store the account: %s", e)
            return Reply(b"ERROR:9999")
        return OK

    # Configuration.

    def _own_uuid(self, conn, value: bytes) -> bool:
        return value.decode("utf-8", errors="replace") == conn.user()

    async def config_get(self, conn, frame):
        if not self._own_uuid(conn, frame.fields[1]):
            return UNAUTHORIZED
        return data_reply(Blob.open_file(self.store.config_path(conn.user())))

    async def config_put(self, conn, frame):
        if not self._own_uuid(conn, frame.fields[1]):
            return UNAUTHORIZED
        await self.store.store_blob(frame.payload, self.store.config_path(conn.user()))
        return OK

    async def version_get(self, conn, frame):
        key = frame.fields[1]
        if not key or len(key) > _NAME_LIMIT:
            return MALFORMED
        return data_reply(Blob.open_file(self.store.version_path(conn.user(), key.decode(
            "utf-8", errors="surrogateescape"))))

    async def version_put(self, conn, frame):
        key = frame.fields[1]
        if not key or len(key) > _NAME_LIMIT:
            return MALFORMED
        await self.store.store_blob(frame.payload, self.store.version_path(
            conn.user(), key.decode("utf-8", errors="surrogateescape")))
        return OK

    # Folders: a folder belongs to the session user that registered it (or first uploaded it).

    def _folder(self, conn, fsid: bytes, claim: bool) -> tuple[str | None, Reply | None]:
        """(fsid, None) when the session user owns the folder (claiming an unknown one when
        claim is set); (None, reply) otherwise. An unknown, unclaimed fsid gives (fsid, None)
        only with claim; without it (None, None)."""
        if not ids.is_hex64(fsid):
            return None, MALFORMED
        fsid = fsid.decode()
        owner = self.store.folder_owners.get(fsid)
        if owner is None:
            if not claim:
                return None, None
            self.store.register_folder(fsid, conn.user())
            return fsid, None
        if owner != conn.user():
            return None, UNAUTHORIZED
        return fsid, None

    async def fs_create_hash(self, conn, frame):
        _, refusal = self._folder(conn, frame.fields[1], claim=True)
        return refusal or OK

    async def fs_delete(self, conn, frame):
        fsid, refusal = self._folder(conn, frame.fields[1], claim=False)
        if refusal:
            return refusal
        if fsid is not None:
            self.store.delete_folder(fsid)
        return OK

    def _manifest(self, conn, fsid_field: bytes) -> tuple[Blob | None, Reply | None]:
        """The stored manifest of a folder the session user owns (None when there is none),
        or the refusal."""
        fsid, refusal = self._folder(conn, fsid_field, claim=False)
        if refusal or fsid is None:
            return None, refusal
        return Blob.open_file(self.store.manifest_path(fsid)), None

    async def fs_get_manifest(self, conn, frame):
        blob, refusal = self._manifest(conn, frame.fields[1])
        if refusal:
            return refusal
        if blob is None:
            return Reply(b"DATA:0")
        return Reply(b"DATA:1", parts=[(b"manifest", blob)])

    async def fs_get_head(self, conn, frame):
        blob, refusal = self._manifest(conn, frame.fields[1])
        if refusal:
            return refusal
        if blob is None:
            return Reply(b"NO-DATA")
        return Reply(b"DATA:" + blob.digest().encode())  # a text: no bytes follow the line

    async def fs_put_manifest(self, conn, frame):
        client_id = frame.fields[2]
        if not ids.is_client_id(client_id):
            return MALFORMED
        fsid, refusal = self._folder(conn, frame.fields[1], claim=True)
        if refusal:
            return refusal
        await self.store.store_blob(frame.payload, self.store.manifest_path(fsid))
        line = b"FS-UPDATED:" + fsid.encode() + b":" + str(frame.payload.size).encode()
        self.service.push.relay(conn.user(), client_id.decode(), Push(line, frame.payload))
        return OK

    async def fs_put_patch(self, conn, frame):
        fsid, refusal = self._folder(conn, frame.fields[1], claim=True)
        if refusal:
            return refusal
        await self.store.store_blob(frame.payload, self.store.patch_path(fsid))
        return OK

    # Push channel.

    async def user_sub(self, conn, frame):
        if not self._own_uuid(conn, frame.fields[1]):
            return UNAUTHORIZED
        if not ids.is_client_id(frame.fields[2]):
            return MALFORMED
        return Reply(b"OK", subscribe=(conn.user(), frame.fields[2].decode()))

    async def user_broadcast(self, conn, frame):
        if not self._own_uuid(conn, frame.fields[1]):
            return UNAUTHORIZED
        client_id = frame.fields[2]
        if not ids.is_client_id(client_id):
            return MALFORMED
        user = conn.user()
        line = b"USER-UPDATED:" + user.encode() + b":" + str(frame.payload.size).encode()
        self.service.push.relay(user, client_id.decode(), Push(line, frame.payload))
        return OK
