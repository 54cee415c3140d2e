"""Checks on the texts a client sends before any of them names a file or an account."""

import re

_HEX64 = re.compile(rb"[0-9a-f]{64}")
_HEX96 = re.compile(rb"[0-9a-f]{96}")
_UUID = re.compile(rb"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
_DECIMAL = re.compile(rb"[0-9]{1,15}")
_SIGNED = re.compile(rb"[+-]?[0-9]{1,9}")
# A client instance id names a push subscriber; it never names a file.
_CLIENT_ID = re.compile(rb"[\x21-\x7e]{1,128}")
_EMAIL = re.compile(r"[^@\s\x00-\x1f\x7f]+@[^@\s\x00-\x1f\x7f.]+(\.[^@\s\x00-\x1f\x7f.]+)+")


def _as_bytes(value) -> bytes:
    return value.encode("utf-8", errors="surrogateescape") if isinstance(value, str) else value


def is_hex64(value) -> bool:
    """Block ids, fsids and verifiers: exactly 64 lowercase hex digits."""
    return _HEX64.fullmatch(_as_bytes(value)) is not None


def is_hex96(value) -> bool:
    return _HEX96.fullmatch(_as_bytes(value)) is not None


def is_uuid(value) -> bool:
    """A user uuid as the client makes it: 36 characters, lowercase hex and hyphens."""
    return _UUID.fullmatch(_as_bytes(value)) is not None


def is_client_id(value) -> bool:
    return _CLIENT_ID.fullmatch(_as_bytes(value)) is not None


def parse_decimal(value) -> int | None:
    """A length or count: unsigned decimal digits only, no sign, no blanks."""
    value = _as_bytes(value)
    return int(value) if _DECIMAL.fullmatch(value) else None


def parse_signed(value) -> int | None:
    value = _as_bytes(value)
    return int(value) if _SIGNED.fullmatch(value) else None


def is_email(value: str) -> bool:
    return len(value) <= 254 and _EMAIL.fullmatch(value) is not None
