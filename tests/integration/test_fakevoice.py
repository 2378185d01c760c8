"""The fake service's voice answers lead to the fake voice server, which
speaks the voice gateway as the service does (the relay's voice tests rely
on both)."""

import asyncio
import json
import socket
import struct
import time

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
                assert ready["d"]["ip"] == "127.0.0.1"
                assert ready["d"]["port"] == voice_server.udp_port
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


def _open_rtpsize(key, packet):
    """Opens a packet as the aead_xchacha20_poly1305_rtpsize mode says, with
    libsodium: the clear header is 12 bytes, the CSRCs and, with the extension
    bit, the extension's first word; the extension body and the padding are
    sealed with the payload."""
    from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt
    head = 12 + 4 * (packet[0] & 0x0F) + (4 if packet[0] & 0x10 else 0)
    plain = crypto_aead_xchacha20poly1305_ietf_decrypt(
        packet[head:-4], packet[:head], packet[-4:] + bytes(20), key)
    if packet[0] & 0x10:
        plain = plain[4 * int.from_bytes(packet[head - 2:head], "big"):]
    if packet[0] & 0x20:
        plain = plain[:-plain[-1]]
    return plain


@pytest.mark.fakevoice(participants=1, speak="tone:440", dave=0)
def test_media_both_ways_with_libsodium(voice_server):
    """The packet shapes the relay's receive tests use, opened independently, and a
    stream sealed independently that a participant hears."""

    async def run():
        async with websockets.connect(f"wss://{voice_server.endpoint}/?v=8",
                                      ssl=voice_server.ca.client_ssl_context()) as vg:
            await vg.recv()
            await vg.send(json.dumps({"op": 0, "d": {"server_id": GUILD, "user_id": "42",
                                                     "session_id": "s", "token": "t"}}))
            ready = (await _recv_op(vg, 2))["d"]
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            udp.settimeout(2)
            udp.sendto(struct.pack(">HHI", 1, 70, ready["ssrc"]) + bytes(66),
                       ("127.0.0.1", ready["port"]))
            answer = udp.recv(100)
            assert len(answer) == 74 and answer[:2] == b"\x00\x02"
            assert struct.unpack(">H", answer[72:])[0] == udp.getsockname()[1]
            await vg.send(json.dumps({"op": 1, "d": {"protocol": "udp", "data": {
                "address": "127.0.0.1", "port": udp.getsockname()[1],
                "mode": "aead_xchacha20_poly1305_rtpsize"}}}))
            key = bytes((await _recv_op(vg, 4))["d"]["secret_key"])
            assert voice_server.secret_key(1) == key
            # The voice gateway stays open while the media is checked.
            check_shapes(udp, key)
            echo(udp, key, ready)
            udp.close()

    def check_shapes(udp, key):
        [participant] = voice_server.participants()
        shapes = [dict(csrcs=0, extension=False, padding=0),
                  dict(csrcs=2, extension=True, padding=0),
                  dict(csrcs=0, extension=False, padding=9),
                  dict(csrcs=3, extension=True, padding=4)]
        for shape in shapes:
            voice_server.knobs(**shape)
            while True:  # the first packet sent in this shape
                packet = udp.recv(2048)
                if (packet[0] & 0x0F, bool(packet[0] & 0x10), bool(packet[0] & 0x20)) == \
                        (shape["csrcs"], shape["extension"], shape["padding"] > 0):
                    break
            assert int.from_bytes(packet[8:12], "big") == participant["ssrc"], shape
            opus = _open_rtpsize(key, packet)
            assert 0 < len(opus) < 400 and opus != b"\xf8\xff\xfe", shape
            crafted = voice_server.seal(1, b"\x01\x02\x03abc", **shape)
            assert _open_rtpsize(key, crafted) == b"\x01\x02\x03abc", shape
        # The send times kept for latency measurements, on the test's clock.
        received_at = time.time() * 1000
        sent = {r["seq"]: r["t"] for r in voice_server.timing(participant["user_id"])["sent"]}
        seq = int.from_bytes(packet[2:4], "big")
        assert seq in sent and received_at - 2000 < sent[seq] <= received_at

    def echo(udp, key, ready):
        # The participant's own tone, sealed with libsodium as the client's
        # stream, is what the participant then hears.
        from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_encrypt
        [participant] = voice_server.participants()
        voice_server.knobs(csrcs=0, extension=False, padding=0)
        for n in range(75):
            opus = _open_rtpsize(key, udp.recv(2048))
            head = struct.pack(">BBHII", 0x80, 0x78, n, 960 * n, ready["ssrc"])
            nonce = struct.pack(">I", n)
            udp.sendto(head + crypto_aead_xchacha20poly1305_ietf_encrypt(
                opus, head, nonce + bytes(20), key) + nonce, ("127.0.0.1", ready["port"]))
        heard = voice_server.wait_heard(participant["user_id"], 440, ms=1000, timeout=5)
        assert abs(heard["frequency"] - 440) <= 15 and heard["level_db"] > -20, heard
        assert heard["stats"]["plain_frames"] >= 70 and heard["stats"]["lost"] == 0, heard

    asyncio.run(run())


# ---------------------------------------------------------------- resuming a session
#
# @discordjs/voice proves the resume in prove.js; these check what a real
# client cannot be made to show: a seq_ack in the middle of what was sent,
# the bytes of the replay, and the refusals.

SESSION = {"server_id": GUILD, "session_id": "s", "token": "t"}
MODE = "aead_xchacha20_poly1305_rtpsize"


