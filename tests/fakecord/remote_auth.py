"""The fake remote-auth ("log in with QR code") gateway and its login endpoint.

`RemoteAuthFake` runs, on an asyncio loop of its own thread, two TLS listeners
on 127.0.0.1 with the certificate of a test CA (`testca.py`):

  * the remote-auth gateway, a WebSocket at "/?v=2": on connect it sends
    "hello" with `heartbeat_interval`, then waits for "init" and checks that
    "encoded_public_key" is the Base64 of a DER SubjectPublicKeyInfo of an
    RSA-2048 key (findings collect in `errors`);
  * the REST login path "/api/v10/users/@me/remote-auth/login", which answers
    {"encrypted_token": ...} (the token encrypted with RSA-OAEP/SHA-256 for
    the relay's key) with the status taken from `login_statuses` (200 when the
    list is empty), and records every request in `login_requests`.

Everything after "hello" is driven by the test, one step per call, so a test
can stop anywhere (a server that never finishes), cancel, or send garbage:

    fake = RemoteAuthFake(make_test_ca(tmp)).start()
    env.update(fake.env())              # VLRELAY_REMOTE_AUTH, _API_BASE, ...
    fake.wait_init()                    # the relay's public key, checked
    assert fake.prove_nonce()           # encrypted_nonce out, proof checked
    url = fake.remote_init("fp123")     # the QR URL the relay must show
    fake.user_ticket("Name")            # pending_ticket
    fake.login_statuses = [500]         # first exchange fails
    fake.pending_login("ticket-1")
    fake.cancel()

The RSA side uses python3-cryptography.
"""

import asyncio
import base64
import hashlib
import json
import logging
import os
import threading
import time

from aiohttp import web, WSMsgType
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from .loop_thread import LoopThread

logging.getLogger("aiohttp").setLevel(logging.CRITICAL)

LOGIN_PATH = "/api/v10/users/@me/remote-auth/login"
DEFAULT_WEB_ORIGIN = "https://web.fakecord.test"
DEFAULT_TOKEN = "qr-fake-token.MTIzNDU2Nzg5.c2VjcmV0LXRva2Vu"


def oaep():
    return padding.OAEP(mgf=padding.MGF1(algorithm=hashes.SHA256()),
                        algorithm=hashes.SHA256(), label=None)


def url_proof(nonce: bytes) -> str:
    """URL-safe, unpadded Base64 of the nonce's SHA-256."""
    return base64.urlsafe_b64encode(hashlib.sha256(nonce).digest()).decode().rstrip("=")


