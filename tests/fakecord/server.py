"""The fake chat service: REST API, CDN and gateway over TLS, in one process.

`FakeDiscord` runs an asyncio loop on a thread of its own. Tests set its
in-memory state (plain dicts and lists, see `__init__`) from the test thread,
turn its failure knobs, inject gateway traffic and read what the relay sent.

Two TLS listeners on 127.0.0.1:
  * the HTTP listener serves the REST API under "/api/v10" and the CDN paths
    ("/avatars", "/embed/avatars", "/icons", "/attachments") on the same host,
    so one connection count covers REST and CDN together; under "/media" it
    plays the media proxy that serves attachments' "proxy_url": the same
    pictures, resized to the query's "width" and "height" when `cdn_resize`
    is on (as the real proxy does), else sent whole (a proxy ignoring them);
  * the gateway listens on two ports: the default one and the one named in
    READY's "resume_gateway_url", so a test can see where a reconnect went.

Every accepted TCP connection is counted per listener (`rest_connections`,
`gateway_connections`). Nothing here ever reaches beyond loopback.
"""

import asyncio
import hashlib
import io
import json
import logging
import threading
import time
from dataclasses import dataclass, field

from aiohttp import web, WSMsgType

from .loop_thread import LoopThread

MEDIA_PREFIX = "/media"


def _resized(data, query):
    """`data` shrunk to fit the query's width x height, keeping its shape and
    format, the way the media proxy answers; as it is without both sizes or
    when it is no picture PIL reads."""
    from PIL import Image  # Debian's python3-pil; only the resizing tests need it
    try:
        box = (int(query["width"]), int(query["height"]))
        img = Image.open(io.BytesIO(data))
        fmt = img.format
        img.thumbnail(box)
        out = io.BytesIO()
        img.save(out, fmt, **({"quality": 85} if fmt == "JPEG" else {}))
        return out.getvalue()
    except (KeyError, ValueError, OSError):
        return data

logging.getLogger("aiohttp").setLevel(logging.CRITICAL)

API_PREFIX = "/api/v10"
DEFAULT_TOKEN = "fake-token.Zm9vYmFy.c2VjcmV0"

# IDENTIFY as the desktop client sends it, key by key; tests compare the
# relay's IDENTIFY against this.
EXPECTED_USER_AGENT = (
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "discord/1.0.9163 Chrome/124.0.6367.243 Electron/30.2.0 Safari/537.36")
EXPECTED_PROPERTIES = {
    "os": "Windows", "browser": "Discord Client", "device": "", "system_locale": "en-US",
    "browser_user_agent": EXPECTED_USER_AGENT, "browser_version": "30.2.0",
    "os_version": "10.0.19045", "referrer": "", "referring_domain": "",
    "referrer_current": "", "referring_domain_current": "", "release_channel": "stable",
    "client_build_number": 254573, "client_event_source": None,
}
EXPECTED_PRESENCE = {"status": "online", "since": 0, "activities": [], "afk": False}


def check_identify(d, token):
    """Every way in which an IDENTIFY "d" differs from the desktop client's."""
    errors = []
    if not isinstance(d, dict):
        return ["d is not an object"]
    want_keys = ["token", "capabilities", "properties", "presence", "compress"]
    if list(d.keys()) != want_keys:
        errors.append(f"keys {list(d.keys())} != {want_keys}")
    if d.get("token") != token:
        errors.append("token differs")
    if d.get("capabilities") != 16381 or isinstance(d.get("capabilities"), bool):
        errors.append(f"capabilities {d.get('capabilities')!r}")
    if d.get("compress") is not False:
        errors.append(f"compress {d.get('compress')!r}")
    if "intents" in d:
        errors.append("intents present")
    props = d.get("properties")
    if not isinstance(props, dict):
        errors.append("properties missing")
    else:
        if list(props.keys()) != list(EXPECTED_PROPERTIES.keys()):
            errors.append(f"property keys {list(props.keys())}")
        for k, v in EXPECTED_PROPERTIES.items():
            if props.get(k, "<missing>") != v or type(props.get(k)) is not type(v):
                errors.append(f"properties.{k} = {props.get(k, '<missing>')!r}")
    pres = d.get("presence")
    if pres != EXPECTED_PRESENCE:
        errors.append(f"presence {pres!r}")
    return errors


