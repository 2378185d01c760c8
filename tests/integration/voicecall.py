"""A Mac in a voice call through the relay, against the fake service and the
fake voice server: the guild with its voice channel, the join as the Mac
sees it, and the audio link. Shared by the voice test modules.

    def test_x(call):                  # joined, audio link up
        call.voice.speak(call.participant, freq=440)
        sound = call.link.record(1.0)

`Call.join()` returns the frames of one join up to the outcome, so tests of
failures build their own `Call` and look at what the Mac got.
"""

import socket
import struct
import threading
import time

import pytest

from impair import ImpairedPath
from macsim import VOICE_JOIN, VOICE_MEMBERS, VOICE_STATUS, decode_voice_members, \
    decode_voice_status, dominant_frequency, tone_power
from textchat import Session, channel, guild

GUILD = "200000000000000000"
TEXT_CHANNEL = "300000000000000001"
VOICE_CHANNEL = "300000000000000002"
VOICE_NAME = "Lounge"
VOICE_TYPE = 2

# What the fake voice server is configured with for these calls.
FAKEVOICE = dict(participants=1, guild_id=GUILD)


def voice_guild(fake):
    """The guild with a text and a voice channel; the fake service knows each
    participant as a guild member (the relay looks their names up)."""
    fake.guilds.append(guild(GUILD, "Home", [channel(TEXT_CHANNEL, "general"),
                                             channel(VOICE_CHANNEL, VOICE_NAME, VOICE_TYPE,
                                                     position=1)]))


def name_participants(fake, voice):
    """Guild member records for the participants: "Nick N" for the N-th."""
    members = fake.members.setdefault(GUILD, {})
    for i, p in enumerate(voice.participants()):
        members[p["user_id"]] = {"nick": f"Nick {i + 1}", "roles": [],
                                 "user": {"id": p["user_id"], "username": f"p{i + 1}",
                                          "global_name": None, "avatar": None}}


class Call:
    """One logged-in Mac in the voice guild, ready to join its voice channel."""

    def __init__(self, relay, fake, voice):
        self.relay = relay
        self.fake = fake
        self.voice = voice
        self.session = Session(relay)
        self.session.select_guild("Home")
        self.channel = self.session.channels[VOICE_NAME]
        self.link = None
        self.frames = []

    @property
    def mac(self):
        return self.session.mac

    @property
    def participant(self):
        """The user ID of the first participant."""
        return self.voice.participants()[0]["user_id"]

    def join(self, timeout=30):
        """Sends VOICE_JOIN and returns the decoded voice frames
        [(type, value)] up to the outcome: VOICE_STATUS 0, or VOICE_STATUS 2
        and the VOICE_MEMBERS after it."""
        self.mac.send(VOICE_JOIN, struct.pack(">H", self.channel))
        out = []
        connected = False
        deadline = time.monotonic() + timeout
        while True:
            t, p = self.mac.recv_frame(timeout=max(0.05, deadline - time.monotonic()))
            if t == VOICE_STATUS:
                v = decode_voice_status(p)
                out.append((t, v))
                if v["state"] == 0:
                    break
                connected = connected or v["state"] == 2
            elif t == VOICE_MEMBERS:
                out.append((t, decode_voice_members(p)))
                if connected:
                    break
        self.frames = out
        return out

    def open_link(self, source=None, rcvbuf=None):
        self.link = self.relay.audio_link(source=source, rcvbuf=rcvbuf)
        return self.link

    def wait_linked(self, timeout=10):
        """Waits until the relay streams to the audio link."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.link.frames:
                return True
            time.sleep(0.02)
        return False

    def next_status(self, timeout=10):
        """The next VOICE_STATUS, skipping other frames."""
        return decode_voice_status(self.session.expect(VOICE_STATUS, timeout))

    def client(self):
        """The relay as the fake voice server saw it (its newest connection)."""
        clients = self.voice.clients()
        return clients[-1] if clients else None

    def close(self):
        if self.link:
            self.link.close()
        self.session.close()


def join_call(relay, fake, voice):
    """A Call that has joined and linked its audio; fails the test otherwise."""
    voice_guild(fake)
    name_participants(fake, voice)
    call = Call(relay, fake, voice)
    frames = call.join()
    assert frames[-1][0] == VOICE_MEMBERS, frames
    call.open_link()
    assert call.wait_linked(), "the relay never streamed to the audio link"
    return call


def no_status_within(call, seconds):
    """True when no VOICE_STATUS reaches the Mac within `seconds`."""
    try:
        call.session.expect(VOICE_STATUS, timeout=seconds)
    except socket.timeout:
        return True
    return False


class Player:
    """Plays samples into the audio link on a thread of its own (paced like
    the Mac's sound input); a link the relay closes meanwhile ends it."""

    def __init__(self, link, samples):
        self.link = link
        self.thread = threading.Thread(target=self._run, args=(samples,), daemon=True)
        self.thread.start()

    def _run(self, samples):
        try:
            self.link.play(samples)
        except OSError:
            pass

    def join(self, timeout=30):
        self.thread.join(timeout)


def tone_share(samples, freq):
    """The share of the sound's power (mean removed) in the tone at `freq`:
    about 1 for a clean tone, near 0 for noise."""
    n = len(samples)
    mean = sum(samples) / n
    variance = sum((x - mean) ** 2 for x in samples) / n
    return 2 * tone_power(samples, freq) / variance if variance else 0.0


def clean_shares(link, freq, tries=3, floor=0.8):
    """Half seconds of the tone's share of the sound, recorded until one is
    above `floor` or `tries` were taken: a busy machine (parallel test
    workers on two cores) may starve one stretch of the Mac's sound, so one
    clean half second in three will do. The last share decides."""
    shares = []
    while len(shares) < tries and not (shares and shares[-1] > floor):
        shares.append(round(tone_share(link.record(0.5), freq), 2))
    return shares


def settle_dominant(link, freq, seconds=0.5, tries=6, low=200, high=2000):
    """Records `seconds` at a time until the sound's dominant frequency is
    `freq` (within 10 Hz); returns (dominant, samples) of the last recording."""
    for _ in range(tries):
        samples = link.record(seconds)
        f = dominant_frequency(samples, low=low, high=high, step=10)
        if abs(f - freq) <= 10:
            break
    return f, samples


@pytest.fixture
def impaired(fake, voice_server):
    """The realistic path (impair.py) between the relay and the fake voice
    server: the voice server update names the proxy, and so does Ready."""
    path = ImpairedPath(voice_server.endpoint, voice_server.udp_port).start()
    fake.voice_endpoint = path.endpoint
    voice_server.knobs(ready_udp_port=path.udp_port)
    yield path
    path.stop()


@pytest.fixture
def call(fake, voice_server, relay):
    """A Mac in a call with the fake voice server's participants, left at the end."""
    c = join_call(relay, fake, voice_server)
    yield c
    c.close()
