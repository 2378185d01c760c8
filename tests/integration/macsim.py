"""Mac client simulator: speaks KLP to the relay the way the client program on
a vintage Mac does.

A `Mac` is one TCP connection. It sends frames (whole, split, or several in one
write), reads and decodes the relay's frames, and has helpers for the requests
that need no Discord account: handshake, ping, voice leave. The wire format is
written out here independently of the relay's own codec: a 10-byte header of
b"DCRD", version 1, a type byte and a big-endian u32 payload length; strings are
a big-endian u16 byte count followed by the bytes.
"""

import socket
import struct
import time

MAGIC = b"DCRD"
VERSION = 1
HEADER_SIZE = 10
MAX_PAYLOAD = 2097152

# Mac -> relay
HANDSHAKE = 1
AUTH = 2
SELECT_GUILD = 3
SELECT_CHANNEL = 4
SEND_MESSAGE = 5
FETCH_HISTORY = 6
TYPING = 7
REQUEST_IMAGE = 8
DELETE_MESSAGE = 9
EDIT_MESSAGE = 10
MARK_READ = 11
UPLOAD_FILE = 12
PING = 13
VOICE_JOIN = 14
REQUEST_DM = 15
VOICE_LEAVE = 16

# relay -> Mac
HANDSHAKE_ACK = 129
AUTH_RESULT = 130
STATUS = 140
ERROR = 141
GATEWAY_STATE = 145
PONG = 146
VOICE_STATUS = 147


class Closed(Exception):
    """The relay closed the connection."""


def header(msg_type, length, magic=MAGIC, version=VERSION):
    return magic + struct.pack(">BBI", version, msg_type, length)


def frame(msg_type, payload=b""):
    return header(msg_type, len(payload)) + payload


def klp_string(text):
    data = text.encode("latin-1") if isinstance(text, str) else bytes(text)
    return struct.pack(">H", len(data)) + data


def read_string(buf, off):
    """Returns (bytes, next offset)."""
    (n,) = struct.unpack_from(">H", buf, off)
    start = off + 2
    if start + n > len(buf):
        raise ValueError("string runs past the payload")
    return bytes(buf[start:start + n]), start + n


def handshake_payload(width=512, height=342, depth=1, system=(7, 5), ram_kb=8192, cpu=3):
    return struct.pack(">HHBBBHB", width, height, depth, system[0], system[1], ram_kb, cpu)


def decode_handshake_ack(payload):
    flags, tier, reserved = struct.unpack_from(">BBB", payload, 0)
    version, _ = read_string(payload, 3)
    return {"flags": flags, "tier": tier, "reserved": reserved, "version": version.decode()}


def decode_auth_result(payload):
    result = payload[0]
    text, off = read_string(payload, 1)
    disc, off = read_string(payload, off)
    (user,) = struct.unpack_from(">H", payload, off)
    return {"result": result, "text": text.decode("latin-1"),
            "discriminator": disc.decode("latin-1"), "user": user}


def decode_voice_status(payload):
    state, channel = struct.unpack_from(">BH", payload, 0)
    name, _ = read_string(payload, 3)
    return {"state": state, "channel": channel, "name": name.decode("latin-1")}


class Mac:
    def __init__(self, port, host="127.0.0.1", timeout=10.0, source=None):
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.timeout = timeout
        self.buf = bytearray()

    # ---- sending ----

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, msg_type, payload=b""):
        self.sock.sendall(frame(msg_type, payload))

    def send_split(self, data, cuts, pause=0.05):
        """Writes `data` in pieces ending at each offset in `cuts`."""
        at = 0
        for cut in list(cuts) + [len(data)]:
            if cut > at:
                self.sock.sendall(data[at:cut])
                at = cut
                time.sleep(pause)

    # ---- receiving ----

    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise socket.timeout("no frame from the relay in time")
        self.sock.settimeout(remaining)
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            raise Closed()
        self.buf += chunk

    def recv_frame(self, timeout=None):
        """Next frame as (type, payload); raises Closed at end of stream and
        socket.timeout when nothing complete arrives in time."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            if len(self.buf) >= HEADER_SIZE:
                magic, version, msg_type, length = struct.unpack_from(">4sBBI", self.buf, 0)
                assert magic == MAGIC and version == VERSION, "relay sent a bad header"
                if len(self.buf) >= HEADER_SIZE + length:
                    payload = bytes(self.buf[HEADER_SIZE:HEADER_SIZE + length])
                    del self.buf[:HEADER_SIZE + length]
                    return msg_type, payload
            self._fill(deadline)

    def expect(self, msg_type, timeout=None):
        got, payload = self.recv_frame(timeout)
        assert got == msg_type, f"expected type {msg_type}, got {got}"
        return payload

    def no_frame_within(self, seconds):
        """True when no frame arrives within `seconds` (the connection stays open)."""
        try:
            self.recv_frame(timeout=seconds)
        except socket.timeout:
            return True
        return False

    def is_closed(self, timeout=5.0):
        """Waits for the relay to close the connection, skipping frames."""
        deadline = time.monotonic() + timeout
        try:
            while True:
                self.buf.clear()
                self._fill(deadline)
        except Closed:
            return True
        except socket.timeout:
            return False

    # ---- requests ----

    def handshake(self, **kwargs):
        self.send(HANDSHAKE, handshake_payload(**kwargs))
        return decode_handshake_ack(self.expect(HANDSHAKE_ACK))

    def ping(self, timeout=None):
        self.send(PING)
        payload = self.expect(PONG, timeout)
        assert payload == b""
        return True

    def voice_leave(self):
        self.send(VOICE_LEAVE)
        return decode_voice_status(self.expect(VOICE_STATUS))

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
