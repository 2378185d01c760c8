"""Runs the fake service on its own: `/usr/bin/python3 -m fakecord` from tests/.

Prints the environment that points a relay at it and, with --token-file, writes
a token file the relay loads instead of running the QR login. A fake voice
server (tests/fakevoice, Node.js) runs beside it, so voice channels can be
joined: one participant speaks in every call.
"""

import argparse
import json
import os
import signal
import sys
import tempfile
import threading

from .demo import seed_demo
from .server import DEFAULT_TOKEN, FakeDiscord
from .testca import make_test_ca


def main(argv=None):
    ap = argparse.ArgumentParser(prog="fakecord", description=__doc__)
    ap.add_argument("--rest-port", type=int, default=0)
    ap.add_argument("--gateway-port", type=int, default=0)
    ap.add_argument("--resume-port", type=int, default=0)
    ap.add_argument("--ca-dir", default=os.path.join(tempfile.gettempdir(), "fakecord-ca"))
    ap.add_argument("--token", default=DEFAULT_TOKEN)
    ap.add_argument("--token-file", help="write a token.json for the relay here")
    ap.add_argument("--heartbeat-ms", type=int, default=41250)
    ap.add_argument("--empty", action="store_true", help="start without the demo account data")
    ap.add_argument("--no-voice", action="store_true", help="start no fake voice server")
    ap.add_argument("--voice-speak", default="speech",
                    help="what the speaking participant says: speech or tone:HZ (default speech)")
    ap.add_argument("--voice-participants", type=int, default=2,
                    help="participants in every call (the first one speaks; default 2)")
    ap.add_argument("--voice-dave", type=int, default=1, choices=(0, 1),
                    help="DAVE protocol version of the calls (0: no end-to-end encryption)")
    args = ap.parse_args(argv)

    ca = make_test_ca(args.ca_dir)
    fake = FakeDiscord(ca, token=args.token, heartbeat_interval=args.heartbeat_ms)
    fake.echo = True
    if not args.empty:
        seed_demo(fake)
    fake.start(args.rest_port, args.gateway_port, args.resume_port)
    voice = None
    if not args.no_voice:
        from fakevoice.control import FakeVoice
        voice = FakeVoice(ca, participants=args.voice_participants, dave=args.voice_dave,
                          speak=args.voice_speak).start()
        fake.voice_endpoint = voice.endpoint
        fake.on_voice_join = voice.join_hook()

    if args.token_file:
        old = os.umask(0o077)
        try:
            with open(args.token_file, "w") as f:
                json.dump({"token": args.token, "username": fake.me["global_name"]}, f, indent="\t")
        finally:
            os.umask(old)

    print("# fake service running; point a relay at it with:")
    for k, v in fake.env().items():
        print(f"export {k}={v}")
    if args.token_file:
        print(f"# token file written: {args.token_file} (use --token-path {args.token_file})")
    else:
        print("# the Mac must send this token in its AUTH (or save it in token.json):")
        print(f"#   {args.token}")
    if voice:
        print(f"# fake voice server at {voice.endpoint} (control API on "
              f"127.0.0.1:{voice.info['control_port']}); join any voice channel")
    print("# Ctrl-C stops it.", flush=True)

    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    while not stop.wait(1):
        pass
    if voice:
        voice.stop()
    fake.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
