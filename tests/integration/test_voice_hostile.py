"""Voice calls against a hostile path and a hostile voice server: datagrams
from strangers, packets replayed from another address and from the server's
own, a flood of WebSocket pings, and garbage DAVE commits and welcomes. The
Mac's sound stays clean and live, and the relay's answers and log stay
bounded.
"""

import os
import random
import socket
import struct
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from macsim import AUDIO_FRAME_BYTES, AUDIO_SILENCE, tone_power  # noqa: E402
from voicecall import FAKEVOICE, clean_shares, settle_dominant  # noqa: E402

pytestmark = [pytest.mark.threads, pytest.mark.fakecord(heartbeat_interval=30000),
              pytest.mark.fakevoice(**FAKEVOICE)]

DAVE_OFF = pytest.mark.fakevoice(**FAKEVOICE, dave=0)


def silent_share(samples):
    """The share of the 20 ms frames in `samples` that carry no sound."""
    frames = [samples[i:i + AUDIO_FRAME_BYTES]
              for i in range(0, len(samples) - AUDIO_FRAME_BYTES + 1, AUDIO_FRAME_BYTES)]
    quiet = sum(1 for f in frames if max(abs(x - AUDIO_SILENCE) for x in f) <= 2)
    return quiet / len(frames)


def quiet_shares(link, tries=3, limit=0.02):
    """Silent shares of half seconds of the Mac's sound, recorded until one
    is at most `limit` or `tries` were taken (a busy machine may starve one
    stretch, as clean_shares allows); the last share decides."""
    shares = []
    while len(shares) < tries and not (shares and shares[-1] <= limit):
        shares.append(round(silent_share(link.record(0.5)), 2))
    return shares


def relay_udp(call):
    """The relay's UDP address as the voice server saw it."""
    udp = call.client()["udp"]
    return udp["address"], udp["port"]


class Flood:
    """Datagrams shaped like the participants' RTP (their SSRCs, random
    sequence numbers, nonces and bodies) from a port of its own, `rate` a
    second (None: as fast as this machine sends them), on a thread of its
    own."""

    def __init__(self, target, ssrcs, rate=None):
        self.target = target
        self.ssrcs = ssrcs
        self.rate = rate
        self.sent = 0
        self.stop = threading.Event()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        rnd = random.Random(7)
        packets = [struct.pack(">BBHII", 0x80, 0x78, rnd.randrange(65536), 0, s)
                   + rnd.randbytes(96) for s in self.ssrcs for _ in range(64)]
        start = time.monotonic()
        while not self.stop.is_set():
            for p in packets:
                try:
                    self.sock.sendto(p, self.target)
                except OSError:  # the kernel's answer to a port that refuses
                    pass
            self.sent += len(packets)
            if self.rate:
                ahead = self.sent / self.rate - (time.monotonic() - start)
                if ahead > 0:
                    time.sleep(ahead)

    def end(self):
        self.stop.set()
        self.thread.join(5)
        self.sock.close()
        return self.sent


def test_datagrams_from_strangers_never_reach_the_mac(call):
    call.voice.speak(call.participant, freq=440, level_db=-12)
    f, _ = settle_dominant(call.link, 440)
    assert abs(f - 440) <= 10, f
    ssrcs = [p["ssrc"] for p in call.voice.participants()]
    # 50,000 a second: enough to silence a quarter of the frames of a relay
    # that reads them, little enough to leave the machine's cores to the call.
    flood = Flood(relay_udp(call), ssrcs, rate=50000)
    try:
        time.sleep(0.3)
        quiet = quiet_shares(call.link)
        shares = clean_shares(call.link, 440)
    finally:
        sent = flood.end()
    assert sent > 20000, f"only {sent} datagrams sent"
    # The kernel drops them before the relay sees one: the speech is not cut.
    assert quiet[-1] <= 0.02, quiet
    assert shares[-1] > 0.8, shares


def tone_level(samples, freq):
    return tone_power(samples, freq) ** 0.5