def _connect(voice_server):
    return websockets.connect(f"wss://{voice_server.endpoint}/?v=8",
                              ssl=voice_server.ca.client_ssl_context())


async def _start_session(vg, session_id="s"):
    """Identify and Select Protocol; every frame after Hello as received, up
    to the external sender (the first binary frame)."""
    await vg.recv()
    await vg.send(json.dumps({"op": 0, "d": {**SESSION, "session_id": session_id,
                                             "user_id": "42"}}))
    frames = [await vg.recv()]
    await vg.send(json.dumps({"op": 1, "d": {"protocol": "udp", "data": {
        "address": "127.0.0.1", "port": 9, "mode": MODE}}}))
    while not isinstance(frames[-1], bytes):
        frames.append(await asyncio.wait_for(vg.recv(), 5))
    return frames


def _seq(frame):
    if isinstance(frame, bytes):
        return int.from_bytes(frame[:2], "big")
    return json.loads(frame)["seq"]


async def _resume(voice_server, seq_ack, changes=None):
    """Hello, then Resume on a new connection (its fields changed by
    `changes`): the first answer (raw) and the connection, or the close code."""
    vg = await _connect(voice_server)
    assert json.loads(await vg.recv())["op"] == 8
    await vg.send(json.dumps({"op": 7, "d": {**SESSION, "seq_ack": seq_ack, **(changes or {})}}))
    try:
        return await asyncio.wait_for(vg.recv(), 5), vg
    except websockets.ConnectionClosed as closed:
        return closed.code, None


def test_resume_replays_after_resumed_what_the_client_had_not_acknowledged(voice_server):
    async def run():
        async with _connect(voice_server) as vg:
            first = await _start_session(vg)   # Ready, op 11, op 4, op 25 (binary)
        # Away: a participant joins (op 11) and forms the group with the
        # first (op 22 executes it); both are kept for the client.
        joined = voice_server.add_participant()["user_id"]
        voice_server.settle()
        ack = _seq(first[1])
        answer, vg = await _resume(voice_server, ack)
        assert json.loads(answer) == {"op": 9, "d": None}
        resumed = voice_server.wait_event("resumed", seq_ack=ack)
        replay = [await asyncio.wait_for(vg.recv(), 5) for _ in range(resumed["replayed"])]
        # What it had been sent past seq_ack, byte for byte, then what it missed.
        assert replay[:len(first) - 2] == first[2:]
        missed = [json.loads(m) for m in replay[len(first) - 2:]]
        assert [(m["op"], m["seq"]) for m in missed] == [(11, _seq(first[-1]) + 1),
                                                         (22, _seq(first[-1]) + 2)], missed
        assert missed[0]["d"]["user_ids"] == [joined]
        # Live again: the numbering goes on.
        voice_server.remove_participant(joined)
        live = json.loads(await asyncio.wait_for(vg.recv(), 5))
        assert (live["op"], live["seq"]) == (13, missed[-1]["seq"] + 1)
        await vg.close()

    asyncio.run(run())
    [client] = voice_server.clients()
    assert [c["resumed"] for c in client["connections"]] == [False, True]
    assert client["identifies"] == 1 and client["resumes"] == 1 and client["away"]


# case, knobs, Resume fields changed, the refusal's reason, whether the
# session is still there to resume afterwards
REFUSED_RESUMES = [
    ("wrong token", {}, {"token": "x"}, "wrong token", True),
    ("unknown session", {}, {"session_id": "x"}, "unknown session", True),
    ("seq_ack ahead", {}, {"seq_ack": 99}, "past the last message", True),
    ("no seq_ack", {}, {"seq_ack": None}, "no seq_ack", True),
    ("refuse_resume", {"refuse_resume": True}, {}, "refuse_resume", False),
    ("window ran out", {"resume_window_ms": 200}, {}, "resume window ran out", False),
    ("identified again", {}, {}, "identified again", False),
]


@pytest.mark.parametrize("case,knobs,resume,reason,kept", REFUSED_RESUMES,
                         ids=[c[0] for c in REFUSED_RESUMES])
def test_refused_resume_closes_4006(voice_server, case, knobs, resume, reason, kept):
    voice_server.knobs(**knobs)

    async def run():
        async with _connect(voice_server) as vg:
            last = _seq((await _start_session(vg))[-1])
        if case == "window ran out":
            await asyncio.sleep(0.5)
        if case == "identified again":
            async with _connect(voice_server) as vg:
                await _start_session(vg, session_id="s2")
        code, _ = await _resume(voice_server, last, resume)
        assert code == 4006, case
        [refused] = voice_server.events("resume refused")
        assert reason in refused["reason"], refused
        # A refusal for a bad Resume leaves the session; one that ends it
        # leaves nothing to resume.
        voice_server.knobs(refuse_resume=False)
        answer, vg = await _resume(voice_server, last)
        if vg:
            await vg.close()
        return answer

    answer = asyncio.run(run())
    if kept:
        assert json.loads(answer) == {"op": 9, "d": None}, case
    else:
        assert answer == 4006, case
        assert voice_server.clients()[0]["gone"], case


def test_refused_upgrades_count_down(voice_server):
    voice_server.refuse_upgrades(2)

    async def attempt():
        try:
            async with _connect(voice_server) as vg:
                return json.loads(await vg.recv())["op"]
        except websockets.InvalidStatusCode as refused:
            return refused.status_code

    assert [asyncio.run(attempt()) for _ in range(3)] == [503, 503, 8]
    assert [e["status"] for e in voice_server.events("upgrade refused")] == [503, 503]
