"""KLP decoders for what the relay sends after authentication, and the relay
wired to the fake chat service (`FakeRelay`, defined with the fixtures).
Decoders here are written from the wire layout, independently of the relay's
codec.
"""

import struct
import time

from relay_fixtures import FakeRelay  # noqa: F401  (re-exported for the tests)
from macsim import AUTH, klp_string, read_string

GUILD_LIST = 131
IMAGE_DATA = 139
STATUS = 140
ERROR = 141
DM_LIST = 143
GATEWAY_STATE = 145
AUTH_RESULT = 130


def decode(msg_type, p):
    """A readable form of the frames these tests look at."""
    if msg_type == AUTH_RESULT:
        text, off = read_string(p, 1)
        disc, off = read_string(p, off)
        (user,) = struct.unpack_from(">H", p, off)
        return {"result": p[0], "text": text.decode("latin-1"), "discriminator": disc.decode(),
                "user": user}
    if msg_type == STATUS:
        text, _ = read_string(p, 2)
        return {"stage": p[0], "progress": p[1], "text": text.decode("latin-1")}
    if msg_type == ERROR:
        (detail,) = struct.unpack_from(">H", p, 1)
        text, _ = read_string(p, 3)
        return {"code": p[0], "detail": detail, "text": text.decode("latin-1")}
    if msg_type == GATEWAY_STATE:
        return {"state": p[0]}
    if msg_type == IMAGE_DATA:
        image_id, kind, depth, comp, w, h, rb, n = struct.unpack_from(">HBBBHHHI", p, 0)
        assert len(p) == 15 + n
        return {"id": image_id, "kind": kind, "depth": depth, "compressed": comp, "width": w,
                "height": h, "row_bytes": rb, "data": p[15:]}
    if msg_type == GUILD_LIST:
        (count,) = struct.unpack_from(">H", p, 0)
        off, out = 2, []
        for _ in range(count):
            (sid,) = struct.unpack_from(">H", p, off)
            name, off = read_string(p, off + 2)
            flags, icon = struct.unpack_from(">BH", p, off)
            off += 3
            out.append({"id": sid, "name": name, "flags": flags, "icon": icon})
        assert off == len(p)
        return out
    if msg_type == DM_LIST:
        (count,) = struct.unpack_from(">H", p, 0)
        off, out = 2, []
        for _ in range(count):
            (sid,) = struct.unpack_from(">H", p, off)
            name, off = read_string(p, off + 2)
            recipient, flags = struct.unpack_from(">HB", p, off)
            off += 3
            out.append({"id": sid, "name": name, "recipient": recipient, "flags": flags})
        assert off == len(p)
        return out
    return p


def auth(mac, token=""):
    mac.send(AUTH, klp_string(token))


def frames_until(mac, predicate, timeout=15):
    """Collects decoded frames (type, value) until `predicate(type, value)` holds."""
    out = []
    deadline = time.monotonic() + timeout
    while True:
        t, p = mac.recv_frame(timeout=max(0.05, deadline - time.monotonic()))
        v = decode(t, p)
        out.append((t, v))
        if predicate(t, v):
            return out