@DAVE_OFF
@pytest.mark.parametrize("source", ["server", "stranger"])
def test_replayed_packets_are_not_played_again(call, source):
    # Without DAVE only the transport protects the stream. The participant
    # speaks a 1000 Hz tone, then a 440 Hz one; while it speaks the second,
    # the packets of the first come again, far enough behind in sequence to
    # pass for a sender that started its numbers over.
    call.voice.speak(call.participant, freq=1000, level_db=-12)
    f, _ = settle_dominant(call.link, 1000, low=200, high=2000)
    assert abs(f - 1000) <= 10, f
    first = call.link.record(1.0)
    call.voice.speak(call.participant, freq=440, level_db=-12)
    time.sleep(3.0)
    # Everything from 4.5 s to 3.1 s ago: the 1000 Hz tone, 150 packets back.
    replay = call.voice.replay(call.client()["id"], ms=4500, skip_ms=3100, source=source)
    assert replay["packets"] > 40, replay
    during = call.link.record(max(replay["ms"], 500) / 1000.0 + 0.2)
    assert tone_level(first, 1000) > 10 * max(tone_level(first, 440), 0.01)
    assert tone_level(during, 1000) < tone_level(first, 1000) / 20, \
        f"the replay from the {source} was played"
    assert tone_level(during, 440) > tone_level(first, 1000) / 3, "the 440 Hz tone went"


def test_ping_flood_leaves_the_audio_flowing(call):
    call.voice.speak(call.participant, freq=440, level_db=-12)
    f, _ = settle_dominant(call.link, 440)
    assert abs(f - 440) <= 10, f
    # 3,000,000 pings in one write: the relay reads a few in each poll.
    call.voice.inject(pings=3000000)
    quiet = quiet_shares(call.link)
    shares = clean_shares(call.link, 440)
    assert quiet[-1] <= 0.02, quiet
    assert shares[-1] > 0.8, shares


def test_garbage_commits_and_welcomes_get_bounded_answers(call, relay):
    call.voice.speak(call.participant, freq=440, level_db=-12)
    f, _ = settle_dominant(call.link, 440)
    assert abs(f - 440) <= 10, f
    before = call.client()
    log_before = len(relay.log().splitlines())
    seq = before["seq"]  # the server's own numbering stays intact
    for i in range(80):
        tid = 0x1000 + i
        call.voice.inject(binary=struct.pack(">HBH", seq, 29, tid) + b"not a commit")
        call.voice.inject(binary=struct.pack(">HBH", seq, 30, tid) + b"not a welcome")
    time.sleep(1.0)
    call.voice.settle()
    after = call.client()
    recoveries = len(after["invalid_commits"]) - len(before["invalid_commits"])
    key_packages = after["key_packages"] - before["key_packages"]
    assert 1 <= recoveries <= 4, recoveries
    assert 1 <= key_packages <= 8, key_packages
    new_lines = relay.log().splitlines()[log_before:]
    loud = [line for line in new_lines if "[WARN ]" in line or "[ERROR]" in line]
    assert len(loud) <= 50, "\n".join(loud[:60])
    # The server adds the relay again after its recovery; the Mac hears on.
    call.voice.speak(call.participant, freq=660, level_db=-12)
    f, _ = settle_dominant(call.link, 660, tries=12)
    assert abs(f - 660) <= 10, f


def test_a_server_that_drops_every_resumed_connection_is_resumed_ever_more_slowly(call):
    voice = call.voice
    client_id = call.client()["id"]
    since = len(voice.events())
    voice.close_client(client_id, 4015, "flap")
    end = time.monotonic() + 3.5
    seen = since
    while time.monotonic() < end:
        evs = voice.events(since=seen)
        seen += len(evs)
        if any(e["what"] == "resumed" for e in evs):
            voice.close_client(client_id, 4015, "flap")
        time.sleep(0.01)
    resumed = [e["t"] for e in voice.events("resumed", since=since)]
    # At once, then after 1 s and 2 s: not a resume for every connection the
    # server accepts.
    assert 2 <= len(resumed) <= 4, resumed
    assert resumed[1] - resumed[0] >= 900, resumed
    # The server holds the next one: the call goes on.
    voice.wait_event("resumed", since=seen, timeout=10)
    call.voice.speak(call.participant, freq=520, level_db=-12)
    f, _ = settle_dominant(call.link, 520, tries=12)
    assert abs(f - 520) <= 10, f
