"""Voice calls through the relay while the end-to-end encryption group
changes under them (who commits, members coming and going, a new epoch, a
downgrade, a corrupted commit), the odd packets the Mac must still hear
cleanly, the speaker table's limit and a failed IP discovery. Sound is
measured both ways after every change, each time at a new frequency so that
what was heard before cannot pass for what is heard now.
"""

import math
import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from macsim import AUDIO_RATE, AUDIO_SILENCE, VOICE_STATUS, tone, tone_power  # noqa: E402
from voicecall import (FAKEVOICE, GUILD, Call, Player, clean_shares, join_call,  # noqa: E402
                       settle_dominant, voice_guild)

pytestmark = [pytest.mark.threads, pytest.mark.fakecord(heartbeat_interval=30000),
              pytest.mark.fakevoice(**FAKEVOICE)]


def mac_hears(call, user, freq, stage):
    """`user` speaks a tone at `freq`; the Mac hears it, clean."""
    call.voice.speak(user, freq=freq, level_db=-12)
    f, _ = settle_dominant(call.link, freq, tries=12)
    assert abs(f - freq) <= 10, f"{stage}: the Mac hears {f} Hz, not {freq} Hz"
    # Clean once it sounds: the tone carries nearly all of the sound.
    shares = clean_shares(call.link, freq)
    assert shares[-1] > 0.8, f"{stage}: the {freq} Hz tone is only {shares} of the sound"
    call.voice.silence(user)


def heard_from_mac(call, user, freq, stage):
    """The Mac plays a tone at `freq`; `user` hears it. Returns the
    participant's statistics as they were before and after."""
    before = dict(call.voice.heard(user, ms=20)["stats"])
    player = Player(call.link, tone(freq, 2.5, level=0.6))
    heard = call.voice.wait_heard(user, freq, ms=600)
    player.join()
    assert abs(heard["frequency"] - freq) <= 15, f"{stage}: {user} hears {heard}"
    return before, heard["stats"]


def both_ways(call, user, to_mac, from_mac, stage):
    mac_hears(call, user, to_mac, stage)
    return heard_from_mac(call, user, from_mac, stage)


def client_log(call, op, direction):
    return [e for e in call.client()["log"] if e["op"] == op and e["dir"] == direction]


def events(voice, what):
    return [e for e in voice.state()["events"] if e["what"] == what]


# ---------------------------------------------------------------- the group

@pytest.mark.parametrize("committer", ["client", "participant"])
def test_group_formed_by_either_side(fake, voice_server, relay, committer):
    # One participant: the group forms when the relay arrives, and the knob
    # decides whose commit wins. The relay either has its own commit
    # announced (op 29) or is welcomed (op 30).
    voice_server.knobs(committer=committer)
    call = join_call(relay, fake, voice_server)
    try:
        assert voice_server.settle()["formed"]
        formed = events(voice_server, "group formed")
        assert len(formed) == 1 and formed[0]["committer"].startswith(committer), formed
        assert client_log(call, 28, "in"), "the relay never sent its commit"
        announced, welcomed = client_log(call, 29, "out"), client_log(call, 30, "out")
        if committer == "client":
            assert announced and not welcomed, (announced, welcomed)
        else:
            assert welcomed and not announced, (announced, welcomed)
        assert call.client()["in_group"] and not call.client()["invalid_commits"]

        before, after = both_ways(call, call.participant, 440, 700, committer)
        assert after["dave_frames"] > before["dave_frames"], (before, after)
        assert after["decrypt_failures"] == before["decrypt_failures"], (before, after)
        assert after["plain_frames"] == before["plain_frames"], (before, after)
    finally:
        call.close()


@pytest.mark.parametrize("committer", ["client", "participant"])
def test_members_join_and_leave_mid_call(fake, voice_server, relay, committer):
    voice_server.knobs(committer=committer)
    call = join_call(relay, fake, voice_server)
    try:
        first = call.participant
        both_ways(call, first, 440, 700, "before")

        second = voice_server.add_participant()["user_id"]
        voice_server.settle()
        assert [e["member"] for e in events(voice_server, "member added")] == \
            [f"participant {second}"]
        both_ways(call, second, 520, 800, "after the join")
        mac_hears(call, first, 610, "the first after the join")

        voice_server.remove_participant(first)
        voice_server.settle()
        removed = events(voice_server, "member removed")
        assert [e["member"] for e in removed] == [f"participant {first}"], removed
        before, after = both_ways(call, second, 330, 900, "after the leave")
        assert after["dave_frames"] > before["dave_frames"], (before, after)
        client = call.client()
        assert client["in_group"] and not client["invalid_commits"], client["invalid_commits"]
        # The relay took part in both changes by committing to the proposals.
        assert len(client_log(call, 28, "in")) >= 3
    finally:
        call.close()


