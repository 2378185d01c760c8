"""Voice calls from the Mac through the relay, against the fake service and
the fake voice server: joining, hearing the participants on the audio link,
being heard by them, leaving, and calls that fail or end by themselves.
Sound is measured (frequencies and levels), not compared byte for byte.
"""

import os
import struct
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from macsim import (AUDIO_FRAME_BYTES, AUDIO_RATE, AudioLink, VOICE_JOIN, VOICE_LEAVE,  # noqa: E402
                    VOICE_MEMBERS, VOICE_SPEAKING, VOICE_STATUS, decode_voice_members,
                    decode_voice_speaking, dominant_frequency, level_db, tone)
from textchat import ME_ID, channel, guild  # noqa: E402
from voicecall import (FAKEVOICE, GUILD, VOICE_CHANNEL, VOICE_NAME, Call, Player,  # noqa: E402
                       join_call, name_participants, no_status_within, settle_dominant,
                       clean_shares, voice_guild)

pytestmark = [pytest.mark.threads, pytest.mark.fakecord(heartbeat_interval=30000),
              pytest.mark.fakevoice(**FAKEVOICE)]


def test_join_reaches_the_voice_server_and_tells_the_mac(fake, voice_server, relay):
    voice_server.knobs(token=fake.voice_token)
    voice_guild(fake)
    name_participants(fake, voice_server)
    call = Call(relay, fake, voice_server)
    frames = call.join()

    # The gateway got the voice state update for the guild and channel.
    op4 = [m for m in fake.gw_conns[-1].received if m.get("op") == 4]
    assert op4 and op4[0]["d"]["guild_id"] == GUILD
    assert op4[0]["d"]["channel_id"] == VOICE_CHANNEL

    # VOICE_STATUS 1, then 2 with the channel's name, then the members: the
    # own entry first, then the participant under its guild nickname.
    statuses = [v for t, v in frames if t == VOICE_STATUS]
    assert [s["state"] for s in statuses] == [1, 2], frames
    assert all(s["channel"] == call.channel for s in statuses)
    assert statuses[0]["name"] == "" and statuses[1]["name"] == VOICE_NAME
    last = frames[-1]
    assert last[0] == VOICE_MEMBERS and last[1]["channel"] == call.channel
    names = [m["name"] for m in last[1]["members"]]
    assert names == [fake.me["global_name"], "Nick 1"], last
    assert all(m["speaking"] == 0 for m in last[1]["members"])
    assert len({m["user"] for m in last[1]["members"]}) == 2

    # Identify as the voice server saw it.
    ident = call.client()["identify"]
    assert ident["server_id"] == GUILD
    assert ident["user_id"] == ME_ID == fake.me["id"]
    assert ident["session_id"] == fake.voice_session_id
    assert ident["token_present"] is True
    assert ident.get("max_dave_protocol_version", 0) >= 1

    # The voice token and the transport key never reach the log or stderr.
    key = voice_server.secret_key(call.client()["id"])
    call.close()
    relay.stop_cleanly()
    # The key arrives as a JSON array of numbers: look for it in that form too.
    key_forms = [key.hex(), ",".join(map(str, key[:8])), ", ".join(map(str, key[:8]))]
    for text in (relay.log(), relay.file_log()):
        assert fake.voice_token not in text
        assert not any(form in text.lower() for form in key_forms)
        assert "voice: connected successfully" in text


# ---------------------------------------------------------------- sound

DAVE_ON = pytest.param(1, marks=pytest.mark.fakevoice(**FAKEVOICE, dave=1), id="dave")
DAVE_OFF = pytest.param(0, marks=pytest.mark.fakevoice(**FAKEVOICE, dave=0), id="passthrough")


@pytest.mark.parametrize("dave", [DAVE_ON, DAVE_OFF])
def test_mac_hears_a_participant(call, dave):
    call.voice.speak(call.participant, freq=440, level_db=-12)
    f, _ = settle_dominant(call.link, 440)
    assert abs(f - 440) <= 10, f"the Mac hears {f} Hz, not 440 Hz"
    # Clean once it sounds: the tone carries nearly all of the sound, far
    # above a frequency nobody sends.
    shares = clean_shares(call.link, 440)
    assert shares[-1] > 0.8, f"the 440 Hz tone is only {shares} of the sound"
    samples = call.link.record(0.5)
    assert level_db(samples, 440, 1300) > 20


