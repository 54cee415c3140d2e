"""Admin endpoint for tests: plain HTTP on 127.0.0.1 only, POST "/admin" with a JSON object
{"cmd": NAME, ...arguments} and the header "Authorization: Bearer TOKEN" (the token is printed
at start and kept in the data folder's service.json, readable by its owner only).

Commands and their arguments are listed in README.md; each answers {"ok": true, ...} or
{"ok": false, "error": TEXT}.
"""

import asyncio
import base64
import hmac
import json
import logging
import os
import uuid as uuidlib

from . import accountcrypto, bootstrap, ids, socialsite, webfiles
from .blob import Blob
from .hooks import Hook, HttpRoute, InitBehaviour, TrackBehaviour
from .httpserver import HttpError, read_request, response, send
from .storage import Account

log = logging.getLogger("nimbora.admin")

MAX_ADMIN_BODY = 64 << 20


class AdminError(Exception):
    pass


def _bytes_arg(args: dict, required: bool = True) -> bytes:
    if "b64" in args:
        try:
            return base64.b64decode(args["b64"], validate=True)
        except (ValueError, TypeError):
            raise AdminError("b64 is not base64")
    if "text" in args:
        return str(args["text"]).encode("utf-8")
    if required:
        raise AdminError("give the bytes as \"text\" or \"b64\"")
    return b""


def _int_arg(args: dict, name: str, default: int | None = None) -> int:
    value = args.get(name, default)
    if not isinstance(value, int) or isinstance(value, bool):
        raise AdminError(f"{name} must be an integer")
    return value


def _number_arg(args: dict, name: str, default: float | None = None) -> float:
    value = args.get(name, default)
    if not isinstance(value, (int, float)) or isinstance(value, bool) or value < 0:
        raise AdminError(f"{name} must be a non-negative number")
    return float(value)


