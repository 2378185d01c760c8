"""Each Mac's session runs its handlers on a thread of its own: a slow answer
for one Mac holds up neither another Mac, nor any gateway heartbeat, nor the
relay's own stop; a closing session cuts its transfer short; a Mac that sends
faster than its session works through its requests is paused, not dropped.
"""

import os
import re
import signal
import struct
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from macsim import PING, PONG  # noqa: E402
from textchat import (MESSAGE_BATCH, SELECT_CHANNEL, Session, channel, guild,  # noqa: E402
                      message, user)

pytestmark = [pytest.mark.threads, pytest.mark.serial, pytest.mark.fakecord()]

G1 = "700000000000000001"
CID = "710000000000000001"
HISTORY = ("GET", f"/channels/{CID}/messages")


def setup_channel(fake):
    fake.guilds.append(guild(G1, "Home", [channel(CID, "general")]))
    author = user("300000000000000100", "Author")
    fake.messages[CID] = [message(str(2000 + i), author, f"m{i}") for i in range(3)]


def two_macs(relay):
    a, b = Session(relay), Session(relay)
    a.select_guild("Home")
    a.drain(quiet=0.3)
    return a, b


def open_channel(s):
    s.mac.send(SELECT_CHANNEL, struct.pack(">H", s.channels["general"]))


def wait_request(fake, key, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if any((r["method"], r["path"]) == key for r in fake.requests):
            return
        time.sleep(0.01)
    raise AssertionError(f"{key} never reached the fake service")


def pong_times(mac, seconds):
    """Pings the Mac's session every 50 ms for `seconds`; each round trip."""
    out = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t0 = time.monotonic()
        mac.send(PING)
        mac.expect(PONG, timeout=5)
        out.append(time.monotonic() - t0)
        time.sleep(0.05)
    return out


def test_slow_answer_for_one_mac_does_not_hold_the_other(fake, relay):
    setup_channel(fake)
    a, b = two_macs(relay)
    fake.failures[HISTORY] = [{"delay": 1.0}]
    t0 = time.monotonic()
    open_channel(a)
    wait_request(fake, HISTORY)
    rtts = pong_times(b.mac, 0.8)
    assert len(rtts) >= 5 and max(rtts) < 0.25, rtts
    # A's channel still opens, once its answer came.
    a.expect(MESSAGE_BATCH, timeout=5)
    assert time.monotonic() - t0 >= 1.0
    a.close()
    b.close()


@pytest.mark.fakecord(heartbeat_interval=1000)
def test_heartbeats_and_stop_while_a_handler_waits_out_a_rate_limit(fake, relay):
    setup_channel(fake)
    a, b = two_macs(relay)
    fake.failures[HISTORY] = [{"status": 429, "retry_after": 60}]
    open_channel(a)
    wait_request(fake, HISTORY)
    relay.wait_log(r"rate limited on GET /channels/\d+/messages\S*, retrying in 60.0s")

    # Every session's gateway keeps its 1 s pace while A's handler waits.
    watch_from = time.monotonic()
    rtts = pong_times(b.mac, 3.0)
    assert max(rtts) < 0.25, rtts
    conns = [c for c in fake.gw_conns if c.closed_code is None]
    assert len(conns) == 2
    for conn in conns:
        beats = [at for m, at in zip(list(conn.received), list(conn.received_at))
                 if m.get("op") == 1 and at >= watch_from - 1.0]
        gaps = [y - x for x, y in zip(beats, beats[1:])]
        assert len(beats) >= 3 and max(gaps) < 1.3, gaps

    # SIGTERM is honoured at once, the waiting handler cut short.
    t0 = time.monotonic()
    relay.proc.send_signal(signal.SIGTERM)
    status = relay.proc.wait(timeout=10)
    took = time.monotonic() - t0
    assert status == 0 and took < 1.0, (status, took)
    assert "Relay shut down cleanly." in relay.log()
    a.close()
    b.close()


def test_closing_session_cuts_its_transfer_short(fake, relay):
    setup_channel(fake)
    a, b = two_macs(relay)
    fake.failures[HISTORY] = [{"delay": 20.0}]
    open_channel(a)
    wait_request(fake, HISTORY)
    released_before = relay.log().count("Session released")
    t0 = time.monotonic()
    a.close()
    relay.wait_log("Session released", timeout=3.0, count=released_before + 1)
    took = time.monotonic() - t0
    # 100 ms of that is the TCP server's delay before a session goes.
    assert took < 0.6, took
    assert re.search(r"REST: GET /channels/\d+/messages\S* failed: .*abort", relay.log())
    assert max(pong_times(b.mac, 0.3)) < 0.25
    b.close()


def test_mac_flooding_a_busy_session_is_paused_not_dropped(fake, relay):
    setup_channel(fake)
    a, _ = two_macs(relay)
    fake.failures[HISTORY] = [{"delay": 2.0}]
    open_channel(a)
    wait_request(fake, HISTORY)
    count = 600
    a.mac.send_raw(b"".join(struct.pack(">4sBBI", b"DCRD", 1, PING, 0) for _ in range(count)))
    relay.wait_log("Session is behind on the Mac's requests, pausing them", timeout=2.0)
    a.expect(MESSAGE_BATCH, timeout=5)
    pongs = 0
    while pongs < count:
        t, _ = a.mac.recv_frame(timeout=5)
        pongs += t == PONG
    relay.wait_log("Session caught up, reading the Mac again")
    assert "stale" not in relay.log()
    assert max(pong_times(a.mac, 0.2)) < 0.25
    a.close()
