"""Starts the fake voice server (server.js, Node.js) and drives it through its
HTTP control API on loopback. See README.md for the requests.

    voice = FakeVoice(ca, participants=2, speak="tone:660").start()
    voice.endpoint                     # "127.0.0.1:PORT" for VOICE_SERVER_UPDATE
    voice.knobs(loss=0.1, committer="client")
    p = voice.add_participant(signal={"kind": "tone", "freq": 1000})
    voice.heard(p["user_id"], ms=1000)  # {"frequency", "level_db", "stats", ...}
    mark = len(voice.events())
    voice.close_client(1, 4015)        # the client should resume
    voice.wait_event("resumed", since=mark)
    voice.stop()
"""

import base64
import json
import os
import subprocess
import threading
import time
import urllib.error
import urllib.request
from array import array

HERE = os.path.dirname(os.path.abspath(__file__))
START_TIMEOUT_S = 30
_install_lock = threading.Lock()
_installed = False


def install():
    """Installs the pinned npm packages once per process (quick when current)."""
    global _installed
    with _install_lock:
        if not _installed:
            subprocess.run([os.path.join(HERE, "install.sh")], check=True, timeout=600)
            _installed = True


def pcm_from(b64):
    """The 16-bit samples of a base64 PCM answer."""
    a = array("h")
    a.frombytes(base64.b64decode(b64))
    return a


