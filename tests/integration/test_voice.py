"""Voice calls from the Mac through the relay, against the fake service and
the fake voice server: joining, hearing the participants on the audio link,
being heard by them, leaving, and calls that fail or end by themselves.
Sound is measured (frequencies and levels), not compared byte for byte.
"""

import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from macsim import VOICE_MEMBERS, VOICE_STATUS  # noqa: E402
from textchat import ME_ID  # noqa: E402
from voicecall import (FAKEVOICE, GUILD, VOICE_CHANNEL, VOICE_NAME, Call,  # noqa: E402
                       join_call, name_participants, voice_guild)

pytestmark = [pytest.mark.threads, pytest.mark.fakecord(heartbeat_interval=30000),
              pytest.mark.fakevoice(**FAKEVOICE)]


@pytest.fixture
def call(fake, voice_server, relay):
    c = join_call(relay, fake, voice_server)
    yield c
    c.close()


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
    for text in (relay.log(), relay.file_log()):
        assert fake.voice_token not in text
        assert key.hex() not in text.lower()
        assert "voice: connected successfully" in text