def test_prepare_epoch_forms_a_new_group(call):
    both_ways(call, call.participant, 440, 700, "before")
    packages = call.client()["key_packages"]
    call.voice.prepare_epoch()
    call.voice.settle()
    client = call.client()
    assert client_log(call, 24, "out"), "the fake never sent Prepare Epoch"
    assert client["key_packages"] == packages + 1, "no fresh key package for the new group"
    assert client["in_group"]
    assert len(events(call.voice, "group formed")) == 2
    before, after = both_ways(call, call.participant, 560, 850, "after the new epoch")
    assert after["dave_frames"] > before["dave_frames"], (before, after)
    assert after["decrypt_failures"] == before["decrypt_failures"], (before, after)


def test_downgrade_to_passthrough(call):
    both_ways(call, call.participant, 440, 700, "before")
    call.voice.downgrade()
    assert call.voice.state()["dave_version"] == 0
    ready = client_log(call, 23, "in")
    downgraded = events(call.voice, "downgraded")
    assert downgraded and ready[-1]["d"]["transition_id"] == downgraded[0]["transition_id"]
    # The participants now send plain Opus, and the Mac still hears them.
    # The relay's own frames stay end-to-end encrypted under the same key,
    # its nonces going on: the participants decrypt every one.
    before, after = both_ways(call, call.participant, 560, 850, "after the downgrade")
    assert after["dave_frames"] > before["dave_frames"], (before, after)
    assert after["plain_frames"] == before["plain_frames"], (before, after)
    assert after["decrypt_failures"] == before["decrypt_failures"], (before, after)


@pytest.mark.parametrize("when", ["welcome at the join", "commit mid-call"])
def test_recovery_after_a_corrupted_commit(fake, voice_server, relay, when):
    if when == "welcome at the join":
        voice_server.knobs(corrupt_commits=1)
    call = join_call(relay, fake, voice_server)
    try:
        if when == "commit mid-call":
            voice_server.settle()
            voice_server.knobs(corrupt_commits=1)
            voice_server.add_participant()
        assert voice_server.wait_for(lambda: call.client()["invalid_commits"]), \
            "the relay never reported the corrupted commit"
        voice_server.settle()
        # The transition the corrupted message belonged to is the one reported.
        evs = voice_server.state()["events"]
        at = next(i for i, e in enumerate(evs) if e["what"] == "corrupted a commit for a client")
        tid = [e["transition_id"] for e in evs[:at] if "transition_id" in e][-1]
        client = call.client()
        assert client["invalid_commits"] == [tid], (client["invalid_commits"], tid)
        # A fresh key package after the report, and the relay is back in the group.
        report = client_log(call, 31, "in")[0]
        assert report["d"]["transition_id"] == tid
        packages = client_log(call, 26, "in")
        assert len(packages) == 2 and packages[1]["t"] >= report["t"], packages
        assert voice_server.wait_for(lambda: call.client()["in_group"], 10)
        before, after = both_ways(call, call.participant, 470, 760, when)
        assert after["dave_frames"] > before["dave_frames"], (before, after)
        assert after["decrypt_failures"] == before["decrypt_failures"], (before, after)
    finally:
        call.close()


# ---------------------------------------------------------------- hearing

def quiet_problems(relay):
    """Warnings the relay logs for media it could not use."""
    marks = ("did not decrypt", "opus_decode error")
    return [line for line in relay.log().splitlines() if any(m in line for m in marks)]


DAVE_OFF = pytest.mark.fakevoice(**FAKEVOICE, dave=0)


@pytest.mark.parametrize("knobs", [
    pytest.param({"extension": True, "csrcs": 2}, id="extension-csrcs"),
    pytest.param({"padding": 13}, id="padding"),
    pytest.param({"csrcs": 15, "extension": True, "padding": 4}, id="all"),
    pytest.param({"csrcs": 3, "extension": True, "padding": 9}, marks=DAVE_OFF,
                 id="all-passthrough"),
])
def test_odd_packets_are_heard_cleanly(call, knobs):
    call.voice.knobs(**knobs)
    mac_hears(call, call.participant, 440, str(knobs))
    assert not quiet_problems(call.relay), quiet_problems(call.relay)


def test_silence_frames_end_a_burst_quietly(call):
    user = call.participant
    mac_hears(call, user, 440, "the first burst")   # ends in five silence frames
    time.sleep(0.3)
    quiet = call.link.record(0.5)
    peak = max(abs(x - AUDIO_SILENCE) for x in quiet)
    assert peak <= 2, f"after the silence frames the Mac hears sound {peak} steps high"
    mac_hears(call, user, 880, "the next burst")
    assert not quiet_problems(call.relay), quiet_problems(call.relay)


