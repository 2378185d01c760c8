"""Mac client simulator: speaks KLP to the relay the way the client program on
a vintage Mac does.

A `Mac` is one TCP connection. It sends frames (whole, split, or several in one
write), reads and decodes the relay's frames, and has helpers for the requests
that need no Discord account: handshake, ping, voice leave. The wire format is
written out here independently of the relay's own codec: a 10-byte header of
b"DCRD", version 1, a type byte and a big-endian u32 payload length; strings are
a big-endian u16 byte count followed by the bytes.

An `AudioLink` is the Mac's second connection during a voice call: it collects
the relay's 22050 Hz 8-bit sound and sends the microphone. `tone`,
`tone_power`, `level_db` and `dominant_frequency` make and measure sound in
that format.
"""

import math
import socket
import struct
import threading
import time

MAGIC = b"DCRD"
VERSION = 1
HEADER_SIZE = 10
MAX_PAYLOAD = 2097152

# Mac -> relay
HANDSHAKE = 1
AUTH = 2
SELECT_GUILD = 3
SELECT_CHANNEL = 4
SEND_MESSAGE = 5
FETCH_HISTORY = 6
TYPING = 7
REQUEST_IMAGE = 8
DELETE_MESSAGE = 9
EDIT_MESSAGE = 10
MARK_READ = 11
UPLOAD_FILE = 12
PING = 13
VOICE_JOIN = 14
REQUEST_DM = 15
VOICE_LEAVE = 16

# relay -> Mac
HANDSHAKE_ACK = 129
AUTH_RESULT = 130
STATUS = 140
ERROR = 141
GATEWAY_STATE = 145
PONG = 146
VOICE_STATUS = 147
VOICE_MEMBERS = 148
VOICE_SPEAKING = 149


class Closed(Exception):
    """The relay closed the connection."""


def header(msg_type, length, magic=MAGIC, version=VERSION):
    return magic + struct.pack(">BBI", version, msg_type, length)


def frame(msg_type, payload=b""):
    return header(msg_type, len(payload)) + payload


def klp_string(text):
    data = text.encode("latin-1") if isinstance(text, str) else bytes(text)
    return struct.pack(">H", len(data)) + data


def read_string(buf, off):
    """Returns (bytes, next offset)."""
    (n,) = struct.unpack_from(">H", buf, off)
    start = off + 2
    if start + n > len(buf):
        raise ValueError("string runs past the payload")
    return bytes(buf[start:start + n]), start + n


def handshake_payload(width=512, height=342, depth=1, system=(7, 5), ram_kb=8192, cpu=3):
    return struct.pack(">HHBBBHB", width, height, depth, system[0], system[1], ram_kb, cpu)


def decode_handshake_ack(payload):
    flags, tier, reserved = struct.unpack_from(">BBB", payload, 0)
    version, _ = read_string(payload, 3)
    return {"flags": flags, "tier": tier, "reserved": reserved, "version": version.decode()}


def decode_auth_result(payload):
    result = payload[0]
    text, off = read_string(payload, 1)
    disc, off = read_string(payload, off)
    (user,) = struct.unpack_from(">H", payload, off)
    return {"result": result, "text": text.decode("latin-1"),
            "discriminator": disc.decode("latin-1"), "user": user}


def decode_voice_status(payload):
    state, channel = struct.unpack_from(">BH", payload, 0)
    name, _ = read_string(payload, 3)
    return {"state": state, "channel": channel, "name": name.decode("latin-1")}


def decode_voice_speaking(payload):
    user, speaking = struct.unpack(">HB", payload)
    return {"user": user, "speaking": speaking}


def decode_voice_members(payload):
    channel, count = struct.unpack_from(">HB", payload, 0)
    off = 3
    members = []
    for _ in range(count):
        (user,) = struct.unpack_from(">H", payload, off)
        name, off = read_string(payload, off + 2)
        members.append({"user": user, "name": name.decode("latin-1"), "speaking": payload[off]})
        off += 1
    assert off == len(payload), "bytes after the last member"
    return {"channel": channel, "members": members}


