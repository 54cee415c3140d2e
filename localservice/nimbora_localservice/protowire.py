"""Hand-written protobuf wire encoding for the few messages the service reads and writes.

Only what the service needs: encoding `Init` (the "/init" reply) and decoding `Analytics`
(the "/track" body). Field numbers follow the service's own transcription of the schema:

    Init          { 1: region (string), 2: domain (string), 3: sync (string) }   all required
    AnalyticsData { 1: key (string), 2: value (string) }                         both required
    Analytics     { 1: userUuid, 2: deviceUuid (strings, required), 3: data (repeated AnalyticsData) }
"""

WIRE_VARINT = 0
WIRE_FIXED64 = 1
WIRE_LENGTH = 2
WIRE_FIXED32 = 5


class WireError(ValueError):
    """The bytes are not a well-formed message of the expected type."""


def encode_varint(value: int) -> bytes:
    if value < 0:
        value &= (1 << 64) - 1  # negative int64 values take ten bytes, as on the wire
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def decode_varint(buf: bytes, pos: int) -> tuple[int, int]:
    result = 0
    shift = 0
    for i in range(10):
        if pos >= len(buf):
            raise WireError("truncated varint")
        byte = buf[pos]
        pos += 1
        result |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return result & ((1 << 64) - 1), pos
        shift += 7
    raise WireError("varint longer than ten bytes")


def encode_length_field(number: int, data: bytes) -> bytes:
    return encode_varint(number << 3 | WIRE_LENGTH) + encode_varint(len(data)) + data


def iter_fields(buf: bytes):
    """Yields (field number, wire type, value): an int for varints, bytes otherwise."""
    pos = 0
    while pos < len(buf):
        key, pos = decode_varint(buf, pos)
        number, wire_type = key >> 3, key & 7
        if number == 0:
            raise WireError("field number 0")
        if wire_type == WIRE_VARINT:
            value, pos = decode_varint(buf, pos)
        elif wire_type == WIRE_LENGTH:
            length, pos = decode_varint(buf, pos)
            if length > len(buf) - pos:
                raise WireError("length runs past the input")
            value = bytes(buf[pos:pos + length])
            pos += length
        elif wire_type in (WIRE_FIXED64, WIRE_FIXED32):
            width = 8 if wire_type == WIRE_FIXED64 else 4
            if width > len(buf) - pos:
                raise WireError("truncated fixed-width field")
            value = bytes(buf[pos:pos + width])
            pos += width
        else:
            raise WireError(f"unsupported wire type {wire_type}")
        yield number, wire_type, value


def _text(value: bytes) -> str:
    return value.decode("utf-8", errors="replace")


def encode_init(region: str, domain: str, sync: str) -> bytes:
    return (encode_length_field(1, region.encode()) + encode_length_field(2, domain.encode()) +
            encode_length_field(3, sync.encode()))


def decode_init(buf: bytes) -> dict:
    """Used by the tests and the admin dump; the service itself only encodes `Init`."""
    found = {}
    names = {1: "region", 2: "domain", 3: "sync"}
    for number, wire_type, value in iter_fields(buf):
        if number in names and wire_type == WIRE_LENGTH:
            found[names[number]] = _text(value)
    missing = [n for n in names.values() if n not in found]
    if missing:
        raise WireError("Init lacks " + ", ".join(missing))
    return found


def _decode_analytics_data(buf: bytes) -> tuple[str, str]:
    key = value = None
    for number, wire_type, field in iter_fields(buf):
        if number == 1 and wire_type == WIRE_LENGTH:
            key = _text(field)
        elif number == 2 and wire_type == WIRE_LENGTH:
            value = _text(field)
    if key is None or value is None:
        raise WireError("AnalyticsData lacks key or value")
    return key, value


def decode_analytics(buf: bytes) -> dict:
    """Returns {"userUuid", "deviceUuid", "data": [[key, value], ...]} in wire order."""
    user = device = None
    data = []
    for number, wire_type, value in iter_fields(buf):
        if number == 1 and wire_type == WIRE_LENGTH:
            user = _text(value)
        elif number == 2 and wire_type == WIRE_LENGTH:
            device = _text(value)
        elif number == 3 and wire_type == WIRE_LENGTH:
            data.append(list(_decode_analytics_data(value)))
    if user is None or device is None:
        raise WireError("Analytics lacks userUuid or deviceUuid")
    return {"userUuid": user, "deviceUuid": device, "data": data}


def encode_analytics(user_uuid: str, device_uuid: str, data: list) -> bytes:
    """Used by the tests to build reports; the client builds its own."""
    out = encode_length_field(1, user_uuid.encode()) + encode_length_field(2, device_uuid.encode())
    for key, value in data:
        entry = encode_length_field(1, key.encode()) + encode_length_field(2, value.encode())
        out += encode_length_field(3, entry)
    return out
