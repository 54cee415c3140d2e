"""Units of the service that the wire tests reach only in part."""

import asyncio
import hashlib
import os
import socket
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from cryptography import x509

from lineclient import bcrypt as stdlib_bcrypt
from nimbora_localservice import accountcrypto, durablewriter, ids, protowire, tlsfiles
from nimbora_localservice.framereader import ArrivalStreamReader, FrameReader, LineStreamProtocol
from nimbora_localservice.storage import DataStore, StorageError, atomic_write

SETTING = accountcrypto.DEFAULT_BCRYPT_SETTING


def test_bcrypt_matches_the_crypt_module_and_refuses_nul():
    assert accountcrypto.bcrypt("secret" + "nonce123", SETTING) == stdlib_bcrypt("secretnonce123", SETTING)
    assert accountcrypto.bcrypt("a\0b", SETTING) is None
    assert accountcrypto.bcrypt("x", "$2a$12$short") is None
    # Only 72 bytes count: a 64-digit secret and the nonce's first 8 characters.
    secret = "f" * 64
    assert (accountcrypto.challenge_response(secret, "12345678AAAA", SETTING) ==
            accountcrypto.challenge_response(secret, "12345678BBBB", SETTING))


def test_raw_wrap_is_48_bytes_and_round_trips():
    key = os.urandom(32)
    wrapped = accountcrypto.wrap_key_raw("V1 text", key, accountcrypto.DEFAULT_BLOCK_SALT_HEX)
    assert len(wrapped) == 48
    assert accountcrypto.wrap_key_raw("V1 text", key, accountcrypto.DEFAULT_BLOCK_SALT_HEX) == wrapped
    assert accountcrypto.unwrap_key_raw("V1 text", wrapped, accountcrypto.DEFAULT_BLOCK_SALT_HEX) == key
    assert accountcrypto.unwrap_key_raw("other", wrapped, accountcrypto.DEFAULT_BLOCK_SALT_HEX) != key


def test_protowire_init_and_analytics():
    encoded = protowire.encode_init("r", "api.example", "sync.example")
    assert encoded == b"\x0a\x01r\x12\x0bapi.example\x1a\x0csync.example"
    assert protowire.decode_init(encoded) == {"region": "r", "domain": "api.example",
                                              "sync": "sync.example"}
    report = protowire.encode_analytics("u", "d", [("k", "1"), ("k2", "")])
    # Unknown fields of any wire type are skipped.
    report += b"\x20\x96\x01" + b"\x29" + b"\0" * 8 + b"\x35\0\0\0\0"
    assert protowire.decode_analytics(report) == {"userUuid": "u", "deviceUuid": "d",
                                                  "data": [["k", "1"], ["k2", ""]]}
    assert protowire.encode_varint(300) == b"\xac\x02"
    assert protowire.decode_varint(b"\xff" * 9 + b"\x01", 0) == ((1 << 64) - 1, 10)


@pytest.mark.parametrize("bad", [
    b"\x0a\x05ab",                 # length past the end
    b"\x0a\x01u",                  # deviceUuid missing
    b"\x0a\x01u\x12\x01d\x1a\x03\x0a\x01k",  # an AnalyticsData without value
    b"\xff" * 11,                  # varint longer than ten bytes
    b"\x0b",                       # group wire type
    b"\x00\x01",                   # field number 0
])
def test_protowire_rejects(bad):
    with pytest.raises(protowire.WireError):
        protowire.decode_analytics(bad)


@pytest.mark.parametrize("check,good,bad", [
    (ids.is_hex64, ["0" * 64, "0123456789abcdef" * 4], ["A" * 64, "a" * 63, "a" * 65, "../" + "a" * 61]),
    (ids.is_uuid, ["ea028eeb-4d19-4880-913d-89d2bcde3d75"],
     ["EA028EEB-4D19-4880-913D-89D2BCDE3D75", "ea028eeb4d19-4880-913d-89d2bcde3d75-", "../x"]),
    (ids.is_email, ["a@b.org", "first.last+tag@mail.example.co.uk"],
     ["a@b", "@b.org", "a b@c.org", "a@@b.org", "a@b..org", "a@.org"]),
])
def test_id_checks(check, good, bad):
    assert all(check(v) for v in good)
    assert not any(check(v) for v in bad)


def test_decimal_lengths():
    assert ids.parse_decimal(b"0") == 0 and ids.parse_decimal(b"524288") == 524288
    for bad in (b"", b"-1", b"+1", b" 1", b"1 ", b"1e3", b"0x10", b"9" * 16):
        assert ids.parse_decimal(bad) is None


def test_certificates_are_kept_or_remade_for_new_names(tmp_path):
    folder = str(tmp_path / "tls")
    first = tlsfiles.ensure_tls_files(folder, ["a.test"])
    ca_pem, cert_pem = open(first.ca, "rb").read(), open(first.cert, "rb").read()
    tlsfiles.ensure_tls_files(folder, ["a.test"])
    assert open(first.cert, "rb").read() == cert_pem
    tlsfiles.ensure_tls_files(folder, ["b.test"])
    assert open(first.ca, "rb").read() == ca_pem
    cert = x509.load_pem_x509_certificate(open(first.cert, "rb").read())
    names = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    assert "b.test" in names.get_values_for_type(x509.DNSName)
    assert os.stat(os.path.join(folder, "server-key.pem")).st_mode & 0o077 == 0
    assert os.stat(os.path.join(folder, "ca-key.pem")).st_mode & 0o077 == 0


