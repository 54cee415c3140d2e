"""Throw-away test CA and server certificate, made in the data folder at start.

Run as `python3 -m nimbora_localservice.tlsfiles FOLDER [NAME ...]` to make them without
starting the service; it prints the CA path. The client trusts the CA through its CA-bundle
setting; nothing here is ever committed.
"""

import datetime
import ipaddress
import os
import ssl
import sys
from dataclasses import dataclass

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from .storage import atomic_write

CA_FILE = "ca.pem"
CA_KEY_FILE = "ca-key.pem"
CERT_FILE = "server.pem"
KEY_FILE = "server-key.pem"

_DAY = datetime.timedelta(days=1)


@dataclass(frozen=True)
class TlsFiles:
    ca: str
    cert: str
    key: str


def _now() -> datetime.datetime:
    return datetime.datetime.now(datetime.timezone.utc)


def _write_key(path: str, key) -> None:
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    atomic_write(path, pem, mode=0o600)


def _load_cert(path: str):
    try:
        with open(path, "rb") as f:
            return x509.load_pem_x509_certificate(f.read())
    except (OSError, ValueError):
        return None


def _load_key(path: str):
    try:
        with open(path, "rb") as f:
            return serialization.load_pem_private_key(f.read(), password=None)
    except (OSError, ValueError, TypeError):
        return None


def _valid_until(cert, margin: datetime.timedelta) -> bool:
    return cert.not_valid_after.replace(tzinfo=datetime.timezone.utc) > _now() + margin


def _make_ca(folder: str):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Nimbora local test CA")])
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(_now() - _DAY).not_valid_after(_now() + 3650 * _DAY)
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False,
                                         key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, key_cert_sign=True, crl_sign=True,
                                         encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                           critical=False)
            .sign(key, hashes.SHA256()))
    _write_key(os.path.join(folder, CA_KEY_FILE), key)
    atomic_write(os.path.join(folder, CA_FILE), cert.public_bytes(serialization.Encoding.PEM))
    return cert, key


def _san_entries(names):
    entries = []
    for name in names:
        try:
            entries.append(x509.IPAddress(ipaddress.ip_address(name)))
        except ValueError:
            entries.append(x509.DNSName(name))
    return entries


def _covers(cert, ca_cert, names) -> bool:
    if cert is None or cert.issuer != ca_cert.subject or not _valid_until(cert, _DAY):
        return False
    try:
        san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    except x509.ExtensionNotFound:
        return False
    have = set(san)
    return all(entry in have for entry in _san_entries(names))


def _make_server_cert(folder: str, ca_cert, ca_key, names):
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])])
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(ca_cert.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(_now() - _DAY).not_valid_after(_now() + 825 * _DAY)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                         key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, key_cert_sign=False, crl_sign=False,
                                         encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.SubjectAlternativeName(_san_entries(names)), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    _write_key(os.path.join(folder, KEY_FILE), key)
    atomic_write(os.path.join(folder, CERT_FILE), cert.public_bytes(serialization.Encoding.PEM))


def ensure_tls_files(folder: str, extra_names=()) -> TlsFiles:
    """Makes (or keeps) a CA and a server certificate for "localhost", 127.0.0.1 and
    extra_names. A CA or certificate that is missing, unreadable, about to expire or does not
    cover the names is made anew."""
    os.makedirs(folder, mode=0o700, exist_ok=True)
    names = ["localhost", "127.0.0.1"]
    for name in extra_names:
        if name and name not in names:
            names.append(name)
    ca_cert = _load_cert(os.path.join(folder, CA_FILE))
    ca_key = _load_key(os.path.join(folder, CA_KEY_FILE))
    if ca_cert is None or ca_key is None or not _valid_until(ca_cert, 30 * _DAY):
        ca_cert, ca_key = _make_ca(folder)
    cert = _load_cert(os.path.join(folder, CERT_FILE))
    if not _covers(cert, ca_cert, names) or _load_key(os.path.join(folder, KEY_FILE)) is None:
        _make_server_cert(folder, ca_cert, ca_key, names)
    return TlsFiles(ca=os.path.abspath(os.path.join(folder, CA_FILE)),
                    cert=os.path.abspath(os.path.join(folder, CERT_FILE)),
                    key=os.path.abspath(os.path.join(folder, KEY_FILE)))


def server_context(files: TlsFiles) -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(files.cert, files.key)
    return context


def client_context(ca_path: str) -> ssl.SSLContext:
    """What a well-behaved client does: verify the chain against the test CA and the name."""
    context = ssl.create_default_context(cafile=ca_path)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    return context


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if not argv:
        print("usage: python3 -m nimbora_localservice.tlsfiles FOLDER [NAME ...]", file=sys.stderr)
        return 2
    print(ensure_tls_files(argv[0], argv[1:]).ca)
    return 0


if __name__ == "__main__":
    sys.exit(main())
