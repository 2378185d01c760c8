"""Measures opening a channel through the relay against the fake service with
20 ms added to every HTTP answer: the time from KLP_MSG_SELECT_CHANNEL to the
message batch and to the last pushed picture, for 25 messages by 10 authors
with 5 picture attachments, the TCP connections the session opened to the
service meanwhile and the most picture requests the service answered at once.
Then, with a second Mac logged in: Mac B's worst ping round trip while Mac A
opens that channel with 20 ms and with 1 s added to every answer; the gaps
between the gateway heartbeats of both sessions (1 s pace) while A's handler
waits out a 429 with retry_after 60; and how long the relay takes to exit
after SIGTERM in that state.

Not a test (pytest does not collect it); run it by hand:

    VLRELAY_BIN=build/vlrelay /usr/bin/python3 tests/integration/measure_channel_open.py
"""

import os
import signal
import statistics
import struct
import sys
import tempfile
import time
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))

from fakecord.server import FakeDiscord  # noqa: E402
from fakecord.testca import make_test_ca  # noqa: E402
from macsim import PING, PONG  # noqa: E402
from textchat import (IMAGE_DATA, ME_ID, MESSAGE_BATCH, SELECT_CHANNEL, FakeRelay,  # noqa: E402
                      Session, channel, guild, image_attachment, message, user)

ROUNDS = int(os.environ.get("ROUNDS", "5"))
G = "700000000000000001"
CID = "710000000000000001"


def main():
    tmp = Path(tempfile.mkdtemp(prefix="vl-measure-"))
    fake = FakeDiscord(make_test_ca(str(tmp / "ca")), heartbeat_interval=30000)
    fake.me = {"id": ME_ID, "username": "macfan", "global_name": "Mac Fan",
               "discriminator": "0", "avatar": None}
    fake.start()
    fake.guilds.append(guild(G, "Home", [channel(CID, "general")]))
    authors = [user(str(300000000000000100 + i), f"User{i}", avatar=f"h{i}") for i in range(10)]
    msgs = []
    for i in range(25):
        atts = [image_attachment(fake, CID, f"p{i}.png", size=(320, 240))] if i % 5 == 0 else []
        msgs.append(message(str(2000 + i), authors[i % 10], f"message {i}", attachments=atts))
    fake.messages[CID] = list(reversed(msgs))
    relay = FakeRelay(tmp / "relay", fake, log_level="info")
    try:
        s = Session(relay, depth=8)
        fake.latency = 0.020
        to_batch, to_last, conns, in_flight = [], [], [], []
        for _ in range(ROUNDS):
            s.select_guild("Home")  # empties the picture caches, so every round pushes all
            s.drain(quiet=0.3)
            before = fake.rest_connections
            fake.cdn_max_in_flight = 0
            t0 = time.monotonic()
            s.mac.send(SELECT_CHANNEL, struct.pack(">H", s.channels["general"]))
            images = 0
            t_batch = None
            while images < 15:
                t, _ = s.mac.recv_frame(timeout=30)
                if t == MESSAGE_BATCH:
                    t_batch = time.monotonic() - t0
                elif t == IMAGE_DATA:
                    images += 1
            to_last.append(time.monotonic() - t0)
            to_batch.append(t_batch)
            conns.append(fake.rest_connections - before)
            in_flight.append(fake.cdn_max_in_flight)
        print(f"rounds: {ROUNDS}, latency added per HTTP answer: 20 ms")
        print(f"select -> batch:        median {statistics.median(to_batch) * 1000:.0f} ms "
              f"(min {min(to_batch) * 1000:.0f}, max {max(to_batch) * 1000:.0f})")
        print(f"select -> last picture: median {statistics.median(to_last) * 1000:.0f} ms "
              f"(min {min(to_last) * 1000:.0f}, max {max(to_last) * 1000:.0f}), 15 pictures")
        print(f"new connections per round: {conns}")
        print(f"most picture requests at once per round: {in_flight}")
        print(f"HTTP requests in all: {len(fake.requests)}")
        s.close()
        measure_two_macs(fake, relay)
    finally:
        relay.stop(timeout=5)
        fake.stop()


def worst_pong_until(mac, done):
    """Pings every 20 ms until done() holds; the worst round trip."""
    worst = 0.0
    while not done():
        t0 = time.monotonic()
        mac.send(PING)
        mac.expect(PONG, timeout=30)
        worst = max(worst, time.monotonic() - t0)
        time.sleep(0.02)
    return worst


def open_busy_channel(a, b):
    """A opens the channel (15 pictures) while B pings; B's worst round trip."""
    a.select_guild("Home")
    a.drain(quiet=0.3)
    a.mac.send(SELECT_CHANNEL, struct.pack(">H", a.channels["general"]))
    images = [0]

    def a_done():
        while True:
            try:
                t, _ = a.mac.recv_frame(timeout=0.001)
            except OSError:
                return False
            images[0] += t == IMAGE_DATA
            if images[0] >= 15:
                return True

    return worst_pong_until(b.mac, a_done)


def measure_two_macs(fake, relay):
    fake.latency = 0.0
    fake.heartbeat_interval = 1000  # for the sessions opened from here on
    a, b = Session(relay, depth=8), Session(relay, depth=8)
    for latency in (0.020, 1.0):
        fake.latency = latency
        worst = open_busy_channel(a, b)
        print(f"Mac B worst pong while A opens the channel, {latency * 1000:.0f} ms answers: "
              f"{worst * 1000:.1f} ms")
    fake.latency = 0.0
    a.select_guild("Home")
    a.drain(quiet=0.3)
    fake.failures[("GET", f"/channels/{CID}/messages")] = [{"status": 429, "retry_after": 60}]
    a.mac.send(SELECT_CHANNEL, struct.pack(">H", a.channels["general"]))
    relay.wait_log("retrying in 60.0s")
    watch_from = time.monotonic()
    end = watch_from + 5.0
    worst = worst_pong_until(b.mac, lambda: time.monotonic() >= end)
    gaps = []
    for conn in [c for c in fake.gw_conns if c.closed_code is None][-2:]:
        beats = [at for m, at in zip(list(conn.received), list(conn.received_at))
                 if m.get("op") == 1 and at >= watch_from]
        gaps.append(max(y - x for x, y in zip(beats, beats[1:])))
    print("while A waits out a 60 s rate limit (5 s watched): worst heartbeat gap per session "
          + ", ".join(f"{g * 1000:.0f} ms" for g in gaps)
          + f" (pace 1000 ms); Mac B worst pong {worst * 1000:.1f} ms")
    t0 = time.monotonic()
    relay.proc.send_signal(signal.SIGTERM)
    status = relay.proc.wait(timeout=30)
    print(f"SIGTERM to exit: {(time.monotonic() - t0) * 1000:.0f} ms (status {status})")


if __name__ == "__main__":
    main()
