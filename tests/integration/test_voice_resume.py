"""A call that goes on through what the service does to it meanwhile: the
voice gateway connection dropping (resumed, with the media, the encryption
group and the audio link kept), a move to another channel and a move to
another voice server.
"""

import os
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from macsim import VOICE_MEMBERS, decode_voice_members, tone  # noqa: E402
from textchat import channel  # noqa: E402
from voicecall import FAKEVOICE, GUILD, Player, join_call, settle_dominant, voice_guild  # noqa: E402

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