@pytest.mark.parametrize("dave", [DAVE_ON, DAVE_OFF])
def test_participant_hears_the_mac(call, dave):
    player = Player(call.link, tone(700, 2.5, level=0.6))
    heard = call.voice.wait_heard(call.participant, 700, ms=600)
    player.join()
    assert abs(heard["frequency"] - 700) <= 15, heard
    stats = heard["stats"]
    if dave:
        assert stats["dave_frames"] > 0 and stats["decrypt_failures"] == 0, stats
        assert call.client()["in_group"]
    else:
        assert stats["plain_frames"] > 0 and stats["dave_frames"] == 0, stats


@pytest.mark.fakevoice(participants=2, guild_id=GUILD)
def test_two_participants_are_mixed(call):
    a, b = (p["user_id"] for p in call.voice.participants())
    call.voice.speak(a, freq=440, level_db=-14)
    call.voice.speak(b, freq=1000, level_db=-14)
    deadline = time.monotonic() + 10
    while True:
        samples = call.link.record(0.5)
        low, high = level_db(samples, 440, 1300), level_db(samples, 1000, 1300)
        if (low > 20 and high > 20) or time.monotonic() > deadline:
            break
    # Both tones are there, at about the level each was sent with.
    assert low > 20 and high > 20, (low, high)
    assert abs(level_db(samples, 440, 1000)) < 6


def test_speaking_flag_comes_before_the_first_packet_and_goes_before_the_close(call):
    player = Player(call.link, tone(600, 3.0, level=0.6))
    call.voice.wait_heard(call.participant, 600, ms=400)
    assert call.mac.voice_leave()["state"] == 0
    player.join()

    client = call.voice.wait_for(lambda: (c := call.client()) and c["closed"] and c)
    assert client, "the relay never closed its voice connection"
    sounding = [p["t"] for p in call.voice.client_timing(client["id"]) if not p["silence"]]
    on = [s["t"] for s in client["speaking"] if s.get("speaking")]
    off = [s["t"] for s in client["speaking"] if not s.get("speaking")]
    assert sounding and on, (len(sounding), client["speaking"])
    assert on[0] <= sounding[0]
    # Speaking 0 after the last Speaking 1 and before the close.
    assert any(on[-1] < t <= client["closed"]["t"] for t in off), client["speaking"]


# ---------------------------------------------------------------- failures

@pytest.mark.serial
def test_mac_learns_who_is_speaking(call):
    members = call.frames[-1][1]["members"]
    who = next(m["user"] for m in members if m["name"] == "Nick 1")
    wait = lambda: decode_voice_speaking(call.session.expect(VOICE_SPEAKING, timeout=5))  # noqa
    call.voice.speak(call.participant, freq=440)
    started = time.monotonic()
    assert wait() == {"user": who, "speaking": 1}
    assert time.monotonic() - started < 1.0
    # The participant stops after its silence frames: off about 250 ms later.
    call.voice.silence(call.participant)
    stopped = time.monotonic()
    assert wait() == {"user": who, "speaking": 0}
    assert 0.2 < time.monotonic() - stopped < 1.5
    # Speaking again is news again, and a member list sent meanwhile shows it.
    call.voice.speak(call.participant, freq=300)
    assert wait() == {"user": who, "speaking": 1}
    newcomer = {"id": "500000000000000077", "username": "late", "global_name": "Late"}
    call.fake.dispatch("VOICE_STATE_UPDATE", call.fake.voice_state(GUILD, VOICE_CHANNEL, newcomer))
    shown = decode_voice_members(call.session.expect(VOICE_MEMBERS, timeout=10))
    flags = {m["user"]: m["speaking"] for m in shown["members"]}
    assert flags[who] == 1 and sum(flags.values()) == 1, shown


@pytest.mark.parametrize("knob,on,off", [("withhold_hello", True, False),
                                         ("withhold_ready", True, False),
                                         ("withhold_session_description", True, False),
                                         ("refuse_upgrade", 403, 0)])
