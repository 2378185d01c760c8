"""Measures opening a channel through the relay against the fake service with
20 ms added to every HTTP answer: the time from KLP_MSG_SELECT_CHANNEL to the
message batch and to the last pushed picture, for 25 messages by 10 authors
with 5 picture attachments, the TCP connections the session opened to the
service meanwhile and the most picture requests the service answered at once.

Not a test (pytest does not collect it); run it by hand:

    VLRELAY_BIN=build/vlrelay /usr/bin/python3 tests/integration/measure_channel_open.py
"""

import os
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
    finally:
        relay.stop(timeout=5)
        fake.stop()


if __name__ == "__main__":
    main()