class Mac:
    def __init__(self, port, host="127.0.0.1", timeout=10.0, source=None):
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.timeout = timeout
        self.buf = bytearray()

    # ---- sending ----

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, msg_type, payload=b""):
        self.sock.sendall(frame(msg_type, payload))

    def send_split(self, data, cuts, pause=0.05):
        """Writes `data` in pieces ending at each offset in `cuts`."""
        at = 0
        for cut in list(cuts) + [len(data)]:
            if cut > at:
                self.sock.sendall(data[at:cut])
                at = cut
                time.sleep(pause)

    # ---- receiving ----

    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise socket.timeout("no frame from the relay in time")
        self.sock.settimeout(remaining)
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            raise Closed()
        self.buf += chunk

    def recv_frame(self, timeout=None):
        """Next frame as (type, payload); raises Closed at end of stream and
        socket.timeout when nothing complete arrives in time."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            if len(self.buf) >= HEADER_SIZE:
                magic, version, msg_type, length = struct.unpack_from(">4sBBI", self.buf, 0)
                assert magic == MAGIC and version == VERSION, "relay sent a bad header"
                if len(self.buf) >= HEADER_SIZE + length:
                    payload = bytes(self.buf[HEADER_SIZE:HEADER_SIZE + length])
                    del self.buf[:HEADER_SIZE + length]
                    return msg_type, payload
            self._fill(deadline)

    def expect(self, msg_type, timeout=None):
        got, payload = self.recv_frame(timeout)
        assert got == msg_type, f"expected type {msg_type}, got {got}"
        return payload

    def no_frame_within(self, seconds):
        """True when no frame arrives within `seconds` (the connection stays open)."""
        try:
            self.recv_frame(timeout=seconds)
        except socket.timeout:
            return True
        return False

    def is_closed(self, timeout=5.0):
        """Waits for the relay to close the connection, skipping frames."""
        deadline = time.monotonic() + timeout
        try:
            while True:
                self.buf.clear()
                self._fill(deadline)
        except Closed:
            return True
        except socket.timeout:
            return False

    # ---- requests ----

    def handshake(self, **kwargs):
        self.send(HANDSHAKE, handshake_payload(**kwargs))
        return decode_handshake_ack(self.expect(HANDSHAKE_ACK))

    def ping(self, timeout=None):
        self.send(PING)
        payload = self.expect(PONG, timeout)
        assert payload == b""
        return True

    def voice_join(self, channel):
        """Asks to join the voice channel with this short ID; the answers
        (VOICE_STATUS 1, then 2 or 0, then VOICE_MEMBERS) are left to the
        caller."""
        self.send(VOICE_JOIN, struct.pack(">H", channel))

    def voice_leave(self):
        self.send(VOICE_LEAVE)
        return decode_voice_status(self.expect(VOICE_STATUS))

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---------------------------------------------------------------- audio link
#
# The second connection of a Mac in a voice call: plain TCP to the relay's
# audio port. Frames in both directions are an 8-byte header (b"MV", a type
# byte, a zero byte, a big-endian u16 sequence number and a big-endian u16
# payload length) and the payload. The relay sends 20 ms frames of unsigned
# 8-bit mono sound at 22050 Hz (0x80 is silence) and keepalives; the Mac sends
# its microphone the same way.

AUDIO_MAGIC = b"MV"
AUDIO_HEADER_SIZE = 8
AUDIO_RATE = 22050
AUDIO_FRAME_BYTES = 441  # 20 ms at 22050 Hz
AUDIO_SILENCE = 0x80

AUDIO = 1       # relay -> Mac: speaker sound
MIC = 2         # Mac -> relay: microphone sound
KEEPALIVE = 4   # relay -> Mac, no payload


def audio_frame(frame_type, payload=b"", seq=0):
    return AUDIO_MAGIC + struct.pack(">BBHH", frame_type, 0, seq & 0xFFFF,
                                     len(payload)) + bytes(payload)


def tone(freq, seconds, level=0.5, rate=AUDIO_RATE, phase=0.0):
    """A sine tone as unsigned 8-bit samples; `level` is the peak as a share
    of full scale."""
    n = int(round(seconds * rate))
    return bytes(max(0, min(255, int(round(128 + 127 * level * math.sin(
        phase + 2 * math.pi * freq * i / rate))))) for i in range(n))


def tone_power(samples, freq, rate=AUDIO_RATE):
    """Power of one frequency in unsigned 8-bit samples (Goertzel, mean
    removed, normalised by the length): compare tones by their ratio."""
    n = len(samples)
    if n == 0:
        return 0.0
    mean = sum(samples) / n
    coeff = 2 * math.cos(2 * math.pi * freq / rate)
    s1 = s2 = 0.0
    for x in samples:
        s0 = (x - mean) + coeff * s1 - s2
        s2, s1 = s1, s0
    return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (n * n)


def level_db(samples, freq, reference, rate=AUDIO_RATE):
    """How many dB the tone at `freq` lies above (positive) or below the tone
    at `reference` in the same samples."""
    p = tone_power(samples, freq, rate)
    r = tone_power(samples, reference, rate)
    if r <= 0:
        return math.inf if p > 0 else 0.0
    if p <= 0:
        return -math.inf
    return 10 * math.log10(p / r)


def dominant_frequency(samples, rate=AUDIO_RATE, low=50, high=10000, step=10):
    """The frequency (to `step` Hz) with the most power between `low` and
    `high`."""
    return max(range(low, high + 1, step), key=lambda f: tone_power(samples, f, rate))


class AudioLink:
    """The Mac's audio link to the relay, connected from `source` (a local
    address such as "127.0.0.2", to play another machine on the LAN).

    A reader thread collects what the relay sends: `audio()` is every sound
    byte so far, `frames` lists (arrival time, type, sequence, payload length)
    for every frame, `keepalives` counts type 4 frames. `closed` is set when
    the relay closes the link. `send_mic` and `play` send the microphone;
    `sent` records when each frame left, for latency figures."""

    def __init__(self, port, host="127.0.0.1", source=None, timeout=10.0, rcvbuf=None):
        # `rcvbuf` (bytes) sets the receive buffer before connecting, as
        # small as a classic Mac's, so that sound it has not read waits at
        # the relay rather than in this machine's large default buffer.
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        if source:
            self.sock.bind((source, 0))
        self.sock.settimeout(timeout)
        try:
            self.sock.connect((host, port))
        except OSError:
            self.sock.close()
            raise
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.settimeout(None)
        self.seq = 0
        self.sent = []        # (send time, sequence, payload length) per frame sent
        self.frames = []
        self.keepalives = 0
        self.skipped = 0      # bytes dropped while searching for the magic
        self.closed = threading.Event()
        self._audio = bytearray()
        self._audio_at = []   # (arrival time, offset in audio(), length) per sound frame
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._reading = threading.Event()  # cleared by pause(): the Mac stops reading
        self._reading.set()
        self._reader = threading.Thread(target=self._read_loop, daemon=True)
        self._reader.start()

    # ---- receiving ----

    def _read_loop(self):
        buf = bytearray()
        while True:
            self._reading.wait()
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            buf += chunk
            now = time.monotonic()
            with self._lock:
                while len(buf) >= AUDIO_HEADER_SIZE:
                    if buf[:2] != AUDIO_MAGIC:
                        del buf[0]
                        self.skipped += 1
                        continue
                    frame_type, _, seq, n = struct.unpack_from(">BBHH", buf, 2)
                    if len(buf) < AUDIO_HEADER_SIZE + n:
                        break
                    payload = bytes(buf[AUDIO_HEADER_SIZE:AUDIO_HEADER_SIZE + n])
                    del buf[:AUDIO_HEADER_SIZE + n]
                    self.frames.append((now, frame_type, seq, n))
                    if frame_type == AUDIO:
                        self._audio += payload
                        self._audio_at.append((now, len(self._audio) - n, n))
                    elif frame_type == KEEPALIVE:
                        self.keepalives += 1
                self._changed.notify_all()
        with self._lock:
            self.closed.set()
            self._changed.notify_all()

    def audio(self):
        with self._lock:
            return bytes(self._audio)

    def audio_bytes(self):
        with self._lock:
            return len(self._audio)

    def wait_audio(self, nbytes, timeout=10.0):
        """Waits until at least `nbytes` sound bytes arrived in all; returns
        all of them. Raises AssertionError on time-out or a closed link."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while len(self._audio) < nbytes:
                left = deadline - time.monotonic()
                if left <= 0 or self.closed.is_set():
                    raise AssertionError(f"{len(self._audio)} of {nbytes} sound bytes arrived; "
                                         f"link {'closed' if self.closed.is_set() else 'open'}")
                self._changed.wait(left)
            return bytes(self._audio)

    def record(self, seconds, timeout=None):
        """The next `seconds` of sound the relay sends (by byte count)."""
        start = self.audio_bytes()
        want = int(round(seconds * AUDIO_RATE))
        got = self.wait_audio(start + want, timeout if timeout is not None else seconds + 10.0)
        return got[start:start + want]

    def first_sound_after(self, since, threshold=8, timeout=5.0):
        """Arrival time of the first sound frame that came after `since`
        (a time.monotonic() value) and holds a sample more than `threshold`
        steps from silence; None when none does within `timeout`."""
        deadline = time.monotonic() + timeout
        checked = 0
        with self._lock:
            while True:
                for at, off, n in self._audio_at[checked:]:
                    if at >= since and any(abs(x - AUDIO_SILENCE) > threshold
                                           for x in self._audio[off:off + n]):
                        return at
                checked = len(self._audio_at)
                left = deadline - time.monotonic()
                if left <= 0 or self.closed.is_set():
                    return None
                self._changed.wait(left)

    def wait_closed(self, timeout=5.0):
        return self.closed.wait(timeout)

    def pause(self):
        """Stops reading (a Mac busy elsewhere): what the relay sends waits
        in the buffers. The read under way, if any, still completes."""
        self._reading.clear()

    def resume(self):
        self._reading.set()

    def sound_since(self, since):
        """(arrival time, payload) of every sound frame that came at or after
        `since` (a time.monotonic() value)."""
        with self._lock:
            return [(at, bytes(self._audio[off:off + n])) for at, off, n in self._audio_at
                    if at >= since]

    # ---- sending ----

    def send_raw(self, data):
        self.sock.sendall(data)

    def send_frame(self, frame_type, payload=b""):
        self.sock.sendall(audio_frame(frame_type, payload, self.seq))
        self.sent.append((time.monotonic(), self.seq, len(payload)))
        self.seq = (self.seq + 1) & 0xFFFF

    def send_mic(self, samples):
        self.send_frame(MIC, samples)

    def send_keepalive(self):
        self.send_frame(KEEPALIVE)

    def play(self, samples, frame_bytes=AUDIO_FRAME_BYTES, pace=True):
        """Sends `samples` as microphone frames of `frame_bytes`, one per
        20 ms like the Mac's sound input (all at once when `pace` is off)."""
        start = time.monotonic()
        for i, at in enumerate(range(0, len(samples), frame_bytes)):
            if pace:
                delay = start + i * 0.020 - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
            self.send_mic(samples[at:at + frame_bytes])

    def close(self):
        self._reading.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass
        self._reader.join(timeout=5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