def test_durable_writes_keep_their_order_per_path_and_share_folder_syncs(tmp_path, monkeypatch):
    synced = []

    def slow_fsync_dir(folder):
        time.sleep(0.05)
        synced.append(folder)
    monkeypatch.setattr(durablewriter, "fsync_dir", slow_fsync_dir)

    def put(name, text):
        return lambda: atomic_write(str(tmp_path / name), text, sync_folder=False)

    async def store_all():
        with ThreadPoolExecutor(4) as pool:
            writer = durablewriter.DurableWriter(pool)
            await asyncio.gather(
                *(writer.store(str(tmp_path / "same"), put("same", b"%d" % i)) for i in range(5)),
                *(writer.store(str(tmp_path / f"f{i}"), put(f"f{i}", b"x")) for i in range(20)))

    asyncio.run(store_all())
    assert (tmp_path / "same").read_bytes() == b"4"
    assert all((tmp_path / f"f{i}").read_bytes() == b"x" for i in range(20))
    # Every store waited for a sync of the folder; the 25 of them shared far fewer.
    assert set(synced) == {str(tmp_path)}
    assert len(synced) < 12


def test_block_paths_follow_links_only_within_the_data_folder(tmp_path):
    store = DataStore(str(tmp_path / "data"))
    outside = tmp_path / "outside"
    outside.mkdir()
    blocks = tmp_path / "data" / "blocks"
    (blocks / "cd").mkdir()
    os.symlink(outside, blocks / "ab")               # a fan-out folder that leads out
    os.symlink(blocks / "cd", blocks / "ef")         # one that stays inside
    (blocks / "cd" / ("cd" + "0" * 62)).write_bytes(b"x")
    os.symlink(outside / "f", blocks / "cd" / ("cd" + "1" * 62))  # a block file that leads out
    try:
        for block_id in ("cd" + "0" * 62, "ef" + "0" * 62, "12" + "0" * 62):
            assert store.block_path(block_id) == str(blocks / block_id[:2] / block_id)
        for block_id in ("ab" + "0" * 62, "cd" + "1" * 62):
            with pytest.raises(StorageError):
                store.block_path(block_id)
    finally:
        store.close()


PAYLOAD = bytes(range(256)) * 64


@pytest.mark.parametrize("pieces", [
    [b"PUT:16384\n" + PAYLOAD + b"\nNEXT\n"],                    # line and payload together
    [b"PUT:16384\n", PAYLOAD[:5000], PAYLOAD[5000:], b"\nNEXT\n"],  # the payload after its line
    [b"PUT:16384\n" + PAYLOAD[:9], PAYLOAD[9:100], PAYLOAD[100:] + b"\nNEXT\n"],
])
def test_payload_is_received_in_place_however_it_is_cut(pieces):
    async def receive(frames):
        assert await frames.read_line() == b"PUT:16384"
        data, hasher = bytearray(len(PAYLOAD)), hashlib.sha256()
        await frames.readinto(memoryview(data), hasher)
        assert await frames.readexactly(1) == b"\n"
        assert await frames.read_line() == b"NEXT"
        return data, hasher.hexdigest()

    async def run():
        # The pieces sent before the reader waits (they wait in the stream's buffer), and sent
        # while it waits (they go straight into the payload's buffer).
        for early in (True, False):
            reader, writer = await _stream_pair()
            frames = FrameReader(reader, 32, 5)  # a line limit far below the payload's size
            receiving = None if early else asyncio.create_task(receive(frames))
            for piece in pieces:
                writer.write(piece)
                await writer.drain()
                await asyncio.sleep(0.01)
            data, digest = await (receive(frames) if early else receiving)
            assert data == PAYLOAD
            assert digest == hashlib.sha256(PAYLOAD).hexdigest()
            writer.close()
    asyncio.run(run())


def test_payload_cut_short_ends_the_wait():
    async def run():
        reader, writer = await _stream_pair()
        frames = FrameReader(reader, 64, 5)
        writer.write(b"PUT:7\npay")
        await writer.drain()
        assert await frames.read_line() == b"PUT:7"
        waiting = asyncio.create_task(frames.readinto(memoryview(bytearray(7))))
        await asyncio.sleep(0.05)
        writer.close()
        with pytest.raises(asyncio.IncompleteReadError):
            await asyncio.wait_for(waiting, 5)
    asyncio.run(run())


async def _stream_pair():
    """A LineStreamProtocol's reader on one end of a socket pair, a plain writer on the other."""
    ours, theirs = socket.socketpair()
    reader = ArrivalStreamReader(1 << 20)
    loop = asyncio.get_running_loop()
    await loop.connect_accepted_socket(lambda: LineStreamProtocol(reader), ours)
    _, writer = await asyncio.open_connection(sock=theirs)
    return reader, writer
