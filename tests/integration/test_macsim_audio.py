"""Self-check of the Mac simulator's audio-link client against a small
listener that plays the relay's side, so that the voice tests can trust what
it hears and what it measures."""

import socket
import struct
import time

import pytest

from macsim import (AUDIO, KEEPALIVE, MIC, AudioLink, audio_frame,
                    dominant_frequency, level_db, tone)


class RelaySide:
    """Accepts one connection on a free loopback port; `peer` is the address
    it came from, `received()` the bytes the client sent so far."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(5)
        self.port = self.listener.getsockname()[1]
        self.conn = None
        self.peer = None

    def accept(self):
        self.conn, self.peer = self.listener.accept()
        self.conn.settimeout(5)
        return self.conn

    def received(self, nbytes, timeout=5.0):
        data = bytearray()
        deadline = time.monotonic() + timeout
        while len(data) < nbytes and time.monotonic() < deadline:
            chunk = self.conn.recv(nbytes - len(data))
            if not chunk:
                break
            data += chunk
        return bytes(data)

    def close(self):
        for s in (self.conn, self.listener):
            if s:
                s.close()


@pytest.fixture
def relay_side():
    side = RelaySide()
    yield side
    side.close()


def test_reads_sound_through_garbage_split_frames_and_keepalives(relay_side):
    link = AudioLink(relay_side.port, source="127.0.0.2")
    try:
        conn = relay_side.accept()
        assert relay_side.peer[0] == "127.0.0.2"
        first = bytes(range(0, 441 % 256)) + bytes(441 - 441 % 256)
        second = bytes([0x80]) * 441
        stream = (b"\x00M\x01" + audio_frame(AUDIO, first, 0) + audio_frame(KEEPALIVE, b"", 1)
                  + audio_frame(AUDIO, second, 2) + audio_frame(9, b"xyz", 3))
        # Split inside the magic, inside a header and inside a payload.
        for a, b in ((0, 4), (4, 9), (9, 300), (300, len(stream))):
            conn.sendall(stream[a:b])
            time.sleep(0.02)
        assert link.wait_audio(882) == first + second
        deadline = time.monotonic() + 5
        while len(link.frames) < 4 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert [(t, s, n) for _, t, s, n in link.frames] == [
            (AUDIO, 0, 441), (KEEPALIVE, 1, 0), (AUDIO, 2, 441), (9, 3, 3)]
        assert link.keepalives == 1 and link.skipped == 3

        # Latency: the first frame with sound in it after a moment of silence.
        mark = time.monotonic()
        conn.sendall(audio_frame(AUDIO, second, 4))
        time.sleep(0.05)
        loud_sent = time.monotonic()
        conn.sendall(audio_frame(AUDIO, bytes([0x80] * 200 + [0xC0] + [0x80] * 240), 5))
        heard = link.first_sound_after(mark)
        assert heard is not None and heard >= loud_sent
        assert link.first_sound_after(time.monotonic(), timeout=0.2) is None
        conn.close()
        assert link.wait_closed()
    finally:
        link.close()


@pytest.mark.serial
def test_microphone_frames_are_paced_and_numbered(relay_side):
    samples = tone(440, 0.1)  # five 20 ms frames
    with AudioLink(relay_side.port) as link:
        relay_side.accept()
        start = time.monotonic()
        link.play(samples)
        sent_in = time.monotonic() - start
        data = relay_side.received(5 * (8 + 441))
    assert 0.07 <= sent_in < 1.0, "five frames leave over four 20 ms steps"
    payload = bytearray()
    for i in range(5):
        magic, frame_type, zero, seq, n = struct.unpack_from(">2sBBHH", data, i * 449)
        assert (magic, frame_type, zero, seq, n) == (b"MV", MIC, 0, i, 441), f"frame {i}"
        payload += data[i * 449 + 8:(i + 1) * 449]
    assert bytes(payload) == samples


@pytest.mark.parametrize("freq, weak_level, expected_db",
                         [(1000, 0.1, -20.0), (1000, 0.01, -40.0), (300, 0.1, -20.0),
                          (9000, 0.01, -40.0)])
def test_measures_tones_and_their_levels(freq, weak_level, expected_db):
    strong = tone(freq, 0.5, level=0.5)
    weak = tone(3000, 0.5, level=0.5 * weak_level)
    mixed = bytes(s + w - 128 for s, w in zip(strong, weak))
    assert dominant_frequency(mixed) == freq
    assert level_db(mixed, 3000, freq) == pytest.approx(expected_db, abs=3.0)
