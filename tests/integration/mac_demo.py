"""The relay to try without a Discord account or a Mac (`make demo`).

Starts the fake chat service with its made-up demo account (tests/fakecord),
the fake voice server beside it (tests/fakevoice, when Node.js and its
packages are there), and the relay in a throw-away folder: its HOME, settings,
token and log live under a temporary directory, so the user's own
~/.config/vlrelay is neither read nor written. Then an interactive Mac
(mac_console.py) logs in through the relay; its commands are typed, or read
from standard input when that is not a terminal. Everything is stopped and
the folder removed at the end (--keep leaves it).

    /usr/bin/python3 tests/integration/mac_demo.py [--no-voice] [--keep]
"""

import argparse
import shutil
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))  # fakecord, fakevoice
sys.path.insert(0, str(HERE))

from fakecord.demo import seed_demo  # noqa: E402
from fakecord.server import FakeDiscord  # noqa: E402
from fakecord.testca import make_test_ca  # noqa: E402
from mac_console import MacConsole  # noqa: E402
from relay_fixtures import FakeRelay  # noqa: E402

# What the other people in a call say: a steady tone is easy to recognise.
VOICE_TONE_HZ = 440


def start_voice(ca, fake):
    """The fake voice server wired to `fake`, or None when it cannot run."""
    try:
        from fakevoice.control import FakeVoice
        voice = FakeVoice(ca, participants=2, dave=1, speak="tone:%d" % VOICE_TONE_HZ).start()
    except Exception as e:  # no Node.js or no packages: text chat still works
        print("(voice is off: the fake voice server did not start: %s)" % e, flush=True)
        return None
    fake.voice_endpoint = voice.endpoint
    fake.on_voice_join = voice.join_hook()
    # The relay names the people in a call by their server member records.
    for n, p in enumerate(voice.participants()):
        person = {"id": p["user_id"], "username": "caller%d" % (n + 1),
                  "global_name": "Caller %d" % (n + 1), "avatar": None}
        for g in fake.guilds:
            fake.members.setdefault(g["id"], {})[p["user_id"]] = {
                "nick": None, "roles": [], "user": person}
    return voice


def heard_by(voice):
    """A line on what the first other person in the call heard last."""
    def heard(freq):
        people = voice.participants()
        if not people:
            return "(nobody else in the call)"
        got = voice.heard(people[0]["user_id"], ms=600)
        f = got.get("frequency")
        if not f:
            return "The other end heard nothing."
        return "The other end heard about %d Hz." % round(f)
    return heard


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--no-voice", action="store_true", help="start no fake voice server")
    ap.add_argument("--keep", action="store_true", help="keep the throw-away folder")
    args = ap.parse_args(argv)

    work = Path(tempfile.mkdtemp(prefix="vlrelay-demo-"))
    fake = voice = relay = console = None
    try:
        ca = make_test_ca(str(work / "ca"))
        fake = FakeDiscord(ca)
        seed_demo(fake)
        fake.echo = True
        fake.start()
        if not args.no_voice:
            voice = start_voice(ca, fake)
        relay = FakeRelay(work, fake, log_level="info")
        print("Relay listening on 127.0.0.1:%d; status page http://127.0.0.1:%d/" %
              (relay.port, relay.setup_port))
        print("Its settings and log are in %s (removed at the end)." % work
              if not args.keep else "Its settings and log are in %s." % work, flush=True)
        console = MacConsole(relay.port, audio_port=relay.audio_port,
                             heard=heard_by(voice) if voice else None)
        console.run()
        console = None
        return 0
    finally:
        if console:
            console.close()
        if relay:
            relay.stop()
        if voice:
            voice.stop()
        if fake:
            fake.stop()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
