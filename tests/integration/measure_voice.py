"""Measures a voice call through the relay against the fake service and the
fake voice server (DAVE on):

- a participant's packet to the Mac's audio: a participant starts speaking
  after a pause, and the time from the send of its first packet to the
  arrival of the first audio-link frame with sound in it, over ROUNDS starts;
- a Mac microphone frame to its RTP packet: the Mac plays a tone of 100
  frames paced like its sound input, and each frame's send time is paired
  with the arrival of the matching non-silence packet at the voice server;
- an idle call: the relay's processor time over 10 s with the call up, the
  audio link open and nobody speaking, as a share of one core;
- a resume: the fake voice server closes the relay's gateway connection with
  4015 while the Mac plays a tone, ten times; the time from the close to
  Resumed, and to the first sound packet from the Mac after it (the
  participant's sound never stops: the media keeps flowing meanwhile).

Not a test (pytest does not collect it); run it by hand:

    VLRELAY_BIN=build/vlrelay /usr/bin/python3 tests/integration/measure_voice.py
"""

import os
import statistics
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
from macsim import tone  # noqa: E402
from textchat import FakeRelay  # noqa: E402
from voicecall import FAKEVOICE, Player, join_call  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "15"))
IDLE_SECONDS = 10


def wall_minus_monotonic_ms():
    """Wall-clock ms minus monotonic ms: the fake voice server reports wall
    times, the audio link monotonic ones."""
    return time.time() * 1000 - time.monotonic() * 1000


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def participant_to_mac(call):
    voice, who, link = call.voice, call.participant, call.link
    out = []
    for _ in range(ROUNDS):
        voice.silence(who)
        time.sleep(0.6)
        mark = time.monotonic()
        voice.speak(who, freq=440, level_db=-12)
        heard = link.first_sound_after(mark, threshold=8, timeout=5)
        start = voice.timing(who)["burst_start"]
        if heard is None or start is None:
            continue
        out.append(heard * 1000 + wall_minus_monotonic_ms() - start)
    voice.silence(who)
    return out


def mac_to_rtp(call):
    voice, link = call.voice, call.link
    client = call.client()
    before = len(voice.client_timing(client["id"]))
    first = len(link.sent)
    link.play(tone(700, 2.0, level=0.6))
    time.sleep(0.5)
    sent = link.sent[first:]
    packets = [p for p in voice.client_timing(client["id"])[before:] if not p["silence"]]
    offset = wall_minus_monotonic_ms()
    return [p["t"] - (s[0] * 1000 + offset) for s, p in zip(sent, packets)]


def resume_times(call):
    voice, link = call.voice, call.link
    client_id = call.client()["id"]
    to_resumed, to_sound = [], []
    Player(link, tone(700, 20.0, level=0.6))
    time.sleep(0.5)
    for _ in range(10):
        since = len(voice.events())
        voice.close_client(client_id, 4015, "measure")
        closing = voice.wait_event("closing client", since=since)
        resumed = voice.wait_event("resumed", since=since)
        if not closing or not resumed:
            continue
        sound = voice.wait_for(lambda: next((r["t"] for r in voice.client_timing(client_id)
                                             if r["t"] > resumed["t"] and not r["silence"]),
                                            None))
        to_resumed.append(resumed["t"] - closing["t"])
        if sound:
            to_sound.append(sound - closing["t"])
        time.sleep(1.0)
    return to_resumed, to_sound


def idle_share(relay):
    time.sleep(1.0)
    t0, c0 = time.monotonic(), cpu_seconds(relay.proc.pid)
    time.sleep(IDLE_SECONDS)
    return (cpu_seconds(relay.proc.pid) - c0) / (time.monotonic() - t0)


def describe(name, values, limit):
    if not values:
        print(f"{name}: no samples")
        return
    med = statistics.median(values)
    print(f"{name}: median {med:.1f} ms, min {min(values):.1f}, max {max(values):.1f}, "
          f"n={len(values)} (limit {limit} ms) {'ok' if med <= limit else 'OVER'}")


def main():
    tmp = Path(tempfile.mkdtemp(prefix="vl-measure-voice-"))
    ca = make_test_ca(str(tmp / "ca"))
    fake = FakeDiscord(ca, heartbeat_interval=30000)
    fake.start()
    voice = FakeVoice(ca, **FAKEVOICE).start()
    fake.voice_endpoint = voice.endpoint
    fake.on_voice_join = voice.join_hook()
    relay = FakeRelay(tmp / "relay", fake, log_level="info")
    try:
        call = join_call(relay, fake, voice)
        share = idle_share(relay)
        print(f"idle call: {100 * share:.2f} % of a core over {IDLE_SECONDS} s (limit 2 %) "
              f"{'ok' if share <= 0.02 else 'OVER'}")
        describe("participant packet -> Mac audio", participant_to_mac(call), 30)
        mic = mac_to_rtp(call)
        describe("Mac microphone frame -> RTP packet", mic, 25)
        if len(mic) >= 20:
            # A backlog that never drains shows as a delay that grows.
            print(f"  first 10 frames: median {statistics.median(mic[:10]):.1f} ms, "
                  f"last 10: {statistics.median(mic[-10:]):.1f} ms")
        to_resumed, to_sound = resume_times(call)
        describe("gateway closed -> Resumed", to_resumed, 1000)
        describe("gateway closed -> Mac's sound reaches the voice server", to_sound, 1000)
        call.close()
    finally:
        relay.stop()
        voice.stop()
        fake.stop()


if __name__ == "__main__":
    main()
