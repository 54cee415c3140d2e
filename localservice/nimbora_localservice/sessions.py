"""The session table that the API and sync listeners share (kept in memory only). Connections
read it on their own threads; every method holds the table's lock."""

import secrets
import threading
import time
from dataclasses import dataclass


@dataclass
class Session:
    sid: str
    user: str
    expires: float  # time.monotonic() deadline


class SessionTable:
    def __init__(self, lifetime_seconds: float):
        self.lifetime = lifetime_seconds
        self._lock = threading.Lock()
        self._sessions: dict[str, Session] = {}  # guarded by _lock

    def create(self, user: str) -> Session:
        # 48 hex digits: never contains ":" and can never be the client's "MUST-AUTH" marker.
        session = Session(secrets.token_hex(24), user, time.monotonic() + self.lifetime)
        with self._lock:
            self._sessions[session.sid] = session
        return session

    def get(self, sid: str) -> Session | None:
        with self._lock:
            session = self._sessions.get(sid)
            if session is not None and session.expires <= time.monotonic():
                del self._sessions[sid]
                return None
            return session

    def drop(self, sid: str | None = None, user: str | None = None) -> list[str]:
        """Drops one session by id, or every session of a user; returns the ids dropped."""
        with self._lock:
            dropped = [s.sid for s in self._sessions.values()
                       if (sid is not None and s.sid == sid) or (user is not None and s.user == user)]
            for dropped_sid in dropped:
                del self._sessions[dropped_sid]
        return dropped

    def describe(self) -> list[dict]:
        now = time.monotonic()
        with self._lock:
            sessions = list(self._sessions.values())
        # The id is a credential: only a short prefix leaves the service.
        return [{"user": s.user, "id_prefix": s.sid[:6], "expires_in": round(s.expires - now, 1)}
                for s in sessions if s.expires > now]