def test_withheld_answer_ends_in_status_zero(fake, voice_server, relay, knob, on, off):
    voice_server.knobs(**{knob: on})
    voice_guild(fake)
    call = Call(relay, fake, voice_server)
    frames = call.join(timeout=40)
    statuses = [v for t, v in frames if t == VOICE_STATUS]
    assert [s["state"] for s in statuses] == [1, 0], (knob, frames)
    assert statuses[-1]["channel"] == call.channel and statuses[-1]["name"] == ""
    # The failed engine is gone: the Mac may join again, and this time it works.
    voice_server.knobs(**{knob: off})
    frames = call.join()
    assert [v["state"] for t, v in frames if t == VOICE_STATUS] == [1, 2], (knob, frames)
    call.close()


@pytest.mark.serial
def test_leave_during_connect_answers_within_a_second(fake, voice_server, relay):
    voice_server.knobs(withhold_hello=True)
    voice_guild(fake)
    call = Call(relay, fake, voice_server)
    call.mac.send(VOICE_JOIN, struct.pack(">H", call.channel))
    assert voice_server.wait_for(lambda: voice_server.clients()), "the relay never connected"
    t0 = time.monotonic()
    call.mac.send(VOICE_LEAVE)
    while (status := call.next_status(timeout=5))["state"] != 0:
        pass
    assert time.monotonic() - t0 < 1.0
    assert status == {"state": 0, "channel": 0, "name": ""}
    # No late news from the abandoned connect, and a new join works.
    voice_server.knobs(withhold_hello=False)
    frames = call.join()
    assert [v["state"] for t, v in frames if t == VOICE_STATUS] == [1, 2], frames
    call.close()


def test_new_voice_server_replaces_a_connect_at_once(fake, voice_server, relay):
    voice_server.knobs(withhold_hello=True)
    voice_guild(fake)
    name_participants(fake, voice_server)
    call = Call(relay, fake, voice_server)
    call.mac.send(VOICE_JOIN, struct.pack(">H", call.channel))
    assert call.next_status()["state"] == 1
    assert voice_server.wait_for(lambda: voice_server.clients()), "the relay never connected"
    # The service names the voice server again: the waiting connect gives up
    # at once (its Hello wait would last 10 s) and a new one succeeds; the
    # old one's failure never reaches the Mac.
    voice_server.knobs(withhold_hello=False)
    t0 = time.monotonic()
    fake.dispatch("VOICE_SERVER_UPDATE", {"token": fake.voice_token, "guild_id": GUILD,
                                          "endpoint": voice_server.endpoint})
    assert [call.next_status()["state"] for _ in range(2)] == [1, 2]
    assert time.monotonic() - t0 < 5
    clients = voice_server.clients()
    assert len(clients) == 2 and clients[0]["closed"] and not clients[1]["closed"]
    assert no_status_within(call, 1.0)
    call.close()


def test_voice_server_closing_mid_call_tells_the_mac(call):
    fake = call.fake
    before = len([m for m in fake.gw_conns[-1].received if m.get("op") == 4])
    call.voice.close(4014, "Disconnected")
    status = call.next_status(timeout=10)
    assert status == {"state": 0, "channel": call.channel, "name": ""}
    assert call.link.wait_closed(5), "the audio link stayed open"
    # The service is told the account left the channel.
    assert fake.wait_for(lambda: [m for m in fake.gw_conns[-1].received
                                  if m.get("op") == 4][before:])
    leave = [m for m in fake.gw_conns[-1].received if m.get("op") == 4][-1]
    assert leave["d"]["channel_id"] is None
    # A new join makes a new call, with sound.
    frames = call.join()
    assert [v["state"] for t, v in frames if t == VOICE_STATUS] == [1, 2], frames
    call.open_link()
    call.voice.speak(call.participant, freq=500)
    f, _ = settle_dominant(call.link, 500)
    assert abs(f - 500) <= 10


OTHER_GUILD = "200000000000000009"


