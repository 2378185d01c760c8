"""Text-chat helpers for the relay tests: decoders for the frames a Mac
receives while it browses servers, channels and messages, builders for the
fake service's state, and a logged-in session.

The decoders follow the KLP wire layout (big-endian integers, strings as a u16
byte count and the bytes) and are written independently of the relay's own
encoder.
"""

import socket
import struct
import time

from fakecord_relay import FakeRelay, auth  # noqa: F401  (re-exported for the tests)
from macsim import read_string, klp_string  # noqa: F401

GUILD_LIST = 131
CHANNEL_LIST = 132
MESSAGE_BATCH = 133
MESSAGE_CREATE = 134
MESSAGE_DELETE = 135
MESSAGE_UPDATE = 136
TYPING_START = 137
IMAGE_DATA = 139
STATUS = 140
ERROR = 141
DM_LIST = 143
MEMBER_LIST = 144

SELECT_GUILD = 3
SELECT_CHANNEL = 4
SEND_MESSAGE = 5
FETCH_HISTORY = 6
TYPING = 7
REQUEST_IMAGE = 8
DELETE_MESSAGE = 9
EDIT_MESSAGE = 10
UPLOAD_FILE = 12
REQUEST_DM = 15

NONE = 0xFFFF
ME_ID = "100000000000000001"
VIEW = 0x400
ADMIN = 0x8


# ---------------------------------------------------------------- decoders

class Reader:
    def __init__(self, buf, off=0):
        self.buf = buf
        self.off = off

    def u8(self):
        v = self.buf[self.off]
        self.off += 1
        return v

    def u16(self):
        (v,) = struct.unpack_from(">H", self.buf, self.off)
        self.off += 2
        return v

    def u32(self):
        (v,) = struct.unpack_from(">I", self.buf, self.off)
        self.off += 4
        return v

    def s(self):
        v, self.off = read_string(self.buf, self.off)
        return v

    def done(self):
        return self.off == len(self.buf)


def read_record(r):
    rec = {"id": r.u16(), "author": r.u16(), "timestamp": r.u32(), "flags": r.u8(),
           "reply_to": r.u16(), "author_name": r.s(), "text": r.s(), "attachments": []}
    if rec["flags"] & 0x02:
        for _ in range(r.u8()):
            rec["attachments"].append({"name": r.s(), "not_image": r.u8(), "image": r.u16()})
    rec["avatar"] = r.u16()
    if rec["flags"] & 0x04:
        rec["reply_author"] = r.s()
        rec["reply_text"] = r.s()
    return rec


def decode_batch(p):
    r = Reader(p)
    out = {"channel": r.u16(), "flags": r.u8()}
    count = r.u16()
    out["records"] = [read_record(r) for _ in range(count)]
    assert r.done(), "batch has bytes after its records"
    return out


def decode_create(p):
    r = Reader(p)
    channel = r.u16()
    rec = read_record(r)
    assert r.done()
    rec["channel"] = channel
    return rec


def decode_channel_list(p):
    r = Reader(p)
    guild = r.u16()
    entries = []
    for _ in range(r.u16()):
        entries.append({"id": r.u16(), "kind": r.u8(), "name": r.s().decode("latin-1"),
                        "flags": r.u8(), "parent": r.u16()})
    assert r.done()
    return guild, entries


def decode_member_list(p):
    r = Reader(p)
    out = []
    for _ in range(r.u16()):
        out.append({"id": r.u16(), "name": r.s().decode("latin-1"), "presence": r.u8(),
                    "avatar": r.u16()})
    assert r.done()
    return out


def decode_image(p):
    r = Reader(p)
    v = {"id": r.u16(), "kind": r.u8(), "depth": r.u8(), "compressed": r.u8(), "width": r.u16(),
         "height": r.u16(), "row_bytes": r.u16()}
    n = r.u32()
    assert len(p) == 15 + n
    return v


