"""A call that goes on through what the service does to it meanwhile: the
voice gateway connection dropping (resumed, with the media, the encryption
group and the audio link kept), a move to another channel and a move to
another voice server.
"""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from macsim import (AUDIO_FRAME_BYTES, AUDIO_RATE, VOICE_MEMBERS, VOICE_STATUS, decode_voice_members,  # noqa: E402
                    tone, tone_power)
from textchat import channel  # noqa: E402
from voicecall import (FAKEVOICE, GUILD, Player, join_call, no_status_within,  # noqa: E402
                       settle_dominant, voice_guild)

pytestmark = [pytest.mark.threads, pytest.mark.fakecord(heartbeat_interval=30000),
              pytest.mark.fakevoice(**FAKEVOICE)]

STAGE = "300000000000000003"


def hears(call, freq):
    f, _ = settle_dominant(call.link, freq)
    return abs(f - freq) <= 10


def heard_by(call, freq):
    """The participant hears the Mac's microphone at `freq`."""
    heard = call.voice.wait_heard(call.participant, freq, ms=400)
    return heard.get("frequency") is not None and abs(heard["frequency"] - freq) <= 15


def longest_quiet_ms(samples, freq):
    """The longest run of 20 ms frames in which the tone at `freq` is more
    than 20 dB below its median level, in ms."""
    powers = [tone_power(samples[i:i + AUDIO_FRAME_BYTES], freq)
              for i in range(0, len(samples) - AUDIO_FRAME_BYTES + 1, AUDIO_FRAME_BYTES)]
    floor = sorted(powers)[len(powers) // 2] / 100
    run = longest = 0
    for p in powers:
        run = run + 1 if p < floor else 0
        longest = max(longest, run)
    return longest * 20


def mic_back_after(voice, client_id, since_ms):
    """Wall time (ms) of the first sound packet from the relay after `since_ms`."""
    def first():
        return next((r["t"] for r in voice.client_timing(client_id)
                     if r["t"] > since_ms and not r["silence"]), None)
    return voice.wait_for(first, timeout=10)


# ---------------------------------------------------------------- resume

@pytest.mark.parametrize("how", ["close 4015", "close 1001", "drop", "reset"])
def test_dropped_connection_is_resumed_mid_sentence(call, how):
    """The voice server closes with a code that allows a resume, or the
    connection just breaks, while both sides talk: the relay resumes, the
    Mac hears at most a short gap, the participant hears the Mac again, and
    neither a new Identify nor a key package nor a commit was needed."""
    voice = call.voice
    voice.speak(call.participant, freq=500)
    assert hears(call, 500)
    player = Player(call.link, tone(600, 10.0))
    assert heard_by(call, 600)
    before = call.client()
    since = len(voice.events())
    start = call.link.audio_bytes()
    if how.startswith("close"):
        voice.close_client(before["id"], int(how.split()[1]), "going away")
    else:
        voice.drop_client(before["id"], reset=how == "reset")
    resumed = voice.wait_event("resumed", since=since, client=before["id"])
    assert resumed, voice.events(since=since)
    assert (resumed["identifies"], resumed["key_packages"], resumed["commits"]) == \
        (before["identifies"], before["key_packages"], before["commits"])
    assert call.relay.wait_log("voice: resumed \\d+ms after the connection was lost")

    sound = call.link.wait_audio(start + 2 * AUDIO_RATE, timeout=15)[start:start + 2 * AUDIO_RATE]
    assert longest_quiet_ms(sound, 500) <= 300
    assert hears(call, 500)
    back = mic_back_after(voice, before["id"], resumed["t"])
    assert back is not None, "the participant never heard the Mac again"
    assert heard_by(call, 600)
    assert no_status_within(call, 0.5), "the Mac was told of a change"
    player.join()


def test_unacknowledged_heartbeats_count_as_a_drop(fake, voice_server, relay):
    voice_server.knobs(heartbeat_interval=1000)
    call = join_call(relay, fake, voice_server)
    voice = call.voice
    voice.speak(call.participant, freq=500)
    since = len(voice.events())
    voice.withhold_heartbeat_ack(True)
    assert relay.wait_log("voice: no heartbeat ACK for \\d+ms, the connection is dead")
    voice.withhold_heartbeat_ack(False)
    assert voice.wait_event("resumed", since=since)
    assert hears(call, 500)
    player = Player(call.link, tone(600, 3.0))
    assert heard_by(call, 600)
    player.join()
    call.close()


@pytest.mark.parametrize("how", ["refused", "unreachable"])
def test_failed_resume_ends_the_call_and_tells_the_mac(call, how):
    voice, relay, fake = call.voice, call.relay, call.fake
    if how == "refused":
        voice.refuse_resume(True)
    else:
        voice.knobs(refuse_upgrade=503)
    since = len(voice.events())
    before = len([m for m in fake.gw_conns[-1].received if m.get("op") == 4])
    voice.close_client(call.client()["id"], 4015, "going away")
    status = call.next_status(timeout=15)
    assert status == {"state": 0, "channel": call.channel, "name": ""}
    if how == "refused":
        assert relay.wait_log(r"voice: resume refused \(close code 4006\), ending the call")
        assert len(voice.events("resume refused", since)) == 1
    else:
        assert relay.wait_log("voice: could not resume after 5 attempts, ending the call")
        assert len(voice.events("upgrade refused", since)) == 5
    assert call.link.wait_closed(5)
    # The service hears that the account left, and a new join works.
    assert fake.wait_for(lambda: [m for m in fake.gw_conns[-1].received
                                  if m.get("op") == 4][before:])
    voice.knobs(refuse_resume=False, refuse_upgrade=0)
    frames = call.join()
    assert [v["state"] for t, v in frames if t == VOICE_STATUS] == [1, 2], frames


def test_group_changes_during_a_drop_are_replayed_and_handled_once(call):
    """A member joins while the relay is away; the server replays what it
    missed after Resumed. The relay takes each message once: the newcomer is
    heard and hears the Mac."""
    voice = call.voice
    before = call.client()
    since = len(voice.events())
    voice.delay_resumed(1500)
    voice.drop_client(before["id"])
    newcomer = voice.add_participant()["user_id"]
    resumed = voice.wait_event("resumed", since=since, timeout=15)
    assert resumed and resumed["replayed"] > 0, voice.events(since=since)
    voice.speak(newcomer, freq=800)
    assert hears(call, 800)
    player = Player(call.link, tone(600, 4.0))
    heard = voice.wait_heard(newcomer, 600, ms=400)
    assert heard.get("frequency") is not None and abs(heard["frequency"] - 600) <= 15, heard
    player.join()
    after = call.client()
    assert after["identifies"] == before["identifies"]
    assert after["key_packages"] == before["key_packages"]
    assert after["commits"] - before["commits"] <= 1
    assert "voice: failed" not in call.relay.log()


# ---------------------------------------------------------------- moves

@pytest.fixture
def stage(fake):
    """A second voice channel in the call's guild, before the Mac logs in."""
    voice_guild(fake)
    fake.guilds[-1]["channels"].append(channel(STAGE, "Stage", 2, position=2))
    yield STAGE


def test_move_to_another_channel_during_a_call(fake, voice_server, relay, stage):
    call = join_call(relay, fake, voice_server)
    call.voice.speak(call.participant, freq=500)
    assert hears(call, 500)
    fake.dispatch("VOICE_STATE_UPDATE", fake.voice_state(GUILD, stage))
    status = call.next_status()
    assert status == {"state": 2, "channel": call.session.channels["Stage"], "name": "Stage"}
    members = decode_voice_members(call.session.expect(VOICE_MEMBERS, timeout=5))
    assert members["channel"] == status["channel"]
    assert [m["name"] for m in members["members"]] == ["Mac Fan"], members
    # The same call goes on: still heard, nothing reconnected.
    assert hears(call, 500)
    assert len(voice_server.clients()) == 1
    call.close()


def test_new_voice_server_during_a_call_replaces_it(call):
    fake, voice = call.fake, call.voice
    fake.dispatch("VOICE_SERVER_UPDATE", {"token": fake.voice_token, "guild_id": GUILD,
                                          "endpoint": voice.endpoint})
    assert [call.next_status()["state"] for _ in range(2)] == [1, 2]
    clients = voice.clients()
    assert len(clients) == 2 and clients[0]["closed"] and not clients[1]["closed"]
    # The old call's audio link went with it; the Mac links again and hears
    # and is heard on the new one.
    assert call.link.wait_closed(5)
    call.open_link()
    assert call.wait_linked()
    voice.speak(call.participant, freq=700)
    assert hears(call, 700)
    player = Player(call.link, tone(600, 3.0))
    assert heard_by(call, 600)
    player.join()