@pytest.mark.parametrize("ending", ["mac leaves", "call ends by itself"])
def test_leave_names_the_calls_server_after_browsing_another(fake, voice_server, relay, ending):
    # The Mac joins in one server, then opens another one to read: the leave
    # must still be for the call's server, or the account stays in the call.
    fake.guilds.append(guild(OTHER_GUILD, "Elsewhere", [channel("300000000000000091", "chat")]))
    call = join_call(relay, fake, voice_server)
    call.session.select_guild("Elsewhere")
    before = len([m for m in fake.gw_conns[-1].received if m.get("op") == 4])
    if ending == "mac leaves":
        call.mac.send(VOICE_LEAVE, b"")
    else:
        call.voice.close(4014, "Disconnected")
    assert call.next_status(timeout=10)["state"] == 0
    assert fake.wait_for(lambda: [m for m in fake.gw_conns[-1].received
                                  if m.get("op") == 4][before:])
    leave = [m for m in fake.gw_conns[-1].received if m.get("op") == 4][-1]
    assert leave["d"]["guild_id"] == GUILD and leave["d"]["channel_id"] is None, leave
    call.close()


def test_closing_session_during_a_call(call):
    relay = call.relay
    call.voice.speak(call.participant, freq=440)
    player = Player(call.link, tone(600, 2.0))
    call.voice.wait_heard(call.participant, 600, ms=400)
    call.mac.close()
    client = call.voice.wait_for(lambda: (c := call.client()) and c["closed"] and c)
    assert client, "the voice connection outlived the session"
    assert call.link.wait_closed(5)
    player.join()
    relay.wait_log("Voice thread: disconnected")
    # The relay goes on serving other Macs.
    with relay.mac() as other:
        assert other.ping(timeout=5)


# ---------------------------------------------------------------- audio link

def test_audio_link_admits_only_the_sessions_mac(fake, voice_server, relay):
    voice_guild(fake)
    name_participants(fake, voice_server)
    call = Call(relay, fake, voice_server)
    assert call.join()[-1][0] == VOICE_MEMBERS
    # A stranger on the LAN reaches the port first: refused at once.
    stranger = relay.audio_link(source="127.0.0.2")
    assert stranger.wait_closed(5), "the stranger's link stayed open"
    relay.wait_log(r"voice: rejected audio link from 127\.0\.0\.2")
    assert stranger.audio_bytes() == 0
    stranger.close()
    # The port listens on the relay's --bind address (127.0.0.1) only.
    with pytest.raises(ConnectionRefusedError):
        AudioLink(relay.audio_port, host="127.0.0.2")
    # The Mac itself is served, and hears the call.
    call.open_link()
    call.voice.speak(call.participant, freq=440)
    f, _ = settle_dominant(call.link, 440)
    assert abs(f - 440) <= 10
    call.close()


def test_mac_that_stalls_hears_the_present_and_may_link_again(call):
    # A Wi-Fi blip: the link drops and the Mac connects again during the call.
    call.link.close()
    call.open_link(rcvbuf=2048)
    call.voice.speak(call.participant, freq=440)
    f, _ = settle_dominant(call.link, 440)
    assert abs(f - 440) <= 10, "no sound on the second link"
    call.relay.wait_log("voice: Mac client connected via TCP", count=2)

    # The Mac stops reading for six seconds; the participant changes pitch
    # one second before it reads again, so anything at 440 Hz it then hears
    # is more than a second old.
    call.link.pause()
    time.sleep(5.0)
    call.voice.speak(call.participant, freq=880)
    time.sleep(1.0)
    resumed = time.monotonic()
    call.link.resume()
    call.link.record(1.0)
    frames = call.link.sound_since(resumed)
    backlog = sum(len(p) for at, p in frames if at < resumed + 0.05)
    assert backlog <= 0.5 * AUDIO_RATE, f"{backlog} bytes of old sound were waiting"
    # Frames of 20 ms: the first that sounds at 880 Hz comes within half a
    # second of sound after the Mac read again.
    played = 0
    for _, payload in frames:
        if len(payload) == AUDIO_FRAME_BYTES and abs(
                dominant_frequency(payload, low=300, high=1200, step=20) - 880) <= 40:
            break
        played += len(payload)
    else:
        raise AssertionError("880 Hz never arrived")
    assert played <= 0.5 * AUDIO_RATE, f"{played / AUDIO_RATE:.2f} s of stale sound first"
    assert call.link.skipped == 0, "the stream lost its framing"
    assert all(n in (0, AUDIO_FRAME_BYTES) for _, t, _, n in call.link.frames)
