"""A small blocking TLS client of the line protocol, written for the tests from the wire
rules alone (it shares no code with the service)."""

import hashlib
import socket
import ssl
import warnings

with warnings.catch_warnings():
    # The stdlib's crypt module (libxcrypt's crypt_r) is deprecated but still shipped; it is
    # a second road to bcrypt, apart from the service's own ctypes binding.
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt


class Closed(Exception):
    """The service closed the connection."""


def tls_context(ca_path: str) -> ssl.SSLContext:
    return ssl.create_default_context(cafile=ca_path)


def bcrypt(phrase: str, setting: str) -> str:
    result = crypt.crypt(phrase, setting)
    assert result and len(result) == 60, result
    return result


def double_sha256_hex(text: str) -> str:
    return hashlib.sha256(hashlib.sha256(text.encode()).digest()).hexdigest()


class LineClient:
    def __init__(self, port: int, ca: str, host: str = "localhost", timeout: float = 20.0):
        raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock = tls_context(ca).wrap_socket(raw, server_hostname=host)
        self.buffer = bytearray()

    def close(self) -> None:
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # Writing.

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def send_frame(self, line, payload: bytes | None = None) -> None:
        line = line.encode() if isinstance(line, str) else line
        self.send(line + b"\n" + (payload + b"\n" if payload is not None else b""))

    # Reading.

    def _fill(self) -> None:
        try:
            chunk = self.sock.recv(1 << 20)
        except (ConnectionError, ssl.SSLError) as e:
            raise Closed(str(e))
        if not chunk:
            raise Closed("end of stream")
        self.buffer += chunk

    def read_line(self) -> bytes:
        while True:
            end = self.buffer.find(b"\n")
            if end >= 0:
                line = bytes(self.buffer[:end])
                del self.buffer[:end + 1]
                assert not line.endswith(b"\r"), "replies end with a bare newline"
                return line
            self._fill()

    def read_exact(self, n: int) -> bytes:
        while len(self.buffer) < n:
            self._fill()
        data = bytes(self.buffer[:n])
        del self.buffer[:n]
        return data

    def request(self, line, payload: bytes | None = None) -> bytes:
        self.send_frame(line, payload)
        return self.read_line()

    def request_data(self, line) -> bytes | None:
        """A command answered by "DATA:n" and n bytes; None for "NO-DATA"."""
        reply = self.request(line)
        if reply == b"NO-DATA":
            return None
        word, n = reply.split(b":")
        assert word == b"DATA", reply
        return self.read_exact(int(n))

    def closed_by_peer(self) -> bool:
        """True when the service has closed the connection (reads until end of stream)."""
        try:
            while True:
                self._fill()
        except Closed:
            return True
        except socket.timeout:
            return False

    # Login.

    def login(self, user: str, secret: str, setting: str) -> str:
        """Challenge login as the client does it; returns the session id."""
        reply = self.request(f"CHALLENGE-REQUEST:{user}")
        word, nonce = reply.split(b":")
        assert word == b"CHALLENGE", reply
        response = bcrypt(secret + nonce.decode(), setting)
        reply = self.request(f"CHALLENGE-RESPONSE:{user}:{response}")
        fields = reply.split(b":")
        assert fields[0] == b"SESSION-ID" and len(fields) == 3, reply
        k = int(fields[2])
        assert k >= 1
        self.read_exact(k)
        return fields[1].decode()

    def use_session(self, sid: str) -> None:
        assert self.request(f"USE-SESSION:{sid}") == b"OK"
