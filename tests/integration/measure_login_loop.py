"""Measures what a peer that logs in again and again costs the account: for
SECONDS (default 20) one peer connects, shakes hands, sends AUTH, waits for
the answer and 50 ms more (time for the gateway's HELLO) and hangs up; the
fake service counts the IDENTIFYs and GET /users/@me it got, per second, and
the shortest gap between two IDENTIFYs. Then 500 voice join/leave pairs
from one Mac: the voice state updates the service got in the 5 s after.

Not a test (pytest does not collect it); run it by hand:

    VLRELAY_BIN=build/vlrelay /usr/bin/python3 tests/integration/measure_login_loop.py
"""

import os
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))

from fakecord.server import FakeDiscord  # noqa: E402
from fakecord.testca import make_test_ca  # noqa: E402
from fakecord_relay import AUTH_RESULT, auth, frames_until  # noqa: E402
from macsim import VOICE_JOIN, VOICE_LEAVE  # noqa: E402
from textchat import FakeRelay, Session  # noqa: E402
from voicecall import VOICE_NAME, voice_guild  # noqa: E402

SECONDS = float(os.environ.get("SECONDS", "20"))


def login_loop(tmp, ca):
    fake = FakeDiscord(ca).start()
    relay = FakeRelay(os.path.join(tmp, "loop"), fake, log_level="info")
    try:
        logins = 0
        start = time.monotonic()
        while time.monotonic() - start < SECONDS:
            mac = relay.mac()
            mac.handshake()
            auth(mac)
            frames_until(mac, lambda t, v: t == AUTH_RESULT)
            time.sleep(0.05)
            mac.close()
            logins += 1
        took = time.monotonic() - start
        time.sleep(1)
        ids = list(fake.identify_times)
        gaps = [b - a for a, b in zip(ids, ids[1:])]
        me = len(fake.api_requests("GET", "/users/@me"))
        print(f"login loop: {logins} logins in {took:.1f} s; "
              f"{len(ids)} IDENTIFY ({len(ids) / took:.2f}/s, shortest gap "
              f"{min(gaps) if gaps else float('nan'):.3f} s); "
              f"{me} GET /users/@me ({me / took:.2f}/s)")
    finally:
        relay.stop()
        fake.stop()


def voice_storm(tmp, ca):
    fake = FakeDiscord(ca).start()
    relay = FakeRelay(os.path.join(tmp, "storm"), fake, log_level="info")
    try:
        voice_guild(fake)
        session = Session(relay)
        session.select_guild("Home")
        channel = session.channels[VOICE_NAME]
        start = time.monotonic()
        for _ in range(500):
            session.mac.send(VOICE_JOIN, struct.pack(">H", channel))
            session.mac.send(VOICE_LEAVE)
        session.drain(quiet=0.5, timeout=30)
        time.sleep(max(0.0, start + 5 - time.monotonic()))
        sent = [(t, m) for t, m in zip(fake.gw.received_at, fake.gw.received)
                if m.get("op") == 4]
        in_5s = sum(1 for t, _ in sent if t - start <= 5)
        last = sent[-1][1]["d"]["channel_id"] if sent else "none"
        print(f"voice storm: 500 join/leave pairs, {in_5s} voice state updates in 5 s, "
              f"last channel {last}")
    finally:
        relay.stop()
        fake.stop()


def main():
    with tempfile.TemporaryDirectory() as tmp:
        ca = make_test_ca(os.path.join(tmp, "ca"))
        login_loop(tmp, ca)
        voice_storm(tmp, ca)


if __name__ == "__main__":
    main()
