"""Test hooks that change how the service answers: raw replies, failures, delays,
truncated DATA payloads, the behaviour of "/init" and "/track" and routes that bend the answers
of the HTTPS listener's files.

Every line-protocol hook matches a command word (the line's first field, exactly; "*" matches
every command) and optionally a role ("api" or "sync"), and applies to the next N matching
commands. Connections take hooks on their own threads; the admin adds them on the main one.
"""

import threading
from dataclasses import dataclass, field


@dataclass
class Hook:
    kind: str             # "reply", "fail", "delay" or "truncate"
    word: str = "*"
    role: str = ""        # "" for both listeners
    remaining: int = 1
    data: bytes = b""     # reply: the raw bytes sent in place of the answer
    close_after: bool = False  # reply: close the connection after sending the bytes
    mode: str = "close"   # fail: "close" (drop the connection, no reply), "abort" (the same
                          # without the TLS goodbye) or "error" ("ERROR")
    seconds: float = 0.0  # delay
    keep: int = -1        # truncate: payload bytes sent before closing; -1: all but the last

    def matches(self, word: str, role: str) -> bool:
        return (self.remaining > 0 and (self.word == "*" or self.word == word) and
                (not self.role or self.role == role))

    def describe(self) -> dict:
        out = {"kind": self.kind, "word": self.word, "role": self.role, "remaining": self.remaining}
        if self.kind == "reply":
            out.update(bytes=len(self.data), close_after=self.close_after)
        elif self.kind == "fail":
            out["mode"] = self.mode
        elif self.kind == "delay":
            out["seconds"] = self.seconds
        elif self.kind == "truncate":
            out["keep"] = self.keep
        return out


@dataclass
class InitBehaviour:
    mode: str = "ok"       # "ok", "fail" (HTTP 500), "slow" (delay, then ok), "malformed"
    delay: float = 0.0
    remaining: int = -1    # how many requests it applies to; -1: until changed


@dataclass
class TrackBehaviour:
    mode: str = "ok"       # "ok", "slow" (the report is stored at once, the answer held for delay)
    delay: float = 0.0
    remaining: int = -1    # how many stored reports it applies to; -1: until changed


@dataclass
class HttpRoute:
    """Answers the next `remaining` GETs of `path` (-1: until cleared) with `status`, a Location
    header when `location` is not empty, and the file's bytes (or the status's reason when there
    is no file) as the body, of which only `cut_after` bytes are sent (-1: all) before the
    connection closes."""
    path: str
    status: int = 200
    location: str = ""
    cut_after: int = -1
    remaining: int = 1

    def describe(self) -> dict:
        return {"path": self.path, "status": self.status, "location": self.location,
                "cut_after": self.cut_after, "remaining": self.remaining}


def _take_behaviour(current, default):
    """The behaviour for one request: `current` while it applies, counting one use, else
    `default`."""
    if current.mode == "ok" or current.remaining == 0:
        return default
    if current.remaining > 0:
        current.remaining -= 1
    return current


@dataclass
class Hooks:
    line_hooks: list = field(default_factory=list)  # guarded by _lock
    init: InitBehaviour = field(default_factory=InitBehaviour)  # the main loop's alone
    track: TrackBehaviour = field(default_factory=TrackBehaviour)  # the main loop's alone
    http_routes: list = field(default_factory=list)  # the main loop's alone
    _lock: threading.Lock = field(default_factory=threading.Lock, repr=False, compare=False)

    def add(self, hook: Hook) -> None:
        with self._lock:
            self.line_hooks.append(hook)

    def pending(self) -> bool:
        """Whether any line hook waits for a command."""
        with self._lock:
            return bool(self.line_hooks)

    def take(self, kind: str, word: str, role: str) -> Hook | None:
        """The first pending hook of a kind that matches; counts one use of it."""
        with self._lock:
            for hook in self.line_hooks:
                if hook.kind == kind and hook.matches(word, role):
                    hook.remaining -= 1
                    if hook.remaining <= 0:
                        self.line_hooks.remove(hook)
                    return hook
        return None

    def take_init(self) -> InitBehaviour:
        return _take_behaviour(self.init, InitBehaviour())

    def take_track(self) -> TrackBehaviour:
        return _take_behaviour(self.track, TrackBehaviour())

    def add_http_route(self, route: HttpRoute) -> None:
        self.http_routes.append(route)

    def take_http_route(self, path: str) -> HttpRoute | None:
        """The first route of path that still applies; counts one use of it."""
        for route in self.http_routes:
            if route.path == path:
                if route.remaining > 0:
                    route.remaining -= 1
                    if route.remaining == 0:
                        self.http_routes.remove(route)
                return route
        return None

    def clear(self) -> None:
        with self._lock:
            self.line_hooks.clear()
        self.init = InitBehaviour()
        self.track = TrackBehaviour()
        self.http_routes.clear()

    def describe(self) -> dict:
        with self._lock:
            line = [h.describe() for h in self.line_hooks]
        return {"line": line,
                "init": {"mode": self.init.mode, "delay": self.init.delay,
                         "remaining": self.init.remaining},
                "track": {"mode": self.track.mode, "delay": self.track.delay,
                          "remaining": self.track.remaining},
                "http": [route.describe() for route in self.http_routes]}
