"""Start-up settings of the service and their command-line options."""

import argparse
import os
from dataclasses import dataclass, field

from .accountcrypto import DEFAULT_BCRYPT_SETTING, DEFAULT_BLOCK_SALT_HEX

# The client's largest manifest (511 MiB) plus 1 MiB of room for encryption.
DEFAULT_MAX_PAYLOAD = 535822336 + (1 << 20)
# The client reads reply lines into 32768 bytes; requests are held to the same size.
DEFAULT_MAX_LINE = 32768
# Above the 240 s after which the client itself replaces an idle connection, so the service
# never closes one the client still means to use.
DEFAULT_IDLE_TIMEOUT = 300.0
# Event loops that carry the line-protocol connections, besides the main one.
DEFAULT_CONNECTION_LOOPS = 4
# Processes that carry the line-protocol connections at most by default: one per processor the
# service may run on, up to this many.
MAX_DEFAULT_PROCESSES = 4


def default_processes() -> int:
    try:
        processors = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        processors = os.cpu_count() or 1
    return max(1, min(MAX_DEFAULT_PROCESSES, processors))


@dataclass
class Settings:
    data: str
    bind: str = "127.0.0.1"
    api_port: int = 0
    sync_port: int = 0
    https_port: int = 0
    admin_port: int = 0
    api_host_name: str = "localhost"
    sync_host_name: str = "localhost"
    region: str = "local"
    tls_names: list = field(default_factory=list)
    bcrypt_setting: str = DEFAULT_BCRYPT_SETTING
    block_salt: str = DEFAULT_BLOCK_SALT_HEX
    alive_interval: float = 30.0
    clock_skew_ms: int = 0
    session_lifetime: float = 24 * 3600.0
    max_payload: int = DEFAULT_MAX_PAYLOAD
    max_line: int = DEFAULT_MAX_LINE
    idle_timeout: float = DEFAULT_IDLE_TIMEOUT
    connection_loops: int = DEFAULT_CONNECTION_LOOPS
    processes: int = 1
    exit_on_stdin_eof: bool = False
    verbose: bool = False
    seed_blocks: str | None = None


def _bcrypt_setting(text: str) -> str:
    if len(text) != 29 or not text.startswith("$2") or text[3] != "$" or text[6] != "$":
        raise argparse.ArgumentTypeError("a bcrypt setting is \"$2a$NN$\" and 22 salt characters")
    return text


def _salt(text: str) -> str:
    if len(text) != 16 or any(c not in "0123456789abcdef" for c in text):
        raise argparse.ArgumentTypeError("the block salt is 16 lowercase hex digits")
    return text


def _port(text: str) -> int:
    port = int(text)
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError("a port is 0 (any free port) to 65535")
    return port


def parse_args(argv) -> Settings:
    p = argparse.ArgumentParser(
        prog="run-localservice",
        description="Local stand-in for the Nimbora cloud service. Prints one JSON line with "
                    "the ports, the CA path and the admin token once every listener is up.")
    p.add_argument("--data", required=True, help="data folder (made when missing)")
    p.add_argument("--bind", default="127.0.0.1",
                   help="address of the line-protocol and HTTPS listeners (admin is always 127.0.0.1)")
    p.add_argument("--api-port", type=_port, default=0, help="API host listener; 0: any free port")
    p.add_argument("--sync-port", type=_port, default=0, help="sync host listener")
    p.add_argument("--https-port", type=_port, default=0, help="bootstrap host (/init, /track)")
    p.add_argument("--admin-port", type=_port, default=0, help="admin endpoint on 127.0.0.1")
    p.add_argument("--api-host-name", default="localhost", help="the API host named by /init")
    p.add_argument("--sync-host-name", default="localhost", help="the sync host named by /init")
    p.add_argument("--region", default="local", help="the region named by /init")
    p.add_argument("--tls-name", action="append", default=[],
                   help="another name (or IP address) for the server certificate; repeatable")
    p.add_argument("--bcrypt-setting", type=_bcrypt_setting, default=DEFAULT_BCRYPT_SETTING,
                   help="bcrypt setting shared with the client (NIMBORA_BCRYPT_SETTING)")
    p.add_argument("--block-salt", type=_salt, default=DEFAULT_BLOCK_SALT_HEX,
                   help="block salt shared with the client (NIMBORA_BLOCK_SALT_HEX)")
    p.add_argument("--alive-interval", type=float, default=30.0,
                   help="seconds between SERVER-ALIVE lines on an idle push connection")
    p.add_argument("--clock-skew-ms", type=int, default=0, help="added to the TIME reply")
    p.add_argument("--session-lifetime", type=float, default=24 * 3600.0, help="seconds")
    p.add_argument("--max-payload", type=int, default=DEFAULT_MAX_PAYLOAD,
                   help="largest payload of one command in bytes")
    p.add_argument("--max-line", type=int, default=DEFAULT_MAX_LINE,
                   help="largest request line in bytes, newline included")
    p.add_argument("--idle-timeout", type=float, default=DEFAULT_IDLE_TIMEOUT,
                   help="seconds without incoming bytes after which a connection is closed "
                        "(push channels excepted)")
    p.add_argument("--connection-loops", type=int, default=DEFAULT_CONNECTION_LOOPS,
                   help="event loops, each on a thread of its own, that carry the line-protocol "
                        "connections")
    p.add_argument("--processes", type=int, default=None,
                   help="processes that carry the line-protocol connections: 1 keeps them in the "
                        "main process, more starts that many worker processes (default: one per "
                        f"processor, at most {MAX_DEFAULT_PROCESSES}; or $NIMBORA_SERVICE_PROCESSES)")
    p.add_argument("--exit-on-stdin-eof", action="store_true",
                   help="stop when standard input closes (a test fixture's lifeline)")
    p.add_argument("--verbose", action="store_true", help="log every connection to stderr")
    p.add_argument("--seed-blocks", metavar="FILE",
                   help="blocks to hold from the start (the client build's seeds/initial-manifests); "
                        "a block whose id is not its SHA-256 stops the start")
    a = p.parse_args(argv)
    if a.alive_interval <= 0:
        p.error("--alive-interval must be above 0")
    if not a.idle_timeout > 0:
        p.error("--idle-timeout must be above 0")
    if a.max_payload < 0 or a.max_line < 2:
        p.error("--max-payload must be 0 or more and --max-line 2 or more")
    if a.connection_loops < 1:
        p.error("--connection-loops must be 1 or more")
    if a.processes is None:
        text = os.environ.get("NIMBORA_SERVICE_PROCESSES", "")
        if text and not text.isdigit():
            p.error("NIMBORA_SERVICE_PROCESSES must be a number")
        a.processes = int(text) if text else default_processes()
    if a.processes < 1:
        p.error("--processes must be 1 or more")
    return Settings(data=a.data, bind=a.bind, api_port=a.api_port, sync_port=a.sync_port,
                    https_port=a.https_port, admin_port=a.admin_port,
                    api_host_name=a.api_host_name, sync_host_name=a.sync_host_name,
                    region=a.region, tls_names=a.tls_name, seed_blocks=a.seed_blocks,
                    bcrypt_setting=a.bcrypt_setting,
                    block_salt=a.block_salt, alive_interval=a.alive_interval,
                    clock_skew_ms=a.clock_skew_ms, session_lifetime=a.session_lifetime,
                    max_payload=a.max_payload, max_line=a.max_line, idle_timeout=a.idle_timeout,
                    connection_loops=a.connection_loops, processes=a.processes,
                    exit_on_stdin_eof=a.exit_on_stdin_eof,
                    verbose=a.verbose)