class RemoteAuthFake(LoopThread):
    def __init__(self, ca, token=DEFAULT_TOKEN, web_origin=DEFAULT_WEB_ORIGIN,
                 heartbeat_interval=41250):
        self.ca = ca
        self.token = token
        self.web_origin = web_origin
        self.heartbeat_interval = heartbeat_interval  # None sends "hello" without it
        self.host = "127.0.0.1"

        self.login_statuses = []   # statuses for the next exchanges, consumed in order
        self.login_requests = []   # {"headers": dict, "body": bytes, "status": int}
        self.received = []         # every text message from the relay, parsed (or raw text)
        self.heartbeats = 0
        self.connections = 0       # accepted gateway WebSocket connections
        self.handshake_headers = None
        self.errors = []           # protocol findings about the relay
        self.public_key = None

        self._ws = None
        self._runners = []
        self._cond = threading.Condition()

    # ------------------------------------------------------------------ control

    def start(self):
        return self._start_loop(self._setup, "remote-auth-fake")

    def env(self):
        return {
            "VLRELAY_REMOTE_AUTH": f"{self.host}:{self.gateway_port}",
            "VLRELAY_API_BASE": f"https://{self.host}:{self.login_port}/api/v10",
            "VLRELAY_WEB_ORIGIN": self.web_origin,
            "VLRELAY_CA_FILE": self.ca.ca_cert,
        }

    def wait_for(self, predicate, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(min(left, 0.05))
        return True

    def ops(self):
        return [m.get("op") for m in self.received if isinstance(m, dict)]

    # ------------------------------------------------------------- test steps

    def wait_init(self, timeout=15.0):
        """Waits for "init"; returns the relay's public key after checking it."""
        if not self.wait_for(lambda: "init" in self.ops(), timeout):
            raise AssertionError(f"no init from the relay; got {self.received!r}")
        return self.public_key

    def send(self, obj):
        self.send_raw(json.dumps(obj))

    def send_raw(self, text):
        if self._ws is None:
            raise AssertionError("the relay is not connected")
        asyncio.run_coroutine_threadsafe(self._ws.send_str(text), self._loop).result(10)

    def encrypt(self, data: bytes) -> str:
        return base64.b64encode(self.public_key.encrypt(data, oaep())).decode()

    def prove_nonce(self, nonce=None, timeout=10.0):
        """Sends an encrypted nonce; True when the relay's proof is right."""
        nonce = nonce if nonce is not None else os.urandom(32)
        before = self.ops().count("nonce_proof")
        self.send({"op": "nonce_proof", "encrypted_nonce": self.encrypt(nonce)})
        if not self.wait_for(lambda: self.ops().count("nonce_proof") > before, timeout):
            return False
        proof = [m for m in self.received if isinstance(m, dict)
                 and m.get("op") == "nonce_proof"][-1].get("proof")
        if proof != url_proof(nonce):
            self.errors.append(f"wrong nonce proof {proof!r}")
            return False
        return True

    def send_undecryptable_nonce(self):
        other = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        blob = other.public_key().encrypt(os.urandom(32), oaep())
        self.send({"op": "nonce_proof", "encrypted_nonce": base64.b64encode(blob).decode()})

    def remote_init(self, fingerprint):
        self.send({"op": "pending_remote_init", "fingerprint": fingerprint})
        return f"{self.web_origin}/ra/{fingerprint}"

    def user_ticket(self, username, user_id="100000000000000001", discriminator="0",
                    avatar="a1b2c3d4"):
        payload = f"{user_id}:{discriminator}:{avatar}:{username}".encode()
        self.send({"op": "pending_ticket", "encrypted_user_payload": self.encrypt(payload)})

    def pending_login(self, ticket):
        self.send({"op": "pending_login", "ticket": ticket})

    def cancel(self):
        self.send({"op": "cancel"})

    def handshake(self, fingerprint):
        """init, nonce proof and pending_remote_init; returns the QR URL."""
        self.wait_init()
        if not self.prove_nonce():
            raise AssertionError(f"nonce proof failed: {self.errors!r}")
        return self.remote_init(fingerprint)

    def close(self, code=1000):
        if self._ws is not None:
            asyncio.run_coroutine_threadsafe(self._ws.close(code=code), self._loop).result(10)

    # ---------------------------------------------------------------- servers

    async def _setup(self):
        ssl_ctx = self.ca.server_ssl_context()
        gw = web.Application()
        gw.router.add_route("GET", "/", self._gateway)
        self.gateway_port = await self._listen(gw, ssl_ctx)
        rest = web.Application()
        rest.router.add_route("*", "/{tail:.*}", self._login)
        self.login_port = await self._listen(rest, ssl_ctx)

    async def _listen(self, app, ssl_ctx):
        runner = web.AppRunner(app, handle_signals=False, access_log=None)
        await runner.setup()
        self._runners.append(runner)
        site = web.TCPSite(runner, self.host, 0, ssl_context=ssl_ctx)
        await site.start()
        return site._server.sockets[0].getsockname()[1]

    async def _teardown(self):
        if self._ws is not None and not self._ws.closed:
            try:
                await self._ws.close()
            except Exception:
                pass
        for r in self._runners:
            await r.cleanup()

    def _note(self, fn):
        with self._cond:
            fn()
            self._cond.notify_all()

    def _check_init(self, msg):
        try:
            der = base64.b64decode(msg.get("encoded_public_key", ""), validate=True)
            key = serialization.load_der_public_key(der)
        except Exception as e:
            self.errors.append(f"init key is not a DER SubjectPublicKeyInfo: {e}")
            return
        if not isinstance(key, rsa.RSAPublicKey) or key.key_size != 2048:
            self.errors.append("init key is not RSA-2048")
            return
        self.public_key = key

    async def _gateway(self, request):
        ws = web.WebSocketResponse(autoping=True, max_msg_size=0)
        await ws.prepare(request)
        self.connections += 1
        self.handshake_headers = dict(request.headers)
        if request.query_string != "v=2":
            self.errors.append(f"gateway query {request.query_string!r}")
        self._ws = ws
        hello = {"op": "hello", "timeout_ms": 120000}
        if self.heartbeat_interval is not None:
            hello["heartbeat_interval"] = self.heartbeat_interval
        await ws.send_str(json.dumps(hello))
        async for msg in ws:
            if msg.type != WSMsgType.TEXT:
                continue
            try:
                obj = json.loads(msg.data)
            except ValueError:
                obj = msg.data
            if isinstance(obj, dict) and obj.get("op") == "init":
                self._check_init(obj)
            if msg.data == '{"op":"heartbeat"}':
                self._note(lambda: setattr(self, "heartbeats", self.heartbeats + 1))
            self._note(lambda: self.received.append(obj))
        return ws

    async def _login(self, request):
        body = await request.read()
        status = self.login_statuses.pop(0) if self.login_statuses else 200
        self._note(lambda: self.login_requests.append(
            {"method": request.method, "path": request.path, "headers": dict(request.headers),
             "body": body, "status": status}))
        if request.method != "POST" or request.path != LOGIN_PATH:
            return web.json_response({"message": "404: Not Found", "code": 0}, status=404)
        try:
            ticket = json.loads(body).get("ticket")
        except (ValueError, AttributeError):
            ticket = None
        if not isinstance(ticket, str) or self.public_key is None:
            return web.json_response({"message": "Invalid Form Body", "code": 50035}, status=400)
        # The token goes out encrypted whatever the status, so a client that
        # took any 2xx for success would log in: the status alone must decide.
        return web.json_response({"encrypted_token": self.encrypt(self.token.encode())},
                                 status=status)


def main(argv=None):
    """Standalone: `/usr/bin/python3 -m fakecord.remote_auth` from tests/.
    Prints the environment for a relay, plays the server side of one QR login
    and "approves" it on the phone's behalf after --approve-after seconds."""
    import argparse
    import tempfile

    from .testca import make_test_ca

    ap = argparse.ArgumentParser(prog="fakecord.remote_auth", description=main.__doc__)
    ap.add_argument("--ca-dir", default=os.path.join(tempfile.gettempdir(), "fakecord-ca"))
    ap.add_argument("--username", default="Mac Fan")
    ap.add_argument("--approve-after", type=float, default=10.0)
    args = ap.parse_args(argv)

    fake = RemoteAuthFake(make_test_ca(args.ca_dir)).start()
    for k, v in fake.env().items():
        print(f"export {k}={v}", flush=True)
    try:
        fake.wait_init(timeout=3600)
        url = fake.handshake("fakecord-" + os.urandom(8).hex())
        print(f"QR URL sent: {url}; approving in {args.approve_after:g} s", flush=True)
        time.sleep(args.approve_after)
        fake.user_ticket(args.username)
        fake.pending_login("fakecord-ticket-" + os.urandom(8).hex())
        fake.wait_for(lambda: fake.login_requests, 30)
        print("Login answered; the relay should now be listening.", flush=True)
        time.sleep(2)
    finally:
        fake.stop()


if __name__ == "__main__":
    main()
