"""The fake service's voice answers lead to the fake voice server, which
speaks the voice gateway as the service does (the relay's voice tests rely
on both)."""

import asyncio
import json

import pytest
import websockets

pytestmark = [pytest.mark.fakecord(heartbeat_interval=30000),
              pytest.mark.fakevoice(participants=1, guild_id="200000000000000000")]

GUILD = "200000000000000000"
CHANNEL = "300000000000000002"


async def _recv_op(ws, op, timeout=5):
    while True:
        m = json.loads(await asyncio.wait_for(ws.recv(), timeout))
        if m.get("op") == op:
            return m


def test_voice_state_update_leads_to_the_fake_voice_server(fake, voice_server):
    voice_server.knobs(token=fake.voice_token)
    ctx = fake.ca.client_ssl_context()

    async def run():
        url = f"wss://127.0.0.1:{fake.gateway_port}/?v=10&encoding=json"
        async with websockets.connect(url, ssl=ctx) as gw:
            await gw.recv()
            await gw.send(json.dumps({"op": 2, "d": {"token": fake.token}}))
            await _recv_op(gw, 0)  # READY
            await gw.send(json.dumps({"op": 4, "d": {"guild_id": GUILD, "channel_id": CHANNEL,
                                                     "self_mute": False, "self_deaf": False}}))
            state = await _recv_op(gw, 0)
            participant = await _recv_op(gw, 0)
            server = await _recv_op(gw, 0)
            assert state["t"] == participant["t"] == "VOICE_STATE_UPDATE"
            assert (participant["d"]["user_id"], participant["d"]["channel_id"]) == \
                (voice_server.participants()[0]["user_id"], CHANNEL)
            assert (state["d"]["user_id"], state["d"]["channel_id"], state["d"]["session_id"]) == \
                (fake.me["id"], CHANNEL, fake.voice_session_id)
            assert server["t"] == "VOICE_SERVER_UPDATE"
            assert server["d"] == {"token": fake.voice_token, "guild_id": GUILD,
                                   "endpoint": voice_server.endpoint}

            # The voice gateway at that endpoint: Hello, then a Ready whose
            # video stream's SSRC comes before the client's own.
            async with websockets.connect(f"wss://{server['d']['endpoint']}/?v=8", ssl=ctx) as vg:
                hello = json.loads(await vg.recv())
                assert hello["op"] == 8 and hello["d"]["heartbeat_interval"] > 0
                await vg.send(json.dumps({"op": 0, "d": {
                    "server_id": GUILD, "user_id": fake.me["id"],
                    "session_id": state["d"]["session_id"], "token": server["d"]["token"],
                    "max_dave_protocol_version": 1}}))
                ready = await _recv_op(vg, 2)
                text = json.dumps(ready)
                own, video = ready["d"]["ssrc"], ready["d"]["streams"][0]["ssrc"]
                assert own != video and text.index('"ssrc"') < text.index(f'"ssrc": {own}')
                assert ready["d"]["ip"] == "127.0.0.1" and ready["d"]["port"] == voice_server.udp_port
                await vg.send(json.dumps({"op": 3, "d": {"t": 1234, "seq_ack": 1}}))
                assert (await _recv_op(vg, 6))["d"] == {"t": 1234}

            await gw.send(json.dumps({"op": 4, "d": {"guild_id": GUILD, "channel_id": None,
                                                     "self_mute": False, "self_deaf": False}}))
            left = await _recv_op(gw, 0)
            assert left["t"] == "VOICE_STATE_UPDATE" and left["d"]["channel_id"] is None
            with pytest.raises(asyncio.TimeoutError):
                await _recv_op(gw, 0, timeout=0.3)

    asyncio.run(run())
    assert voice_server.state()["channel_id"] == CHANNEL  # the DAVE group's ID
    [client] = voice_server.clients()
    assert client["identify"]["token_present"] and client["closed"]["code"] != 4004
    assert [m["d"]["channel_id"] for m in fake.gw_sent(op=4)] == [CHANNEL, None]


def test_wrong_voice_token_is_refused(fake, voice_server):
    voice_server.knobs(token=fake.voice_token)

    async def run():
        async with websockets.connect(f"wss://{voice_server.endpoint}/?v=8",
                                      ssl=fake.ca.client_ssl_context()) as vg:
            await vg.recv()
            await vg.send(json.dumps({"op": 0, "d": {"server_id": GUILD, "user_id": "1",
                                                     "session_id": "s", "token": "wrong"}}))
            with pytest.raises(websockets.ConnectionClosed) as closed:
                await vg.recv()
            return closed.value.code

    assert asyncio.run(run()) == 4004
