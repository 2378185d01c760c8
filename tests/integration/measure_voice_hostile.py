"""Measures a voice call through the relay against a hostile path and a
hostile fake voice server:

- strangers' datagrams: a participant speaks while another port sends
  datagrams shaped like its RTP as fast as this machine can; the share of
  the Mac's 20 ms frames that are silent over 2 s, and the rate sent;
- replays (DAVE off): a participant's 1000 Hz tone, then a 440 Hz one, and
  while that plays the first tone's packets sent again (150 behind) from the
  voice server's own socket and from another port; the first tone's level at
  the Mac during each replay against its level before (dB);
- a ping flood: 3,000,000 WebSocket pings in one write while a participant
  speaks; the share of silent frames and the longest silent stretch at the
  Mac over the next 6 s;
- garbage DAVE frames: 80 commits and 80 welcomes that do not parse; the op
  31 recoveries and key packages the relay answers with, and its warning and
  error lines;
- a voice server that drops each connection as soon as it has resumed it:
  the resumes completed in 8 s.

Not a test (pytest does not collect it); run it by hand:

    VLRELAY_BIN=build/vlrelay /usr/bin/python3 tests/integration/measure_voice_hostile.py
"""

import math
import os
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
from fakevoice.control import FakeVoice  # noqa: E402
from macsim import AUDIO_FRAME_BYTES, AUDIO_SILENCE, tone_power  # noqa: E402
from test_voice_hostile import Flood, relay_udp, silent_share  # noqa: E402
from textchat import FakeRelay  # noqa: E402
from voicecall import FAKEVOICE, join_call, settle_dominant  # noqa: E402


def longest_silence_ms(samples):
    run = best = 0
    for i in range(0, len(samples) - AUDIO_FRAME_BYTES + 1, AUDIO_FRAME_BYTES):
        quiet = max(abs(x - AUDIO_SILENCE) for x in samples[i:i + AUDIO_FRAME_BYTES]) <= 2
        run = run + 1 if quiet else 0
        best = max(best, run)
    return best * 20


def speaking(call, freq):
    call.voice.speak(call.participant, freq=freq, level_db=-12)
    settle_dominant(call.link, freq, low=200, high=2000)


def strangers(call):
    speaking(call, 440)
    flood = Flood(relay_udp(call), [p["ssrc"] for p in call.voice.participants()])
    t0 = time.monotonic()
    time.sleep(0.2)
    sound = call.link.record(2.0)
    sent = flood.end()
    rate = sent / (time.monotonic() - t0)
    print(f"strangers' datagrams: {rate:,.0f}/s sent; silent frames during speech "
          f"{100 * silent_share(sound):.1f} %")


def replays(call):
    for source in ("server", "stranger"):
        speaking(call, 1000)
        before = call.link.record(1.0)
        call.voice.speak(call.participant, freq=440, level_db=-12)
        time.sleep(3.0)
        r = call.voice.replay(call.client()["id"], ms=4500, skip_ms=3100, source=source)
        during = call.link.record(max(r["ms"], 500) / 1000.0 + 0.2)
        p0, p1 = tone_power(before, 1000), tone_power(during, 1000)
        db = 10 * math.log10(p1 / p0) if p1 > 0 else -math.inf
        print(f"replay of {r['packets']} packets from the {source} 3 s later: the old tone "
              f"at {db:.1f} dB of its first level")


def ping_flood(call):
    speaking(call, 440)
    call.voice.inject(pings=3000000)
    sound = call.link.record(6.0, timeout=30)
    print(f"3,000,000 pings: silent frames during speech {100 * silent_share(sound):.1f} %, "
          f"longest silence {longest_silence_ms(sound)} ms")


def garbage(call, relay):
    before = call.client()
    lines = len(relay.log().splitlines())
    seq = before["seq"]  # the server's own: a later resume stays possible
    for i in range(80):
        call.voice.inject(binary=struct.pack(">HBH", seq, 29, 0x1000 + i) + b"junk")
        call.voice.inject(binary=struct.pack(">HBH", seq, 30, 0x1000 + i) + b"junk")
    time.sleep(2.0)
    after = call.client()
    loud = [x for x in relay.log().splitlines()[lines:] if "[WARN ]" in x or "[ERROR]" in x]
    print(f"80 garbage commits and 80 welcomes: "
          f"{len(after['invalid_commits']) - len(before['invalid_commits'])} op 31, "
          f"{after['key_packages'] - before['key_packages']} key packages, "
          f"{len(loud)} warning and error lines")


def flapping(call):
    voice = call.voice
    client_id = call.client()["id"]
    since = len(voice.events())
    voice.close_client(client_id, 4015, "measure")
    end = time.monotonic() + 8.0
    seen = since
    while time.monotonic() < end:
        evs = voice.events(since=seen)
        seen += len(evs)
        if any(e["what"] == "resumed" for e in evs):
            voice.close_client(client_id, 4015, "measure")
        time.sleep(0.01)
    resumed = len([e for e in voice.events(since=since) if e["what"] == "resumed"])
    print(f"a server that drops each resumed connection at once: {resumed} resumes in 8 s")


def call_with(tmp, ca, name, **fakevoice):
    fake = FakeDiscord(ca, heartbeat_interval=30000)
    fake.start()
    voice = FakeVoice(ca, **{**FAKEVOICE, **fakevoice}).start()
    fake.voice_endpoint = voice.endpoint
    fake.on_voice_join = voice.join_hook()
    relay = FakeRelay(tmp / name, fake, log_level="info")
    return fake, voice, relay, join_call(relay, fake, voice)


def main():
    tmp = Path(tempfile.mkdtemp(prefix="vl-measure-hostile-"))
    ca = make_test_ca(str(tmp / "ca"))
    for name, knobs, steps in (("flap", {}, ("flapping",)),
                               ("dave", {}, ("strangers", "garbage", "ping")),
                               ("plain", {"dave": 0}, ("replays",))):
        fake, voice, relay, call = call_with(tmp, ca, name, **knobs)
        try:
            for step in steps:
                if step == "strangers":
                    strangers(call)
                elif step == "ping":
                    ping_flood(call)
                elif step == "garbage":
                    garbage(call, relay)
                elif step == "flapping":
                    flapping(call)
                else:
                    replays(call)
            call.close()
        finally:
            relay.stop()
            voice.stop()
            fake.stop()


if __name__ == "__main__":
    main()