class Admin:
    def __init__(self, service):
        self.service = service

    async def serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            try:
                request = await read_request(reader, writer, MAX_ADMIN_BODY)
                status, body = await self._handle(request)
            except HttpError as e:
                status, body = e.status, {"ok": False, "error": str(e)}
            await send(writer, response(status, json.dumps(body).encode(), "application/json"))
        except (ConnectionError, OSError, asyncio.IncompleteReadError):
            writer.close()

    async def _handle(self, request):
        if request.path != "/admin" or request.method != "POST":
            raise HttpError(404)
        token = request.headers.get("authorization", "")
        expected = "Bearer " + self.service.admin_token
        if not hmac.compare_digest(token.encode(), expected.encode()):
            raise HttpError(401, "admin token missing or wrong")
        try:
            args = json.loads(request.body or b"{}")
        except ValueError:
            raise HttpError(400, "body is not JSON")
        if not isinstance(args, dict) or not isinstance(args.get("cmd"), str):
            raise HttpError(400, "body must be a JSON object with \"cmd\"")
        handler = getattr(self, "cmd_" + args["cmd"].replace("-", "_"), None)
        if handler is None:
            return 400, {"ok": False, "error": f"unknown admin command {args['cmd']}"}
        try:
            result = await handler(args)
        except (AdminError, ValueError, TypeError) as e:
            return 400, {"ok": False, "error": str(e)}
        return 200, {"ok": True, **(result or {})}

    # Service.

    async def cmd_ping(self, args):
        return {}

    async def cmd_info(self, args):
        return self.service.info

    async def cmd_state(self, args):
        return self.service.describe_state()

    async def cmd_shutdown(self, args):
        asyncio.get_running_loop().call_soon(self.service.request_stop)
        return {}

    # Accounts and blocks.

    async def cmd_seed_account(self, args):
        """Makes an account as the client's registration would: from "password" (or the
        client's "password_hash" text) derive V1, the verifier and the data key wrapped under V1.
        With "social_id" (and "social_network") the identifier at the network takes the
        password's place, and the account goes on that network's social-login allow-list."""
        store = self.service.store
        settings = self.service.settings
        email = args.get("email")
        if not isinstance(email, str) or not ids.is_email(email):
            raise AdminError("email missing or malformed")
        if store.account_by_email(email) is not None:
            raise AdminError("an account with this e-mail exists")
        user = args.get("uuid") or str(uuidlib.uuid4())
        if not ids.is_uuid(user) or user in store.accounts:
            raise AdminError("uuid malformed or taken")
        data_key = bytes.fromhex(args["data_key"]) if "data_key" in args else os.urandom(32)
        if len(data_key) != 32:
            raise AdminError("data_key must be 64 hex digits")
        network = args.get("social_network", "")
        if not isinstance(network, str):
            raise AdminError("social_network must be a text")
        secrets_given = [name for name in ("password", "password_hash", "social_id") if name in args]
        if len(secrets_given) != 1:
            raise AdminError("give one of \"password\", \"password_hash\" or \"social_id\"")
        if "social_id" in args:
            # A social account: the client hashes the identifier as it would a password.
            if network not in socialsite.NETWORKS:
                raise AdminError("social_id needs social_network facebook or twitter")
            if not socialsite.is_identifier(args["social_id"]):
                raise AdminError(f"social_id must be 1 to {socialsite.MAX_IDENTIFIER} printable "
                                 "characters")
            phrase = args["social_id"]
        elif "password_hash" in args:
            phrase = None
            v1 = str(args["password_hash"])
        elif isinstance(args.get("password"), str):
            phrase = args["password"]
        else:
            raise AdminError("password must be a text")
        if phrase is not None:
            v1 = await asyncio.get_running_loop().run_in_executor(
                None, accountcrypto.password_hash, phrase, user, settings.bcrypt_setting)
            if v1 is None:
                raise AdminError("bcrypt refused the password")
        account = Account(uuid=user, email=email, first_name=str(args.get("first_name", "")),
                          last_name=str(args.get("last_name", "")),
                          verifier1=accountcrypto.double_sha256_hex(v1),
                          wrapped_key1=accountcrypto.wrap_key_raw(v1, data_key,
                                                                  settings.block_salt).hex(),
                          social_network=network)
        store.save_account(account)
        if "social_id" in args:
            self.service.socials.allow(network, email, args["social_id"])
        if "config_b64" in args:
            Blob(data=_bytes_arg({"b64": args["config_b64"]})).store(store.config_path(user))
        return {"uuid": user, "data_key": data_key.hex(), "password_hash": v1,
                "verifier1": account.verifier1}

    async def cmd_put_block(self, args):
        blob = Blob(data=_bytes_arg(args))
        await self.service.store.put_block(blob.digest(), blob)
        return {"id": blob.digest()}

    @staticmethod
    def _stored(path: str) -> dict:
        blob = Blob.open_file(path)
        return {"found": blob is not None,
                "b64": base64.b64encode(blob.read_all()).decode() if blob else ""}

    async def cmd_get_block(self, args):
        block_id = args.get("id", "")
        if not ids.is_hex64(block_id):
            raise AdminError("id must be 64 lowercase hex digits")
        return self._stored(self.service.store.block_path(block_id))

    async def cmd_has_block(self, args):
        block_id = args.get("id", "")
        if not ids.is_hex64(block_id):
            raise AdminError("id must be 64 lowercase hex digits")
        blob = Blob.open_file(self.service.store.block_path(block_id))
        if blob is None:
            return {"found": False, "size": 0}
        blob.close()
        return {"found": True, "size": blob.size}

    async def cmd_get_config(self, args):
        user = args.get("user", "")
        if not ids.is_uuid(user):
            raise AdminError("user must be a user uuid")
        return self._stored(self.service.store.config_path(user))

    async def cmd_get_manifest(self, args):
        fsid = args.get("fsid", "")
        if not ids.is_hex64(fsid):
            raise AdminError("fsid must be 64 lowercase hex digits")
        return {**self._stored(self.service.store.manifest_path(fsid)),
                "owner": self.service.store.folder_owners.get(fsid, "")}

    async def cmd_reports(self, args):
        return {"reports": self.service.store.reports()}

    # Clock, keep-alives and hooks.

    async def cmd_set_clock_skew(self, args):
        self.service.clock_skew_ms = _int_arg(args, "ms")
        return {}

    async def cmd_set_alive_interval(self, args):
        seconds = _number_arg(args, "seconds")
        if seconds <= 0:
            raise AdminError("seconds must be above 0")
        self.service.alive_interval = seconds
        await self.service.alive_interval_changed()
        return {}

    async def cmd_hook(self, args):
        kind = args.get("kind")
        if kind not in ("reply", "fail", "delay", "truncate"):
            raise AdminError("kind must be reply, fail, delay or truncate")
        hook = Hook(kind=kind, word=str(args.get("word", "*")), role=str(args.get("role", "")),
                    remaining=_int_arg(args, "count", 1))
        if hook.role not in ("", "api", "sync"):
            raise AdminError("role must be api or sync")
        if kind == "reply":
            hook.data = _bytes_arg(args)
            hook.close_after = bool(args.get("close_after", False))
        elif kind == "fail":
            hook.mode = str(args.get("mode", "close"))
            if hook.mode not in ("close", "abort", "error"):
                raise AdminError("mode must be close, abort or error")
        elif kind == "delay":
            hook.seconds = _number_arg(args, "seconds")
        else:
            hook.keep = _int_arg(args, "keep", -1)
        self.service.hooks.add(hook)
        await self.service.hooks_changed()
        return {"hooks": self.service.hooks.describe()}

    async def cmd_clear_hooks(self, args):
        self.service.hooks.clear()
        await self.service.hooks_changed()
        return {}

    async def cmd_set_init(self, args):
        mode = args.get("mode", "ok")
        if mode not in ("ok", "fail", "slow", "malformed"):
            raise AdminError("mode must be ok, fail, slow or malformed")
        self.service.hooks.init = InitBehaviour(mode=mode, delay=_number_arg(args, "delay", 0),
                                                remaining=_int_arg(args, "count", -1))
        return {}

    async def cmd_set_track(self, args):
        mode = args.get("mode", "ok")
        if mode not in ("ok", "slow"):
            raise AdminError("mode must be ok or slow")
        self.service.hooks.track = TrackBehaviour(mode=mode, delay=_number_arg(args, "delay", 0),
                                                  remaining=_int_arg(args, "count", -1))
        return {}

    # Files on the HTTPS listener.

    @staticmethod
    def _web_path(args) -> list[str]:
        path = args.get("path")
        segments = webfiles.path_segments(path)
        if segments is None:
            raise AdminError("path must be \"/\" and segments of letters, digits, \".\", \"-\" "
                             "and \"_\", none of them \".\" or \"..\"")
        if bootstrap.takes_path(path):
            raise AdminError(f"{path} is answered by another page")
        return segments

    async def cmd_put_file(self, args):
        """Stores the bytes as the file a GET of "path" answers."""
        segments = self._web_path(args)
        data = _bytes_arg(args)
        try:
            await asyncio.to_thread(self.service.webfiles.write, segments, data)
        except OSError as e:
            raise AdminError(f"cannot store {args['path']}: {e}")
        return {"size": len(data)}

    async def cmd_http_route(self, args):
        """Bends the answers to the next "count" GETs of "path" (-1: until clear-hooks): "status",
        a "Location" header, and a body cut after "cut_after" bytes (-1: whole)."""
        self._web_path(args)
        status = _int_arg(args, "status", 200)
        if not 200 <= status <= 599:
            raise AdminError("status must be 200 to 599")
        location = args.get("location", "")
        if not isinstance(location, str) or not all(" " <= c <= "~" for c in location):
            raise AdminError("location must be printable ASCII")
        cut_after = _int_arg(args, "cut_after", -1)
        count = _int_arg(args, "count", 1)
        if cut_after < -1:
            raise AdminError("cut_after must be -1 or at least 0")
        if count == 0 or count < -1:
            raise AdminError("count must be -1 or at least 1")
        self.service.hooks.add_http_route(HttpRoute(path=args["path"], status=status,
                                                    location=location, cut_after=cut_after,
                                                    remaining=count))
        return {"routes": [route.describe() for route in self.service.hooks.http_routes]}

    async def cmd_http_log(self, args):
        """The requests the HTTPS listener read after request "since" (0: all): "method",
        "path" (without the query), "host" (the Host header) and "id"."""
        http_log = self.service.http_log
        return {"requests": http_log.since(_int_arg(args, "since", 0)),
                "last_id": http_log.last_id()}

    # Sessions, connections and pushes.

    def _session_args(self, args):
        user = args.get("user")
        sid = args.get("session_id")
        if user is None and sid is None:
            raise AdminError("give \"user\" or \"session_id\"")
        return user, sid

    async def cmd_drop_session(self, args):
        """Drops sessions: a later command on a connection bound to one closes it, and
        "USE-SESSION:" with it answers "UNAUTHORIZED". With "close_connections" their
        connections are closed at once."""
        user, sid = self._session_args(args)
        connections = self.service.bound_connections(user, sid)
        dropped = self.service.sessions.drop(sid=sid, user=user)
        await self.service.sessions_dropped(dropped)
        if args.get("close_connections"):
            for conn in connections:
                conn.close_soon()
        return {"dropped": len(dropped),
                "closed": len(connections) if args.get("close_connections") else 0}

    async def cmd_close_connections(self, args):
        """Closes the connections bound to the sessions (push connections included); the
        sessions stay valid."""
        user, sid = self._session_args(args)
        role = str(args.get("role", ""))
        connections = [c for c in self.service.bound_connections(user, sid)
                       if not role or c.role == role]
        for conn in connections:
            conn.close_soon()
        return {"closed": len(connections)}

    async def cmd_push(self, args):
        """Writes raw bytes (whole push lines, with their payloads) to the subscribers of
        "user", or to every subscriber."""
        delivered = self.service.push.inject(args.get("user"), _bytes_arg(args))
        return {"delivered": delivered}

    async def cmd_transcripts(self, args):
        connections = await self.service.transcripts(_int_arg(args, "since", 0),
                                                     str(args.get("role", "")))
        return {"connections": connections, "last_id": self.service.book.last_id()}

    async def cmd_clear_transcripts(self, args):
        await self.service.clear_transcripts()
        return {}