def decode_guild_list(p):
    r = Reader(p)
    out = []
    for _ in range(r.u16()):
        out.append({"id": r.u16(), "name": r.s().decode("latin-1"), "flags": r.u8(),
                    "icon": r.u16()})
    return out


def decode_error(p):
    r = Reader(p)
    return {"code": r.u8(), "detail": r.u16(), "text": r.s().decode("latin-1")}


# ---------------------------------------------------------------- fake state

def user(uid, name=None, avatar=None, bot=False, username=None):
    u = {"id": uid, "username": username or ("u" + uid[-4:]), "global_name": name,
         "avatar": avatar}
    if bot:
        u["bot"] = True
    return u


def message(mid, author, content="", ts="2026-03-01T12:00:00.000000+00:00", **extra):
    m = {"id": mid, "type": 0, "content": content, "author": author, "timestamp": ts,
         "edited_timestamp": None, "attachments": [], "mentions": []}
    m.update(extra)
    return m


def image_attachment(fake, cid, name, size=(40, 30), colour=(200, 30, 30)):
    """An image attachment whose picture the fake's CDN serves."""
    from fakecord.server import make_png
    path = f"/attachments/{cid}/{name}"
    fake.images[path] = make_png(size[0], size[1], colour)
    return {"id": fake.new_id(), "filename": name, "content_type": "image/png",
            "url": f"https://127.0.0.1:{fake.rest_port}{path}",
            "proxy_url": f"https://127.0.0.1:{fake.rest_port}{path}?proxy=1"}


def channel(cid, name, ctype=0, position=0, parent=None, overwrites=None):
    ch = {"id": cid, "type": ctype, "name": name, "position": position}
    if parent:
        ch["parent_id"] = parent
    if overwrites is not None:
        ch["permission_overwrites"] = overwrites
    return ch


def guild(gid, name, channels, everyone=VIEW, roles=()):
    return {"id": gid, "name": name, "icon": None, "channels": channels,
            "roles": [{"id": gid, "name": "@everyone", "permissions": str(everyone)}, *roles]}


def ow(oid, otype, allow=0, deny=0):
    return {"id": oid, "type": otype, "allow": str(allow), "deny": str(deny)}


# ---------------------------------------------------------------- session

class Session:
    """A Mac logged in through the relay, with the frames it received."""

    def __init__(self, relay, depth=8, **handshake):
        self.relay = relay
        self.mac = relay.mac()
        self.mac.handshake(depth=depth, **handshake)
        auth(self.mac)
        self.guilds = {}
        for t, p in self.until(lambda t, p: t == STATUS and b"Ready" in p):
            if t == GUILD_LIST:
                self.guilds = {g["name"]: g["id"] for g in decode_guild_list(p)}
        self.channels = {}

    def until(self, pred, timeout=15):
        out = []
        deadline = time.monotonic() + timeout
        while True:
            t, p = self.mac.recv_frame(timeout=max(0.05, deadline - time.monotonic()))
            out.append((t, p))
            if pred(t, p):
                return out

    def drain(self, quiet=0.6, timeout=15):
        """Every frame until none arrives for `quiet` seconds."""
        out = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                out.append(self.mac.recv_frame(timeout=quiet))
            except socket.timeout:
                return out
        return out

    def expect(self, msg_type, timeout=15):
        """Skips other frames until one of msg_type arrives."""
        return self.until(lambda t, p: t == msg_type, timeout)[-1][1]

    def select_guild(self, name):
        self.mac.send(SELECT_GUILD, struct.pack(">H", self.guilds[name]))
        guild_sid, entries = decode_channel_list(self.expect(CHANNEL_LIST))
        assert guild_sid == self.guilds[name]
        for e in entries:
            self.channels[e["name"]] = e["id"]
        return entries

    def select_channel(self, sid):
        self.mac.send(SELECT_CHANNEL, struct.pack(">H", sid))
        return decode_batch(self.expect(MESSAGE_BATCH))

    def close(self):
        self.mac.close()


def frames_of(frames, msg_type):
    return [p for t, p in frames if t == msg_type]
