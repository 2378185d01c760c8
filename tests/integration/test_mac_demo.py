"""`make demo` as a scripted run: the demo program with commands on its
standard input, as a person would type them, and what it printed.

The demo starts its own fake service, fake voice server and relay, so this
test needs no fixtures of its own beyond a scratch HOME (which must stay
untouched) and a scratch temporary folder (which must be empty again)."""

import os
import re
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from relay_fixtures import relay_bin  # noqa: E402

DEMO = HERE / "mac_demo.py"


def run_demo(tmp_path, script, args=()):
    home = tmp_path / "home"
    tmp = tmp_path / "tmp"
    home.mkdir()
    tmp.mkdir()
    env = dict(os.environ, HOME=str(home), TMPDIR=str(tmp), VLRELAY_BIN=relay_bin())
    env.pop("XDG_CONFIG_HOME", None)
    out = subprocess.run(["/usr/bin/python3", str(DEMO), *args], input=script.encode(),
                         capture_output=True, env=env, timeout=120, cwd=tmp_path)
    text = out.stdout.decode("utf-8", "replace")
    assert out.returncode == 0, text + out.stderr.decode("utf-8", "replace")
    # The user's own settings were never touched and nothing is left behind.
    assert list(home.iterdir()) == [], list(home.rglob("*"))
    assert list(tmp.iterdir()) == [], list(tmp.iterdir())
    return text


def answers(text):
    """What the demo printed after each command, by the command line."""
    out = {}
    current = None
    for line in text.splitlines():
        if line.startswith("> "):
            current = line[2:]
            out[current] = []
        elif current is not None:
            out[current].append(line)
    return out


def test_scripted_text_chat_pictures_and_upload(tmp_path):
    note = tmp_path / "note.txt"
    note.write_bytes(b"hello from a Mac\n")
    png = tmp_path / "icon.png"
    script = "\n".join([
        "servers", "open Classic Macintosh", "read general", "say Hello from the simulator",
        "upload %s" % note, "pictures", "show 0", "save 0 %s" % png, "read nowhere", "frobnicate",
        "dms", "read @2", "quit"]) + "\n"
    text = run_demo(tmp_path, script, ["--no-voice"])
    said = answers(text)
    assert "Logged in as Mac Fan." in text.split("> ")[0]
    cases = [
        ("servers", ["  1  Classic Macintosh", "  2  Retro Computing Club", "  3  No Icon Server"]),
        ("open Classic Macintosh", ["Classic Macintosh:", "  1  voice Voice", "  2  TEXT",
                                    "  3  # general"]),
        ("read general", ["#general, 3 messages:",
                          "  Ann: Hello from ann (1) in **Classic Macintosh**",
                          "  Bo: Hello from bo (2) in **Classic Macintosh**",
                          "  cy: Hello from cy (3) in **Classic Macintosh**"]),
        # What was sent comes back from the service, as the Mac sees it.
        ("say Hello from the simulator", ["  Mac Fan: Hello from the simulator"]),
        ("upload %s" % note, ["Uploading note.txt (17 bytes)...", "  Mac Fan: [file: note.txt]"]),
        ("read nowhere", ["No such text channel; \"open SERVER\" lists them."]),
        ("frobnicate", ["Unknown command 'frobnicate'; \"help\" lists them."]),
        ("dms", ["  @1  Ann, Bo, cy", "  @2  Ann"]),
        ("read @2", ["Ann, 0 messages:"]),
    ]
    for command, expected in cases:
        assert said.get(command) == expected, (command, said.get(command))

    # Every picture of the login and the channel arrived; the server icon is
    # the fake's two-colour diagonal split, which the text art and the PNG
    # must both show.
    listed = said["pictures"]
    assert "  0  server icon, 32x32, 8-bit" in listed, listed
    assert "  65534  avatar, 32x32, 8-bit" in listed, listed
    art = said["show 0"]
    assert len(art) == 16, art
    for y, line in enumerate(art):
        # Row pairs y: the left colour up to the diagonal, the other after.
        cut = [i for i in range(1, len(line)) if line[i] != line[i - 1]]
        assert cut and abs(cut[0] - 2 * y) <= 2, (y, line)
    assert said["save 0 %s" % png] == ["Saved %s (32x32)." % png]
    from PIL import Image
    img = Image.open(png).convert("RGB")
    assert img.size == (32, 32)
    below, above = img.getpixel((0, 31)), img.getpixel((31, 0))
    assert below != above
    # The two halves are a colour and its inverse, each to the nearest of the
    # six levels a Mac's colour cube has.
    assert all(abs(b + a - 255) <= 51 for b, a in zip(below, above)), (below, above)
    for y in range(32):
        for x in range(32):
            if abs(x - y) > 1:
                assert img.getpixel((x, y)) == (above if x > y else below), (x, y)


def test_scripted_voice_call(tmp_path):
    script = "open 1\njoin Voice\nlisten 1\ntone 660 1\nleave\nlisten\nquit\n"
    said = answers(run_demo(tmp_path, script))
    assert said["join Voice"] == ["Joining Voice...",
                                  "In Voice with Mac Fan, Caller 1, Caller 2.", "Audio link open."]
    # The others in the call speak a 440 Hz tone; the Mac's tone reaches them.
    heard = re.fullmatch(r"Heard 1\.0 s of sound, strongest at about (\d+) Hz\.",
                         said["listen 1"][0])
    assert heard and abs(int(heard.group(1)) - 440) <= 20, said["listen 1"]
    assert said["tone 660 1"][0] == "Said a 660 Hz tone for 1.0 s."
    other = re.fullmatch(r"The other end heard about (\d+) Hz\.", said["tone 660 1"][1])
    assert other and abs(int(other.group(1)) - 660) <= 20, said["tone 660 1"]
    assert said["leave"] == ["Left Voice."]
    assert said["listen"] == ["Join a voice channel first."]