def make_png(width, height, rgb):
    """A real PNG: a two-colour diagonal split, so scaling has something to do."""
    from PIL import Image
    img = Image.new("RGB", (width, height), rgb)
    px = img.load()
    inv = tuple(255 - c for c in rgb)
    for y in range(height):
        for x in range(width):
            if x > y:
                px[x, y] = inv
    out = io.BytesIO()
    img.save(out, format="PNG")
    return out.getvalue()


def _colour_for(path):
    h = hashlib.sha256(path.encode()).digest()
    return (h[0], h[1], h[2])


@dataclass
class GatewayConn:
    ws: object
    port: int
    received: list = field(default_factory=list)
    received_at: list = field(default_factory=list)  # time.monotonic() of each, in order
    session_id: str = ""
    closed_code: int = None


class FakeDiscord(LoopThread):
    def __init__(self, ca, token=DEFAULT_TOKEN, heartbeat_interval=41250):
        self.ca = ca
        self.token = token
        self.host = "127.0.0.1"

        # --- state the REST API serves (tests edit these directly) ---
        self.me = {"id": "100000000000000001", "username": "macfan", "global_name": "Mac Fan",
                   "discriminator": "0", "avatar": "a1b2c3d4"}
        self.users = {}            # id -> user object (for members and DMs)
        self.guilds = []           # guild objects with "roles" and "channels"
        self.guild_channels = {}   # guild id -> channel list (falls back to guild["channels"])
        self.members = {}          # guild id -> {user id -> member object}
        self.my_members = {}       # guild id -> own member object
        self.presences = {}        # guild id -> list of presence objects
        self.messages = {}         # channel id -> messages, newest first
        self.dm_channels = []      # DM channel objects
        self.forum_threads = {}    # channel id -> list of active thread objects
        self.archived_threads = {} # channel id -> list of archived thread objects
        self.uploads = []          # {"channel_id", "parts": [{name, filename, content_type, data}]}
        self.logouts = []          # {"token", "body"} of every POST /auth/logout, in order
        self.revoked_tokens = set()  # tokens whose session a logout ended: answered 401
        self.images = {}           # CDN path -> bytes (overrides the generated pictures)
        self.cdn_resize = False    # the media proxy resizes to its query's width x height
        self.redirects = {}        # path -> Location (answered with 302)
        self.next_id = 900000000000000000
        self.echo = False          # send every new message back as MESSAGE_CREATE, as the service does

        # --- failure knobs ---
        # (method, path) -> list of actions consumed in order; path is relative
        # to "/api/v10" for the API (e.g. "/users/@me") or the CDN path, no query.
        # An action is a dict: {"status": int, "body": obj, "retry_after": float,
        # "delay": seconds, "drop": True, "raw": bytes, "chunked": True,
        # "cut": bytes}. "raw" answers 200 with those bytes as they are, with a
        # Content-Length unless "chunked"; "cut" announces twice its length,
        # sends the bytes and hangs up (an answer cut short).
        self.failures = {}
        self.forced_status = {}    # (method, path) -> status, every time
        self.latency = 0.0         # seconds added before every HTTP answer

        # --- observation ---
        self.requests = []         # dicts: method, path, query, headers, body, t (monotonic)
        self.cdn_in_flight = 0     # CDN requests being answered now
        self.cdn_max_in_flight = 0 # the most at once since the test last reset it
        self.cdn_bytes = 0         # picture bytes the CDN and the media proxy sent
        self.rest_connections = 0
        self.gateway_connections = 0

        # --- gateway ---
        self.heartbeat_interval = heartbeat_interval  # None sends HELLO without it
        self.withhold_acks = False
        self.auto_ready = True     # answer IDENTIFY with READY at once
        self.resume_ok = True      # answer RESUME with RESUMED (else op 9 false)
        self.ready_extra = {}      # keys merged over the READY data
        self.ready_guilds_as_properties = False
        self.ready_dm_without_recipients = False
        self.identify_errors = []  # check_identify findings of every IDENTIFY
        self.identify_times = []   # time.monotonic() of every IDENTIFY, all connections
        # voice: op 4 with a channel is answered with VOICE_STATE_UPDATE and
        # VOICE_SERVER_UPDATE naming this endpoint (the fake voice server),
        # op 4 with channel null with a VOICE_STATE_UPDATE leaving
        self.voice_endpoint = None       # "host:port"; None: no VOICE_SERVER_UPDATE
        self.voice_token = "fake-voice-token.c2VjcmV0"
        self.voice_session_id = "fakevoicesession0123456789abcdef"
        self.answer_voice_state = True
        # called (guild_id, channel_id) before the answer; the users it returns
        # are in the call: their voice states are sent after the account's
        self.on_voice_join = None
        self.gw_conns = []         # GatewayConn, oldest first
        self.gw_sessions = {}      # session id -> last seq
        self.seq = 0

        self._servers = []
        self._runners = []
        self._cond = threading.Condition()

    # ------------------------------------------------------------------ control

    def start(self, rest_port=0, gateway_port=0, resume_port=0):
        return self._start_loop(
            lambda: self._setup(rest_port, gateway_port, resume_port), "fakecord")

    def env(self):
        """The environment that points a relay at this fake."""
        return {
            "VLRELAY_API_BASE": f"https://{self.host}:{self.rest_port}{API_PREFIX}",
            "VLRELAY_CDN_BASE": f"https://{self.host}:{self.rest_port}",
            "VLRELAY_MEDIA_BASE": f"https://{self.host}:{self.rest_port}{MEDIA_PREFIX}",
            "VLRELAY_GATEWAY": f"{self.host}:{self.gateway_port}",
            "VLRELAY_CA_FILE": self.ca.ca_cert,
        }

    def new_id(self):
        self.next_id += 1
        return str(self.next_id)

    def wait_for(self, predicate, timeout=10.0, interval=0.02):
        """Polls `predicate` until it returns something true; returns it or None."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            v = predicate()
            if v:
                return v
            time.sleep(interval)
        return predicate() or None

    def fail(self, method, path, *actions):
        self.failures.setdefault((method, path), []).extend(actions)

    def api_requests(self, method=None, path=None):
        return [r for r in self.requests if r["api"]
                and (method is None or r["method"] == method)
                and (path is None or r["path"] == path)]

    def cdn_requests(self):
        return [r for r in self.requests if not r["api"]]

    # gateway traffic, called from the test thread
    @property
    def gw(self):
        return self.gw_conns[-1] if self.gw_conns else None

    def gw_sent(self, op=None, conn=None):
        """Messages the relay sent on `conn` (default: every connection)."""
        conns = [conn] if conn else list(self.gw_conns)
        return [m for c in conns for m in list(c.received) if op is None or m.get("op") == op]

    def dispatch(self, t, d, conn=None):
        conn = conn or self.gw
        self.seq += 1
        self._send(conn, {"op": 0, "t": t, "s": self.seq, "d": d})
        if conn.session_id:
            self.gw_sessions[conn.session_id] = self.seq

    def send_op(self, op, d=None, conn=None):
        self._send(conn or self.gw, {"op": op, "d": d})

    def send_raw(self, text, conn=None):
        conn = conn or self.gw
        self._call(conn.ws.send_str(text))

    def close_gateway(self, code, reason="", conn=None):
        conn = conn or self.gw
        # The close frame goes out straight from the writer: closing through
        # the response while its handler is reading lets aiohttp answer the
        # handler's end with a close of its own (code 1000) first.
        self._call(conn.ws._writer.close(code, reason.encode()))

    def _send(self, conn, obj):
        self._call(conn.ws.send_str(json.dumps(obj)))

    def _call(self, coro, timeout=30):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    # ------------------------------------------------------------------ servers

    async def _setup(self, rest_port, gateway_port, resume_port):
        ssl_ctx = self.ca.server_ssl_context()
        app = web.Application(client_max_size=64 * 1024 * 1024)
        app.router.add_route("*", "/{tail:.*}", self._http)
        self.rest_port = await self._listen(app, ssl_ctx, rest_port, "rest_connections")

        gw_app = web.Application()
        gw_app.router.add_route("GET", "/{tail:.*}", self._gateway)
        self.gateway_port = await self._listen(gw_app, ssl_ctx, gateway_port,
                                               "gateway_connections")
        self.resume_port = await self._listen(gw_app, ssl_ctx, resume_port,
                                              "gateway_connections")

    async def _listen(self, app, ssl_ctx, port, counter):
        runner = web.AppRunner(app, handle_signals=False, access_log=None)
        await runner.setup()
        self._runners.append(runner)
        handler = runner.server

        def factory():
            setattr(self, counter, getattr(self, counter) + 1)
            return handler()

        server = await self._loop.create_server(factory, self.host, port, ssl=ssl_ctx,
                                                reuse_address=True)
        self._servers.append(server)
        return server.sockets[0].getsockname()[1]

    async def _teardown(self):
        for c in self.gw_conns:
            if not c.ws.closed:
                try:
                    await c.ws.close()
                except Exception:
                    pass
        for s in self._servers:
            s.close()
        for r in self._runners:
            await r.cleanup()

    # ------------------------------------------------------------------ HTTP

    async def _http(self, request):
        if request.path.startswith(API_PREFIX):
            return await self._answer(request)
        # Every handler runs on the loop thread, so the counts need no lock.
        self.cdn_in_flight += 1
        self.cdn_max_in_flight = max(self.cdn_max_in_flight, self.cdn_in_flight)
        try:
            return await self._answer(request)
        finally:
            self.cdn_in_flight -= 1

    async def _answer(self, request):
        path = request.path
        body = await request.read()
        is_api = path.startswith(API_PREFIX)
        rel = path[len(API_PREFIX):] if is_api else path
        self.requests.append({
            "api": is_api, "method": request.method, "path": rel,
            "query": dict(request.query), "headers": dict(request.headers), "body": body,
            "content_type": request.content_type, "t": time.monotonic(),
        })

        if self.latency:
            await asyncio.sleep(self.latency)
        key = (request.method, rel)
        actions = self.failures.get(key)
        if actions:
            action = actions.pop(0)
            if action.get("delay"):
                await asyncio.sleep(action["delay"])
            if action.get("drop"):
                request.transport.abort()
                raise asyncio.CancelledError()
            if "cut" in action:
                return await self._cut_answer(request, action["cut"])
            if "raw" in action:
                return await self._raw_answer(request, action["raw"], action.get("chunked"))
            if "status" in action:
                payload = action.get("body")
                if "retry_after" in action:
                    payload = {"message": "You are being rate limited.",
                               "retry_after": action["retry_after"], "global": False}
                if payload is None:
                    return web.Response(status=action["status"])
                return web.json_response(payload, status=action["status"])
        if key in self.forced_status:
            return web.json_response({"message": "forced", "code": 0},
                                     status=self.forced_status[key])
        if rel in self.redirects:
            return web.Response(status=302, headers={"Location": self.redirects[rel]})

        if not is_api:
            return await self._cdn(request, rel)
        auth = request.headers.get("Authorization")
        if auth != self.token or auth in self.revoked_tokens:
            return web.json_response({"message": "401: Unauthorized", "code": 0}, status=401)
        if rel == "/auth/logout" and request.method == "POST":
            # As the service does: the session ends, and the token with it.
            self.logouts.append({"token": auth, "body": json.loads(body) if body else None})
            self.revoked_tokens.add(auth)
            return web.Response(status=204)
        return await self._api(request, rel, body)

    async def _stream_png(self, request, data):
        """A picture answer; a big one goes out a megabyte at a time, so the
        gateway connections on the same loop keep answering meanwhile."""
        step = 1 << 20
        if len(data) <= step:
            return web.Response(body=data, content_type="image/png")
        resp = web.StreamResponse(headers={"Content-Type": "image/png"})
        resp.content_length = len(data)
        return await self._stream(request, resp, data)

    async def _raw_answer(self, request, data, chunked):
        if not chunked:
            return web.Response(body=data, content_type="application/json")
        resp = web.StreamResponse(headers={"Content-Type": "application/json"})
        resp.enable_chunked_encoding()
        return await self._stream(request, resp, data)

    async def _cut_answer(self, request, data):
        resp = web.StreamResponse(headers={"Content-Type": "application/json"})
        resp.content_length = 2 * len(data)
        await resp.prepare(request)
        await resp.write(data)
        request.transport.abort()
        return resp

    async def _stream(self, request, resp, data):
        """Sends `data` a megabyte at a time, so the loop (and the gateway on
        it) keeps answering meanwhile."""
        await resp.prepare(request)
        view = memoryview(data)
        step = 1 << 20
        try:
            for at in range(0, len(data), step):
                await resp.write(view[at:at + step])
            await resp.write_eof()
        except (ConnectionResetError, asyncio.CancelledError):
            pass  # the client stopped reading
        return resp

    def media_url(self, path):
        """The media proxy's address of the CDN path `path`, as in "proxy_url"."""
        return f"https://{self.host}:{self.rest_port}{MEDIA_PREFIX}{path}"

    async def _cdn(self, request, path):
        if path.startswith(MEDIA_PREFIX + "/"):
            path = path[len(MEDIA_PREFIX):]
            if path in self.images and self.cdn_resize:
                data = _resized(self.images[path], request.query)
                self.cdn_bytes += len(data)
                return await self._stream_png(request, data)
        if path in self.images:
            self.cdn_bytes += len(self.images[path])
            return await self._stream_png(request, self.images[path])
        parts = path.strip("/").split("/")
        if parts[0] in ("avatars", "icons", "embed") and path.endswith((".png", ".gif")):
            size = int(request.query.get("size", "64"))
            size = max(16, min(size, 512))
            return web.Response(body=make_png(size, size, _colour_for(path)),
                                content_type="image/png")
        return web.json_response({"message": "404: Not Found"}, status=404)

    async def _api(self, request, rel, body):
        m = request.method
        p = rel.strip("/").split("/")
        q = request.query

        def ok(obj):
            return web.json_response(obj)

        def not_found():
            return web.json_response({"message": "Unknown", "code": 10003}, status=404)

        if rel == "/users/@me" and m == "GET":
            return ok(self.me)
        if rel == "/users/@me/guilds" and m == "GET":
            return ok([{k: g[k] for k in ("id", "name", "icon") if k in g} for g in self.guilds])
        if rel == "/users/@me/channels" and m == "GET":
            return ok(self.dm_channels)
        if rel == "/users/@me/channels" and m == "POST":
            rid = json.loads(body or b"{}").get("recipient_id")
            for ch in self.dm_channels:
                if ch.get("type", 1) == 1 and [r.get("id") for r in ch.get("recipients", [])] == [rid]:
                    return ok(ch)
            user = self.users.get(rid, {"id": rid, "username": "user" + str(rid)[-4:]})
            ch = {"id": self.new_id(), "type": 1, "recipients": [user], "last_message_id": None}
            self.dm_channels.append(ch)
            return ok(ch)
        if len(p) == 5 and p[:2] == ["users", "@me"] and p[2] == "guilds" and p[4] == "member":
            member = self.my_members.get(p[3])
            return ok(member) if member is not None else not_found()
        if len(p) == 3 and p[0] == "guilds" and p[2] == "channels":
            if p[1] in self.guild_channels:
                return ok(self.guild_channels[p[1]])
            for g in self.guilds:
                if g.get("id") == p[1]:
                    return ok(g.get("channels", []))
            return not_found()
        if len(p) == 4 and p[0] == "guilds" and p[2] == "members":
            member = self.members.get(p[1], {}).get(p[3])
            return ok(member) if member is not None else not_found()
        if len(p) >= 2 and p[0] == "channels":
            return await self._channel_api(request, m, p, q, body)
        return not_found()

    async def _channel_api(self, request, m, p, q, body):
        cid = p[1]
        msgs = self.messages.setdefault(cid, [])
        if len(p) == 3 and p[2] == "messages" and m == "GET":
            limit = int(q.get("limit", "50"))
            limit = max(1, min(limit, 100))
            page = msgs
            if "before" in q:
                before = int(q["before"])
                page = [x for x in msgs if int(x["id"]) < before]
            return web.json_response(page[:limit])
        if len(p) == 3 and p[2] == "messages" and m == "POST":
            if request.content_type.startswith("multipart/"):
                return await self._upload(cid, body, request.headers.get("Content-Type"))
            data = json.loads(body or b"{}")
            msg = self._new_message(cid, data.get("content", ""), data.get("message_reference"))
            return web.json_response(msg)
        if len(p) == 4 and p[2] == "messages":
            for i, x in enumerate(msgs):
                if x["id"] == p[3]:
                    if m == "PATCH":
                        x["content"] = json.loads(body or b"{}").get("content", "")
                        x["edited_timestamp"] = "2026-01-01T00:00:00+00:00"
                        return web.json_response(x)
                    if m == "DELETE":
                        del msgs[i]
                        return web.Response(status=204)
            return web.json_response({"message": "Unknown Message", "code": 10008}, status=404)
        if len(p) == 3 and p[2] == "typing" and m == "POST":
            return web.Response(status=204)
        if len(p) == 4 and p[2:] == ["threads", "search"]:
            threads = self.forum_threads.get(cid, [])
            limit = int(q.get("limit", "25"))
            return web.json_response({"threads": threads[:limit], "members": [],
                                      "has_more": len(threads) > limit, "total_results": len(threads)})
        if len(p) == 5 and p[2:] == ["threads", "archived", "public"]:
            threads = self.archived_threads.get(cid, [])
            limit = int(q.get("limit", "50"))
            return web.json_response({"threads": threads[:limit], "members": [],
                                      "has_more": len(threads) > limit})
        return web.json_response({"message": "Unknown", "code": 0}, status=404)

    def _new_message(self, cid, content, reference, attachments=()):
        msg = {"id": self.new_id(), "channel_id": cid, "type": 0, "content": content,
               "author": dict(self.me), "timestamp": "2026-01-01T00:00:00+00:00",
               "edited_timestamp": None, "attachments": list(attachments), "embeds": [],
               "mentions": []}
        if reference:
            msg["message_reference"] = reference
            msg["type"] = 19
        self.messages.setdefault(cid, []).insert(0, msg)
        if self.echo:
            self._echo(msg)
        return msg

    def _echo(self, msg):
        """MESSAGE_CREATE for `msg` on every open gateway connection; runs on
        the fake's loop (the REST handler), so the sends are scheduled."""
        event = dict(msg)
        for g in self.guilds:
            if any(c["id"] == msg["channel_id"] for c in g.get("channels", [])):
                event["guild_id"] = g["id"]
        for conn in self.gw_conns:
            if not conn.ws.closed:
                asyncio.ensure_future(self._dispatch_async(conn, "MESSAGE_CREATE", event))

    async def _upload(self, cid, body, content_type):
        # Parse the recorded body again so the parts are kept byte for byte.
        from email.parser import BytesParser
        from email.policy import HTTP
        raw = b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body
        message = BytesParser(policy=HTTP).parsebytes(raw)
        parts = []
        for part in message.iter_parts():
            parts.append({"name": part.get_param("name", header="content-disposition"),
                          "filename": part.get_filename(),
                          "content_type": part.get_content_type(),
                          "data": part.get_payload(decode=True)})
        self.uploads.append({"channel_id": cid, "parts": parts})
        payload = {}
        attachments = []
        for part in parts:
            if part["name"] == "payload_json":
                payload = json.loads(part["data"] or b"{}")
            elif part["filename"]:
                attachments.append({"id": self.new_id(), "filename": part["filename"],
                                    "size": len(part["data"] or b""),
                                    "url": f"https://{self.host}:{self.rest_port}/attachments/{cid}/{part['filename']}",
                                    "content_type": "application/octet-stream"})
        msg = self._new_message(cid, payload.get("content", ""), payload.get("message_reference"),
                                attachments)
        return web.json_response(msg)

    # ------------------------------------------------------------------ gateway

    def ready_data(self, session_id):
        guilds = []
        for g in self.guilds:
            g = json.loads(json.dumps(g))
            if self.ready_guilds_as_properties:
                props = {k: g.pop(k) for k in ("name", "icon") if k in g}
                g["properties"] = props
            guilds.append(g)
        dms = json.loads(json.dumps(self.dm_channels))
        if self.ready_dm_without_recipients:
            for ch in dms:
                ch.pop("recipients", None)
                ch["recipient_ids"] = [u.get("id") for u in
                                       next((c for c in self.dm_channels if c.get("id") == ch.get("id")), {}).get("recipients", [])]
        data = {"v": 10, "user": self.me, "guilds": guilds, "private_channels": dms,
                "session_id": session_id,
                "resume_gateway_url": f"wss://{self.host}:{self.resume_port}"}
        data.update(self.ready_extra)
        return data

    async def _gateway(self, request):
        ws = web.WebSocketResponse(autoping=True, max_msg_size=0)
        await ws.prepare(request)
        port = request.transport.get_extra_info("sockname")[1]
        conn = GatewayConn(ws=ws, port=port)
        conn.query = dict(request.query)
        conn.headers = dict(request.headers)
        self.gw_conns.append(conn)
        hello = {} if self.heartbeat_interval is None else {
            "heartbeat_interval": self.heartbeat_interval}
        await ws.send_str(json.dumps({"op": 10, "d": hello}))
        async for msg in ws:
            if msg.type != WSMsgType.TEXT:
                continue
            try:
                obj = json.loads(msg.data)
            except ValueError:
                obj = {"op": None, "raw": msg.data}
            conn.received_at.append(time.monotonic())
            conn.received.append(obj)
            await self._gateway_message(conn, obj)
        conn.closed_code = ws.close_code
        return ws

    async def _gateway_message(self, conn, obj):
        op = obj.get("op")
        d = obj.get("d")
        if op == 1:
            if not self.withhold_acks:
                await conn.ws.send_str(json.dumps({"op": 11}))
        elif op == 2:
            self.identify_times.append(time.monotonic())
            self.identify_errors.extend(check_identify(d, self.token))
            if (not isinstance(d, dict) or d.get("token") != self.token
                    or d.get("token") in self.revoked_tokens):
                await conn.ws.close(code=4004, message=b"Authentication failed.")
                return
            if self.auto_ready:
                conn.session_id = hashlib.sha1(str(time.time()).encode()).hexdigest()[:32]
                await self._dispatch_async(conn, "READY", self.ready_data(conn.session_id))
        elif op == 4:
            if self.answer_voice_state and isinstance(d, dict):
                await self._voice_state(conn, d)
        elif op == 6:
            sid = d.get("session_id") if isinstance(d, dict) else None
            if (self.resume_ok and isinstance(d, dict) and d.get("token") == self.token
                    and sid in self.gw_sessions):
                conn.session_id = sid
                await self._dispatch_async(conn, "RESUMED", {})
            else:
                await conn.ws.send_str(json.dumps({"op": 9, "d": False}))

    def voice_state(self, guild_id, channel_id, user=None):
        """A VOICE_STATE_UPDATE for `user` (default: the account) in a channel
        (None: leaving)."""
        user = user or self.me
        return {"guild_id": guild_id, "channel_id": channel_id, "user_id": user["id"],
                "session_id": self.voice_session_id if user is self.me else "other-" + user["id"],
                "member": {"user": user, "nick": None, "roles": [], "deaf": False, "mute": False},
                "deaf": False, "mute": False, "self_deaf": False, "self_mute": False,
                "self_video": False, "suppress": False, "request_to_speak_timestamp": None}

    async def _voice_state(self, conn, d):
        guild_id, channel_id = d.get("guild_id"), d.get("channel_id")
        others = []
        if channel_id and self.on_voice_join:
            others = await asyncio.get_running_loop().run_in_executor(
                None, self.on_voice_join, guild_id, channel_id) or []
        await self._dispatch_async(conn, "VOICE_STATE_UPDATE",
                                   self.voice_state(guild_id, channel_id))
        for user in others:
            await self._dispatch_async(conn, "VOICE_STATE_UPDATE",
                                       self.voice_state(guild_id, channel_id, user))
        if channel_id and self.voice_endpoint:
            await self._dispatch_async(conn, "VOICE_SERVER_UPDATE", {
                "token": self.voice_token, "guild_id": guild_id, "endpoint": self.voice_endpoint})

    async def _dispatch_async(self, conn, t, d):
        self.seq += 1
        await conn.ws.send_str(json.dumps({"op": 0, "t": t, "s": self.seq, "d": d}))
        if conn.session_id:
            self.gw_sessions[conn.session_id] = self.seq