class FakeVoice:
    def __init__(self, ca, participants=1, dave=1, speak=None, channel_id=None, guild_id=None,
                 verbose=False):
        self.ca = ca
        self.args = ["--participants", str(participants), "--dave", str(dave)]
        if speak:
            self.args += ["--speak", speak]
        if channel_id:
            self.args += ["--channel", channel_id]
        if guild_id:
            self.args += ["--guild", guild_id]
        if verbose:
            self.args.append("--verbose")
        self.proc = None
        self.info = {}

    def start(self):
        install()
        self.proc = subprocess.Popen(
            ["node", os.path.join(HERE, "server.js"), "--cert", self.ca.server_cert,
             "--key", self.ca.server_key, *self.args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=HERE)
        line = []
        reader = threading.Thread(target=lambda: line.append(self.proc.stdout.readline()),
                                  daemon=True)
        reader.start()
        reader.join(START_TIMEOUT_S)
        if not line or not line[0]:
            self.stop()
            raise RuntimeError("the fake voice server did not start")
        self.info = json.loads(line[0])
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    @property
    def endpoint(self):
        return self.info["endpoint"]

    @property
    def udp_port(self):
        return self.info["udp_port"]

    # ------------------------------------------------------------------ requests

    def request(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.info['control_port']}{path}",
                                     data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read())
        except urllib.error.HTTPError as e:
            raise AssertionError(f"{method} {path}: {e.code} {e.read()[:300]!r}") from None

    def state(self):
        return self.request("GET", "/state")

    def knobs(self, **knobs):
        return self.request("POST", "/knobs", knobs)

    def clients(self):
        return self.request("GET", "/clients")

    def secret_key(self, client_id):
        """The transport key the client was given (bytes); never print it."""
        return bytes.fromhex(self.request("GET", f"/clients/{client_id}/secret_key")["secret_key"])

    def client_timing(self, client_id):
        return self.request("GET", f"/clients/{client_id}/timing")

    def participants(self):
        return self.request("GET", "/participants")

    def add_participant(self, signal=None, user_id=None):
        body = {"signal": signal} if signal else {}
        if user_id:
            body["user_id"] = user_id
        return self.request("POST", "/participants", body)[0]

    def add_participants(self, count, signal=None):
        return self.request("POST", "/participants", {"count": count, "signal": signal})

    def remove_participant(self, user_id):
        return self.request("DELETE", f"/participants/{user_id}")

    def speak(self, user_id, freq=440, level_db=-12, kind="tone"):
        return self.request("POST", f"/participants/{user_id}/speak",
                            {"kind": kind, "freq": freq, "level_db": level_db})

    def silence(self, user_id):
        return self.request("POST", f"/participants/{user_id}/silence")

    def heard(self, user_id, ms=1000, tone=None, pcm=False):
        """What a participant heard from the client over the last `ms`:
        frequency, level_db, stats, and tone_level_db / pcm when asked."""
        q = f"ms={ms}" + (f"&tone={tone}" if tone else "") + ("&pcm=1" if pcm else "")
        out = self.request("GET", f"/participants/{user_id}/heard?{q}")
        if pcm:
            out["pcm"] = pcm_from(out["pcm"])
        return out

    def wait_heard(self, user_id, freq, ms=1000, tolerance=15, min_level_db=-40, timeout=10.0):
        """Waits until a participant hears the client at `freq` (dominant
        frequency within `tolerance` Hz, level at least `min_level_db`) over
        the last `ms`; returns that analysis, or the last one seen when the
        time runs out (check its "frequency")."""
        last = {}

        def ok():
            last.update(self.heard(user_id, ms))
            f, level = last.get("frequency"), last.get("level_db")
            return f is not None and abs(f - freq) <= tolerance and level >= min_level_db
        self.wait_for(ok, timeout, interval=0.1)
        return last

    def said(self, user_id, ms=1000):
        """The source signal (48 kHz mono) a participant sent over the last `ms`."""
        return pcm_from(self.request("GET", f"/participants/{user_id}/said?ms={ms}")["pcm"])

    def timing(self, user_id):
        return self.request("GET", f"/participants/{user_id}/timing")

    def set_channel(self, channel_id, guild_id=None):
        """Moves the call to `channel_id` (the DAVE group ID is the channel's)."""
        return self.request("POST", "/channel", {"channel_id": channel_id, "guild_id": guild_id})

    def join_hook(self):
        """For FakeDiscord.on_voice_join: moves the call to the channel joined
        and returns the participants as users, whose voice states the fake
        service then sends."""
        def hook(guild_id, channel_id):
            self.set_channel(channel_id, guild_id)
            return [{"id": p["user_id"], "username": f"participant{i + 1}",
                     "global_name": f"Participant {i + 1}", "avatar": None}
                    for i, p in enumerate(self.participants())]
        return hook

    def inject(self, text=None, binary=None, udp=None, pings=0):
        """Sends raw traffic to every client: a text message, a binary frame
        (bytes as sent, sequence number included), a UDP datagram (bytes) or
        `pings` WebSocket ping frames in one write."""
        body = {"pings": pings} if pings else {}
        if text is not None:
            body["text"] = text
        if binary is not None:
            body["binary"] = base64.b64encode(binary).decode()
        if udp is not None:
            body["udp"] = base64.b64encode(udp).decode()
        return self.request("POST", "/inject", body)

    def seal(self, client_id, payload, seq=1, timestamp=0, ssrc=None, nonce=None, csrcs=0,
             extension=False, padding=0):
        """An RTP packet sealed with the client's key (bytes), to inject."""
        body = {"payload": base64.b64encode(payload).decode(), "seq": seq,
                "timestamp": timestamp, "ssrc": ssrc, "nonce": nonce, "csrcs": csrcs,
                "extension": extension, "padding": padding}
        return base64.b64decode(self.request("POST", f"/clients/{client_id}/seal", body)["packet"])

    def replay(self, client_id, ms=1000, skip_ms=0, source="server"):
        """Sends the datagrams sent to the client from `ms` to `skip_ms` ago
        again, with their first spacing, from the server's socket or
        ("stranger") from another port: {"packets", "ms"}."""
        return self.request("POST", f"/clients/{client_id}/replay",
                            {"ms": ms, "skip_ms": skip_ms, "from": source})

    def close(self, code, reason=""):
        """Closes every connected client's WebSocket with `code`."""
        return self.request("POST", "/close", {"code": code, "reason": reason})

    # ------------------------------------------------------------------ drops and resumes

    def close_client(self, client_id, code, reason=""):
        """Closes one client's WebSocket with `code` (4015 or below 4000: it may
        resume). Its session is kept for the resume window."""
        return self.request("POST", f"/clients/{client_id}/close", {"code": code, "reason": reason})

    def drop_client(self, client_id, reset=False):
        """Tears one client's connection down without a close frame (the TCP
        connection ends; with `reset`, by a reset). Its session is kept."""
        return self.request("POST", f"/clients/{client_id}/drop", {"reset": reset})

    def resume_window(self, ms):
        """How long a dropped client's session waits for its Resume (0: it ends
        at the close, as before resumes existed)."""
        return self.knobs(resume_window_ms=ms)

    def refuse_resume(self, on=True):
        """Every Resume is closed with 4006 and the session it named ends."""
        return self.knobs(refuse_resume=on)

    def delay_resumed(self, ms):
        """Resumed (and the replay after it) comes `ms` after the Resume; what
        is meant for the client meanwhile is kept for the replay."""
        return self.knobs(resumed_delay_ms=ms)

    def refuse_upgrades(self, count):
        """The next `count` WebSocket upgrades are answered with HTTP 503, then
        they are accepted again (the `refuse_upgrade` knob refuses them all)."""
        return self.knobs(refuse_next_upgrades=count)

    def withhold_heartbeat_ack(self, on=True):
        """Heartbeats (op 3) go unanswered; the connection stays open."""
        return self.knobs(withhold_heartbeat_ack=on)

    def events(self, what=None, since=0):
        """What the gateway did ({"t", "what", ...}), from index `since`."""
        evs = self.state()["events"][since:]
        return [e for e in evs if what is None or e["what"] == what]

    def wait_event(self, what, since=0, timeout=10.0, **fields):
        """The first event `what` from index `since` whose fields are `fields`;
        None when none came within `timeout`."""
        def found():
            return next((e for e in self.events(what, since)
                         if all(e.get(k) == v for k, v in fields.items())), None)
        return self.wait_for(found, timeout)

    def prepare_epoch(self):
        return self.request("POST", "/dave/prepare_epoch")

    def downgrade(self):
        return self.request("POST", "/dave/downgrade")

    def settle(self):
        """Waits until the DAVE group operations under way are done."""
        return self.request("POST", "/settle")

    def wait_for(self, predicate, timeout=10.0, interval=0.05):
        """Polls `predicate` until it returns something true; returns it or None."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            v = predicate()
            if v:
                return v
            time.sleep(interval)
        return predicate() or None
