"""Account secrets as the client derives them: bcrypt under the shared fixed setting,
verifiers (hex SHA-256 of SHA-256), and the raw-form wrapping of the 32-byte data key.

bcrypt comes from libxcrypt (`crypt_rn`), the same routine the client uses.
"""

import ctypes
import ctypes.util
import hashlib

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

DEFAULT_BCRYPT_SETTING = "$2a$12$xQ3vN8kLp2Rt5Wz7Yb1Hje"
DEFAULT_BLOCK_SALT_HEX = "5e1c9a07d3b28f46"

_CRYPT_DATA_SIZE = 32768  # sizeof(struct crypt_data) in libxcrypt


def _load_crypt_rn():
    name = ctypes.util.find_library("crypt") or "libcrypt.so.1"
    try:
        lib = ctypes.CDLL(name)
    except OSError:
        lib = ctypes.CDLL("libcrypt.so.1")
    fn = lib.crypt_rn
    fn.restype = ctypes.c_char_p
    fn.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int]
    return fn


_crypt_rn = _load_crypt_rn()


def bcrypt(phrase, setting: str) -> str | None:
    """The crypt text of phrase under setting, or None when libxcrypt refuses it.

    Safe to call from worker threads: each call has its own crypt_data area, and ctypes
    releases the interpreter lock for the duration of the call.
    """
    if isinstance(phrase, str):
        phrase = phrase.encode("utf-8")
    if b"\0" in phrase:
        return None
    area = ctypes.create_string_buffer(_CRYPT_DATA_SIZE)
    result = _crypt_rn(phrase, setting.encode("ascii"), area, _CRYPT_DATA_SIZE)
    return result.decode("ascii") if result else None


def double_sha256_hex(text) -> str:
    if isinstance(text, str):
        text = text.encode("utf-8")
    return hashlib.sha256(hashlib.sha256(text).digest()).hexdigest()


def password_hash(password: str, user_uuid: str, setting: str) -> str | None:
    """V1: bcrypt of the password followed directly by the user uuid."""
    return bcrypt(password + user_uuid, setting)


def challenge_response(secret_hex: str, nonce: str, setting: str) -> str | None:
    """What the client answers to "CHALLENGE:nonce"; the service computes the same."""
    return bcrypt(secret_hex + nonce, setting)


def _evp_bytes_to_key(data: bytes, salt: bytes, count: int = 5) -> tuple[bytes, bytes]:
    """OpenSSL's EVP_BytesToKey with SHA-256 for AES-256-CBC: 32 key bytes, 16 IV bytes."""
    derived = b""
    block = b""
    while len(derived) < 48:
        block = hashlib.sha256(block + data + salt).digest()
        for _ in range(count - 1):
            block = hashlib.sha256(block).digest()
        derived += block
    return derived[:32], derived[32:48]


def wrap_key_raw(key_text, record: bytes, salt_hex: str) -> bytes:
    """Raw-form record encryption: AES-256-CBC (PKCS#7) of the record alone, under the
    key and IV derived from SHA-256(key text) and the block salt."""
    if isinstance(key_text, str):
        key_text = key_text.encode("utf-8")
    aes_key, iv = _evp_bytes_to_key(hashlib.sha256(key_text).digest(), bytes.fromhex(salt_hex))
    padder = padding.PKCS7(128).padder()
    padded = padder.update(record) + padder.finalize()
    encryptor = Cipher(algorithms.AES(aes_key), modes.CBC(iv)).encryptor()
    return encryptor.update(padded) + encryptor.finalize()


def unwrap_key_raw(key_text, ciphertext: bytes, salt_hex: str) -> bytes | None:
    if isinstance(key_text, str):
        key_text = key_text.encode("utf-8")
    aes_key, iv = _evp_bytes_to_key(hashlib.sha256(key_text).digest(), bytes.fromhex(salt_hex))
    decryptor = Cipher(algorithms.AES(aes_key), modes.CBC(iv)).decryptor()
    try:
        padded = decryptor.update(ciphertext) + decryptor.finalize()
        unpadder = padding.PKCS7(128).unpadder()
        return unpadder.update(padded) + unpadder.finalize()
    except ValueError:
        return None
