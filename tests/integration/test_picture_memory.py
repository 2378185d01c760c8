"""A hostile post against the relay's memory: ten 6300 x 6300 PNGs in one
message (about 150 MiB each decoded whole, a few hundred KB on the wire),
viewed by four Macs at once. The relay shrinks such pictures while decoding
and holds all decodes to one budget, so its peak resident size stays far
below what ten decoded pictures would take."""

import os
import struct
import sys
import threading
import zlib

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from textchat import (IMAGE_DATA, ME_ID, Session, channel, decode_image,  # noqa: E402
                      guild, message, user)

pytestmark = pytest.mark.fakecord(
    heartbeat_interval=5000,
    me={"id": ME_ID, "username": "macfan", "global_name": "Mac Fan", "discriminator": "0",
        "avatar": None})

G = "700000000000000001"
CID = "710000000000000001"
SIDE = 6300
PICTURES = 10
MACS = 4
PEAK_LIMIT_KIB = 200 * 1024


def huge_png(side):
    """An RGB PNG of four plain quadrants, deflated a row at a time (PIL would
    hold the whole picture)."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    half = side // 2
    rows = [b"\x00" + b"\xc8\x1e\x1e" * half + b"\x1e\xc8\x1e" * (side - half),
            b"\x00" + b"\x1e\x1e\xc8" * half + b"\xff\xff\xff" * (side - half)]
    z = zlib.compressobj(9)
    packed = [z.compress(rows[y >= half]) for y in range(side)]
    packed.append(z.flush())
    ihdr = struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", b"".join(packed))
            + chunk(b"IEND", b""))


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def sanitized(pid):
    """A sanitizer's shadow memory and quarantine say nothing of the relay's own."""
    with open(f"/proc/{pid}/maps") as f:
        return any(lib in line for line in f for lib in ("libasan", "libtsan"))


def test_ten_huge_pngs_for_four_macs_stay_within_memory(fake, relay):
    png = huge_png(SIDE)
    assert len(png) < 1024 * 1024
    attachments = []
    for i in range(PICTURES):
        path = f"/attachments/{CID}/huge{i}.png"
        fake.images[path] = png
        attachments.append({"id": fake.new_id(), "filename": f"huge{i}.png",
                            "content_type": "image/png", "width": SIDE, "height": SIDE,
                            "url": f"https://127.0.0.1:{fake.rest_port}{path}",
                            "proxy_url": f"https://127.0.0.1:{fake.rest_port}{path}?proxy=1"})
    fake.guilds.append(guild(G, "Home", [channel(CID, "general")]))
    poster = user("300000000000000001", "Mallory")
    fake.messages[CID] = [message("401", poster, "look", attachments=attachments)]

    sessions = [Session(relay) for _ in range(MACS)]
    for s in sessions:
        s.select_guild("Home")
    received = [[] for _ in range(MACS)]
    failures = []

    def view(i):
        try:
            s = sessions[i]
            batch = s.select_channel(s.channels["general"])
            wanted = {a["image"] for a in batch["records"][0]["attachments"]}
            assert len(wanted) == PICTURES
            while len(received[i]) < PICTURES:
                picture = decode_image(s.expect(IMAGE_DATA, timeout=60))
                if picture["id"] in wanted:  # the poster's avatar may come too
                    received[i].append(picture)
        except Exception as e:  # reported below, in the test's own thread
            failures.append(f"Mac {i}: {e!r}")

    viewers = [threading.Thread(target=view, args=(i,)) for i in range(MACS)]
    for t in viewers:
        t.start()
    for t in viewers:
        t.join(timeout=120)
    assert not failures, failures
    peak = peak_kib(relay.proc.pid)
    for pictures in received:
        assert len(pictures) == PICTURES
        for p in pictures:
            assert p["width"] > 0 and max(p["width"], p["height"]) <= 1024
    print(f"relay peak resident size: {peak / 1024:.0f} MiB")
    if not sanitized(relay.proc.pid):
        assert peak < PEAK_LIMIT_KIB, f"peak resident size {peak} KiB"
    for s in sessions:
        s.close()
