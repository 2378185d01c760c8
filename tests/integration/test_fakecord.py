"""The fake service itself: the pieces the relay tests lean on must behave."""

import asyncio
import json
import os
import ssl
import sys
import urllib.error
import urllib.request

import pytest
import websockets

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from fakecord.server import check_identify, EXPECTED_PROPERTIES  # noqa: E402
from fakecord.testca import make_test_ca  # noqa: E402


pytestmark = pytest.mark.fakecord(heartbeat_interval=200)


def _get(fake, path, token=None):
    req = urllib.request.Request(fake.env()["VLRELAY_API_BASE"] + path)
    if token:
        req.add_header("Authorization", token)
    ctx = fake.ca.client_ssl_context()
    try:
        with urllib.request.urlopen(req, context=ctx, timeout=5) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def test_rest_auth_failure_queue_and_connection_count(fake):
    assert _get(fake, "/users/@me")[0] == 401
    fake.fail("GET", "/users/@me", {"status": 429, "retry_after": 0.25}, {"status": 503})
    st, body = _get(fake, "/users/@me", fake.token)
    assert st == 429 and json.loads(body)["retry_after"] == 0.25
    assert _get(fake, "/users/@me", fake.token)[0] == 503
    st, body = _get(fake, "/users/@me", fake.token)
    assert st == 200 and json.loads(body)["id"] == fake.me["id"]
    # urllib opens one connection per request
    assert fake.rest_connections == 4


def test_messages_limit_and_before(fake):
    fake.messages["5"] = [{"id": str(i), "content": str(i)} for i in range(30, 0, -1)]
    st, body = _get(fake, "/channels/5/messages?limit=3&before=20", fake.token)
    assert [m["id"] for m in json.loads(body)] == ["19", "18", "17"]


def test_other_ca_is_refused(fake, tmp_path):
    other = make_test_ca(str(tmp_path), name="other")
    ctx = other.client_ssl_context()
    with pytest.raises(urllib.error.URLError):
        urllib.request.urlopen(fake.env()["VLRELAY_API_BASE"] + "/users/@me", context=ctx,
                               timeout=5)


def test_gateway_identify_ready_ack_and_resume(fake):
    ident = {"token": fake.token, "capabilities": 16381, "properties": dict(EXPECTED_PROPERTIES),
             "presence": {"status": "online", "since": 0, "activities": [], "afk": False},
             "compress": False}
    assert check_identify(ident, fake.token) == []
    assert check_identify(dict(ident, compress=True), fake.token) != []

    async def run():
        ctx = fake.ca.client_ssl_context()
        url = f"wss://127.0.0.1:{fake.gateway_port}/?v=10&encoding=json"
        async with websockets.connect(url, ssl=ctx) as ws:
            hello = json.loads(await ws.recv())
            assert hello == {"op": 10, "d": {"heartbeat_interval": 200}}
            await ws.send(json.dumps({"op": 2, "d": ident}))
            ready = json.loads(await ws.recv())
            assert ready["t"] == "READY" and ready["s"] == 1
            sid = ready["d"]["session_id"]
            assert ready["d"]["resume_gateway_url"] == f"wss://127.0.0.1:{fake.resume_port}"
            await ws.send(json.dumps({"op": 1, "d": 1}))
            assert json.loads(await ws.recv()) == {"op": 11}
            fake.withhold_acks = True
            await ws.send(json.dumps({"op": 1, "d": 1}))
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(ws.recv(), 0.3)
        async with websockets.connect(ready["d"]["resume_gateway_url"] + "/?v=10", ssl=ctx) as ws:
            await ws.recv()
            await ws.send(json.dumps({"op": 6, "d": {"token": fake.token, "session_id": sid,
                                                     "seq": 1}}))
            resumed = json.loads(await ws.recv())
            assert resumed["t"] == "RESUMED"
            await ws.send(json.dumps({"op": 6, "d": {"token": fake.token, "session_id": "nope",
                                                     "seq": 1}}))
            assert json.loads(await ws.recv()) == {"op": 9, "d": False}
        async with websockets.connect(url, ssl=ctx) as ws:
            await ws.recv()
            await ws.send(json.dumps({"op": 2, "d": dict(ident, token="wrong")}))
            with pytest.raises(websockets.ConnectionClosed) as closed:
                await ws.recv()
            assert closed.value.code == 4004

    asyncio.run(run())
    assert fake.gateway_connections == 3
    assert [c.port for c in fake.gw_conns] == [fake.gateway_port, fake.resume_port,
                                               fake.gateway_port]