def tone_dbfs(samples, freq):
    """The level of the tone at `freq` in unsigned 8-bit samples, in dB
    below a full-scale sine."""
    p = tone_power(samples, freq)
    return 10 * math.log10(4 * p / 127 ** 2) if p > 0 else -math.inf


@pytest.mark.fakevoice(participants=17, dave=0, guild_id=GUILD)
def test_a_seventeenth_speaker_leaves_the_sixteen_alone(call):
    users = [p["user_id"] for p in call.voice.participants()]
    freqs = [300 + 100 * i for i in range(16)]
    for user, freq in zip(users, freqs):
        call.voice.speak(user, freq=freq, level_db=-30)
    deadline = time.monotonic() + 10
    while True:
        samples = call.link.record(0.5)
        levels = [tone_dbfs(samples, f) for f in freqs]
        if min(levels) > -40 or time.monotonic() > deadline:
            break
    assert min(levels) > -40, dict(zip(freqs, levels))
    # The first window with every tone may still hold the silence before the
    # last ones began: the levels to compare come from the next one.
    samples = call.link.record(0.5)
    levels = [tone_dbfs(samples, f) for f in freqs]

    call.voice.speak(users[16], freq=1950, level_db=-30)
    call.relay.wait_log("voice: no free speaker slots")
    # The fake encodes a new signal in one go on its event loop and then
    # sends the ticks it missed at once; what the Mac hears settles after that.
    call.link.record(1.0)
    samples = call.link.record(0.5)
    after = [tone_dbfs(samples, f) for f in freqs]
    moved = {f: round(a - b, 1) for f, b, a in zip(freqs, levels, after) if abs(a - b) > 3}
    assert not moved, f"tones changed level (dB) when the 17th spoke: {moved}"
    extra = tone_dbfs(samples, 1950)
    assert extra < min(after) - 20, (extra, min(after))


def envelope(samples, rate, centre, window_ms=20, hop_ms=10):
    """RMS per window (long enough to span a few pitch periods), one every
    `hop_ms`, the mean level `centre` removed."""
    out = []
    i = 0
    while True:
        a = round(i * rate * hop_ms / 1000)
        b = a + round(rate * window_ms / 1000)
        if b > len(samples):
            return out
        out.append(math.sqrt(sum((x - centre) ** 2 for x in samples[a:b]) / (b - a)))
        i += 1


def correlation(x, y):
    n = len(x)
    mx, my = sum(x) / n, sum(y) / n
    sxy = sum((a - mx) * (b - my) for a, b in zip(x, y))
    sxx = sum((a - mx) ** 2 for a in x)
    syy = sum((b - my) ** 2 for b in y)
    return sxy / math.sqrt(sxx * syy) if sxx and syy else 0.0


def test_speech_reaches_the_mac_in_shape(call):
    user = call.participant
    call.voice.speak(user, kind="speech", level_db=-12)
    call.link.record(1.5)
    heard = envelope(call.link.record(2.0), AUDIO_RATE, AUDIO_SILENCE)
    said = envelope(call.voice.said(user, ms=3000), 48000, 0)
    # What the Mac heard last was said a little before the source was read:
    # look for it up to 600 ms back. Each second is aligned on its own, so a
    # frame slipped on a busy machine does not pass for a changed sound.
    lags = range(0, 61)
    assert len(said) >= len(heard) + lags[-1], (len(said), len(heard))
    half = len(heard) // 2
    for name, part, back in (("first", heard[:half], len(heard) - half),
                             ("second", heard[half:], 0)):
        end = len(said) - back
        best = max((correlation(part, said[end - len(part) - lag:end - lag]), lag)
                   for lag in lags)
        assert best[0] > 0.8, \
            f"{name} second: envelope correlation {best[0]:.2f} at {best[1] * 10} ms"


# ---------------------------------------------------------------- failures

@pytest.mark.parametrize("answer", ["ignore", "short", "wrong_type"])
def test_failed_ip_discovery_ends_in_status_zero(fake, voice_server, relay, answer):
    voice_server.knobs(discovery=answer)
    voice_guild(fake)
    call = Call(relay, fake, voice_server)
    try:
        frames = call.join(timeout=30)
        statuses = [v for t, v in frames if t == VOICE_STATUS]
        assert [s["state"] for s in statuses] == [1, 0], (answer, frames)
        assert statuses[-1]["channel"] == call.channel
        assert events(voice_server, "ip discovery"), "the relay never tried IP discovery"
        relay.wait_log("voice: IP discovery failed")
        # Nothing is left behind: with answers again, the next join works.
        voice_server.knobs(discovery="answer")
        frames = call.join()
        assert [v["state"] for t, v in frames if t == VOICE_STATUS] == [1, 2], (answer, frames)
    finally:
        call.close()
