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
  participant's sound never stops: the media keeps flowing meanwhile);
- silent frames: a participant speaks a steady tone for SPEECH_SECONDS and
  the share of the Mac's 20 ms frames that hold no sound is counted (a frame
  the relay concealed counts as sound, as it does for the listener).

Each figure is taken twice: on loopback, and over the realistic path of
impair.py (the gateway stream delayed and cut into small segments, datagrams
delayed 40 +/- 20 ms, reordered and 1 % lost, both ways). Latencies are given
as median and 95th percentile.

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
from impair import ImpairedPath  # noqa: E402
from macsim import AUDIO_FRAME_BYTES, AUDIO_RATE, AUDIO_SILENCE, tone  # noqa: E402
from textchat import FakeRelay  # noqa: E402
from voicecall import FAKEVOICE, Player, join_call  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "20"))
IDLE_SECONDS = 10
SPEECH_SECONDS = int(os.environ.get("SPEECH_SECONDS", "30"))
SILENT_STEPS = 2  # a frame whose samples all lie this close to 0x80 holds no sound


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


# The relay's VOICE_RESUME_STABLE_MS (10 s) and a margin.
FLAP_WINDOW_S = 10.5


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
    Player(link, tone(700, 80.0, level=0.6))
    time.sleep(0.5)
    # A drop within FLAP_WINDOW_S of a Resumed makes the relay back off before
    # it resumes again (a server that drops every resumed connection): each
    # close waits that long, so every round measures a first resume.
    for _ in range(6):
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
        time.sleep(FLAP_WINDOW_S)
    return to_resumed, to_sound


def silent_share(call):
    """The share of the Mac's 20 ms frames without sound while a participant
    speaks a steady tone, after the first half second."""
    voice, who, link = call.voice, call.participant, call.link
    voice.speak(who, freq=440, level_db=-12)
    link.record(0.5)
    sound = link.record(SPEECH_SECONDS, timeout=SPEECH_SECONDS + 30)
    voice.silence(who)
    frames = [sound[i:i + AUDIO_FRAME_BYTES]
              for i in range(0, len(sound) - AUDIO_FRAME_BYTES + 1, AUDIO_FRAME_BYTES)]
    silent = sum(1 for f in frames if all(abs(x - AUDIO_SILENCE) <= SILENT_STEPS for x in f))
    return silent / len(frames), len(frames)


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def idle_share(relay):
    time.sleep(1.0)
    t0, c0 = time.monotonic(), cpu_seconds(relay.proc.pid)
    time.sleep(IDLE_SECONDS)
    return (cpu_seconds(relay.proc.pid) - c0) / (time.monotonic() - t0)


def describe(name, values, limit, path_ms=0):
    """`path_ms`: what the path itself adds, on top of the relay's own limit."""
    if not values:
        print(f"  {name}: no samples")
        return
    med = statistics.median(values)
    shown = f"{limit} ms + path {path_ms} ms" if path_ms else f"{limit} ms"
    print(f"  {name}: median {med:.1f} ms, p95 {percentile(values, 0.95):.1f}, "
          f"min {min(values):.1f}, max {max(values):.1f}, n={len(values)} (limit {shown}) "
          f"{'ok' if med <= limit + path_ms else 'OVER'}")


def measure(ca, tmp, label, over_path):
    print(f"{label}:")
    fake = FakeDiscord(ca, heartbeat_interval=30000)
    fake.start()
    voice = FakeVoice(ca, **FAKEVOICE).start()
    fake.voice_endpoint = voice.endpoint
    fake.on_voice_join = voice.join_hook()
    path = None
    if over_path:
        path = ImpairedPath(voice.endpoint, voice.udp_port).start()
        fake.voice_endpoint = path.endpoint
        voice.knobs(ready_udp_port=path.udp_port)
    relay = FakeRelay(tmp / label.replace(" ", "-"), fake, log_level="info")
    try:
        call = join_call(relay, fake, voice)
        share = idle_share(relay)
        print(f"  idle call: {100 * share:.2f} % of a core over {IDLE_SECONDS} s (limit 2 %) "
              f"{'ok' if share <= 0.02 else 'OVER'}")
        path_ms = path.udp_delay_ms if path else 0
        describe("participant packet -> Mac audio", participant_to_mac(call), 30, path_ms)
        mic = mac_to_rtp(call)
        describe("Mac microphone frame -> RTP packet", mic, 25, path_ms)
        if len(mic) >= 20:
            # A backlog that never drains shows as a delay that grows.
            print(f"    first 10 frames: median {statistics.median(mic[:10]):.1f} ms, "
                  f"last 10: {statistics.median(mic[-10:]):.1f} ms")
        silent, frames = silent_share(call)
        print(f"  silent 20 ms frames while a participant speaks: {100 * silent:.2f} % of "
              f"{frames} (goal 2 %) {'ok' if silent <= 0.02 else 'OVER'}")
        to_resumed, to_sound = resume_times(call)
        describe("gateway closed -> Resumed", to_resumed, 1000)
        describe("gateway closed -> Mac's sound reaches the voice server", to_sound, 1000)
        if path:
            print(f"  path: {path.stats()}")
        call.close()
    finally:
        relay.stop()
        voice.stop()
        if path:
            path.stop()
        fake.stop()


def main():
    tmp = Path(tempfile.mkdtemp(prefix="vl-measure-voice-"))
    ca = make_test_ca(str(tmp / "ca"))
    measure(ca, tmp, "loopback", over_path=False)
    measure(ca, tmp, "realistic path", over_path=True)


if __name__ == "__main__":
    main()
