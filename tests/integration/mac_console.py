"""An interactive Mac in the terminal: the Mac simulator of macsim.py driven
by typed commands, for trying the relay by hand (`make demo` starts it
against the fake service) and for scripted runs (commands on standard input).

It speaks KLP only through macsim.py and the decoders of textchat.py, so the
project keeps one KLP implementation in Python. Each command sends its
request and waits for the answer it needs, printing what else arrives on the
way; between commands, frames that come on their own (new messages, typing)
are printed as they arrive when standard input is a terminal, and before the
next command otherwise. Pictures that the relay sends (avatars, server icons,
attachments) are kept by image ID and can be shown as text art or saved as
PNG. With an audio port, `join` opens the Mac's audio link as well: `listen`
records what the call sounds like and `tone` says a tone into it.

    python3 mac_console.py --port 2002 [--audio-port 2004] [--token TOKEN]
"""

import argparse
import os
import select
import shlex
import socket
import struct
import sys
import time

from macsim import (AUTH, AUTH_RESULT, ERROR, GATEWAY_STATE, HANDSHAKE, HANDSHAKE_ACK, STATUS,
                    UPLOAD_FILE, VOICE_JOIN, VOICE_LEAVE, VOICE_MEMBERS, VOICE_STATUS, AudioLink,
                    Closed, Mac, decode_auth_result, decode_handshake_ack, decode_voice_members,
                    decode_voice_status, dominant_frequency, handshake_payload, klp_string, tone)
from textchat import (CHANNEL_LIST, DM_LIST, GUILD_LIST, IMAGE_DATA, MESSAGE_BATCH,
                      MESSAGE_CREATE, MESSAGE_DELETE, MESSAGE_UPDATE, SELECT_CHANNEL,
                      SELECT_GUILD, SEND_MESSAGE, TYPING_START, Reader, decode_batch,
                      decode_channel_list, decode_create, decode_error, decode_guild_list,
                      decode_image)

KINDS = {0: "#", 1: "voice", 2: "category", 4: "forum"}
IMAGE_KINDS = {0: "avatar", 1: "attachment", 2: "server icon"}
# Style control bytes in message text, shown the way chat markup writes them.
STYLES = {1: "**", 2: "_", 3: "`"}
# Darkest last; one character stands for one pixel across and two down.
ART_RAMP = " .:-=+*#%@"
ART_WIDTH = 64

HELP = """Commands:
  servers                 list the servers
  open SERVER             open a server (its number or name): lists its channels
  read CHANNEL            open a text channel (number or name; @N or @NAME for a
                          direct-message channel) and show its messages
  say TEXT                send a message to the open channel
  upload FILE             upload a file to the open channel
  dms                     list the direct-message channels
  pictures                list the pictures received so far
  show ID                 show picture ID as text art
  save ID FILE.png        save picture ID as a PNG file
  join CHANNEL            join a voice channel
  listen [SECONDS]        record the call (default 1 s) and say what it sounds like
  tone HZ [SECONDS]       say a tone into the call (default 1 s)
  leave                   leave the voice channel
  wait [SECONDS]          show what arrives for a while (default 2 s)
  help                    this list
  quit                    disconnect and end"""


def mac_text(raw):
    """Bytes from the relay as text: Mac OS Roman, style bytes as markup. The
    decoders hand some names over as Latin-1 text, which is the same bytes."""
    if isinstance(raw, str):
        raw = raw.encode("latin-1")
    out = []
    for ch in bytes(raw).decode("mac_roman"):
        out.append(STYLES.get(ord(ch), ch))
    return "".join(out)


def unpack_bits(data, row_bytes):
    """One PackBits row of `row_bytes` from the front of `data`; returns (row,
    bytes used)."""
    row = bytearray()
    at = 0
    while len(row) < row_bytes:
        if at >= len(data):
            raise ValueError("packed row runs past the picture data")
        n = data[at]
        at += 1
        if n < 128:
            row += data[at:at + n + 1]
            at += n + 1
        elif n > 128:
            row += bytes([data[at]]) * (257 - n)
            at += 1
    if len(row) != row_bytes:
        raise ValueError("packed row longer than its row bytes")
    return bytes(row), at


def picture_rows(image):
    """The unpacked rows of a decoded IMAGE_DATA picture."""
    data = image["data"]
    if not image["compressed"]:
        rb = image["row_bytes"]
        return [data[y * rb:(y + 1) * rb] for y in range(image["height"])]
    rows, at = [], 0
    for _ in range(image["height"]):
        row, used = unpack_bits(data[at:], image["row_bytes"])
        rows.append(row)
        at += used
    return rows


def picture_rgb(image):
    """Rows of (r, g, b) pixels: 1-bit black on white, 4-bit grey levels
    (0 white, 15 black), 8-bit colour cube indices (0 white, 215 black)."""
    out = []
    for row in picture_rows(image):
        pixels = []
        for x in range(image["width"]):
            if image["depth"] == 1:
                v = 0 if row[x // 8] >> (7 - x % 8) & 1 else 255
                pixels.append((v, v, v))
            elif image["depth"] == 4:
                nib = row[x // 2] >> (0 if x % 2 else 4) & 0xF
                v = 255 - nib * 17
                pixels.append((v, v, v))
            else:
                i = min(row[x], 215)
                pixels.append(tuple(255 - 51 * level for level in (i // 36, i // 6 % 6, i % 6)))
        out.append(pixels)
    return out


def text_art(image, width=ART_WIDTH):
    rgb = picture_rgb(image)
    w, h = image["width"], image["height"]
    step = max(1, -(-w // width))
    lines = []
    for y in range(0, h, 2 * step):
        line = []
        for x in range(0, w, step):
            r, g, b = rgb[y][x]
            grey = 0.299 * r + 0.587 * g + 0.114 * b
            line.append(ART_RAMP[min(len(ART_RAMP) - 1, int((255 - grey) * len(ART_RAMP) / 256))])
        lines.append("".join(line).rstrip())
    return lines


def save_png(image, path):
    from PIL import Image
    rgb = picture_rgb(image)
    img = Image.new("RGB", (image["width"], image["height"]))
    img.putdata([p for row in rgb for p in row])
    img.save(path, "PNG")


class MacConsole:
    def __init__(self, port, host="127.0.0.1", audio_port=None, token="", out=None,
                 heard=None, screen=(640, 480, 8)):
        self.out = out or sys.stdout
        self.host = host
        self.audio_port = audio_port
        self.heard = heard  # optional: what the other end of a call heard, for the demo
        self.mac = Mac(port, host=host, timeout=15)
        self.servers = []      # guild list entries
        self.server = None     # the open server's entry
        self.channels = []     # its channel list entries
        self.channel = None    # the open channel's entry
        self.dms = []
        self.users = {}        # user short ID -> name
        self.pictures = {}     # image ID -> decoded IMAGE_DATA with its data
        self.link = None
        self.voice_channel = None
        self.gateway_ready = False
        width, height, depth = screen
        self.mac.send(HANDSHAKE, handshake_payload(width=width, height=height, depth=depth,
                                                   system=(7, 6)))
        ack = decode_handshake_ack(self._expect(HANDSHAKE_ACK))
        self.say("Relay %s at %s:%d." % (ack["version"], host, port))
        self.mac.send(AUTH, klp_string(token))
        result = decode_auth_result(self._expect(AUTH_RESULT))
        if result["result"] != 0:
            raise RuntimeError("login refused: %s" % result["text"])
        self.say("Logged in as %s." % result["text"])
        self._until(lambda t, p: t == STATUS and b"Ready" in p, 30)

    # ---- output ----

    def say(self, text=""):
        print(text, file=self.out, flush=True)

    # ---- frames ----

    def _recv(self, timeout):
        t, p = self.mac.recv_frame(timeout=timeout)
        self._note(t, p)
        return t, p

    def _until(self, pred, timeout=15):
        """Frames until one for which pred(type, payload) holds; returns it."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer from the relay in time")
            t, p = self._recv(left)
            if pred(t, p):
                return t, p

    def _expect(self, msg_type, timeout=15):
        return self._until(lambda t, p: t == msg_type, timeout)[1]

    def pending(self, quiet=0.0):
        """Prints the frames that arrived on their own, waiting up to `quiet`
        seconds for each further one."""
        while True:
            try:
                self._recv(quiet if quiet > 0 else 0.001)
            except socket.timeout:
                return

    def _note(self, t, p):
        """What a frame means to the person at the Mac; the answers a command
        waits for are printed by the command."""
        if t == GUILD_LIST:
            self.servers = decode_guild_list(p)
        elif t == IMAGE_DATA:
            image = decode_image(p)
            image["data"] = bytes(p[15:])
            self.pictures[image["id"]] = image
        elif t == MESSAGE_CREATE:
            rec = decode_create(p)
            if self.channel and rec["channel"] == self.channel["id"]:
                self._show_record(rec)
        elif t == MESSAGE_UPDATE:
            r = Reader(p)
            r.u16()
            self.say("  (message %d edited) %s" % (r.u16(), mac_text(r.s())))
        elif t == MESSAGE_DELETE:
            self.say("  (message %d deleted)" % struct.unpack_from(">HH", p)[1])
        elif t == TYPING_START:
            r = Reader(p)
            r.u16()
            self.say("  %s is typing..." % mac_text(r.s()))
        elif t == ERROR:
            self.say("Relay error: %s" % decode_error(p)["text"])
        elif t == GATEWAY_STATE:
            # Connecting at login is routine; a change after that is news.
            if p[0] == 0:
                self.say("  (the relay lost its connection to the service)")
            elif p[0] == 1 and self.gateway_ready:
                self.say("  (the relay is reconnecting to the service)")
            self.gateway_ready = p[0] == 2
        elif t == DM_LIST:
            r = Reader(p)
            self.dms = [{"id": r.u16(), "name": mac_text(r.s()), "recipient": r.u16(),
                         "flags": r.u8()} for _ in range(r.u16())]

    def _show_record(self, rec):
        name = mac_text(rec["author_name"])
        self.users[rec["author"]] = name
        parts = [mac_text(rec["text"])] if rec["text"] else []
        for a in rec["attachments"]:
            kind = "file" if a["not_image"] else "picture %d" % a["image"]
            parts.append("[%s: %s]" % (kind, mac_text(a["name"])))
        self.say("  %s: %s" % (name, " ".join(parts)))

    # ---- lookups ----

    @staticmethod
    def _pick(entries, what, key="name"):
        """An entry by its number in the list shown (from 1) or its name."""
        if what.isdigit() and 1 <= int(what) <= len(entries):
            return entries[int(what) - 1]
        for e in entries:
            name = mac_text(e[key])
            if name.lower() == what.lower().lstrip("#"):
                return e
        return None

    # ---- commands ----

    def cmd_help(self, args):
        self.say(HELP)

    def cmd_servers(self, args):
        if not self.servers:
            self.say("No servers.")
        for i, g in enumerate(self.servers, 1):
            self.say("  %d  %s" % (i, mac_text(g["name"])))

    def cmd_open(self, args):
        g = self._pick(self.servers, " ".join(args))
        if not g:
            self.say("No such server; \"servers\" lists them.")
            return
        self.mac.send(SELECT_GUILD, struct.pack(">H", g["id"]))
        _, self.channels = decode_channel_list(self._expect(CHANNEL_LIST))
        self.server, self.channel = g, None
        self.say("%s:" % mac_text(g["name"]))
        for i, c in enumerate(self.channels, 1):
            kind = KINDS.get(c["kind"], "?")
            self.say("  %d  %s %s" % (i, kind, c["name"]) if kind != "category"
                     else "  %d  %s" % (i, c["name"].upper()))

    def cmd_read(self, args):
        what = " ".join(args)
        if what.startswith("@"):
            dm = self._pick(self.dms, what[1:])
            c = dict(dm, kind=0) if dm else None
        else:
            c = self._pick(self.channels, what)
        if not c or c["kind"] not in (0, 4):
            self.say("No such text channel; \"open SERVER\" lists them.")
            return
        self.mac.send(SELECT_CHANNEL, struct.pack(">H", c["id"]))
        batch = decode_batch(self._expect(MESSAGE_BATCH))
        self.channel = c
        self.say("%s%s, %d messages:" % ("" if what.startswith("@") else "#", mac_text(c["name"]),
                                         len(batch["records"])))
        for rec in batch["records"]:
            self._show_record(rec)

    def cmd_say(self, args):
        if not self.channel:
            self.say("Open a channel first (\"read CHANNEL\").")
            return
        text = " ".join(args)
        self.mac.send(SEND_MESSAGE, struct.pack(">H", self.channel["id"]) +
                      klp_string(text.encode("mac_roman", "replace")))
        # The service echoes what was sent; that is how the Mac sees it.
        self._until(lambda t, p: t == MESSAGE_CREATE or t == ERROR, 15)

    def cmd_upload(self, args):
        if not self.channel:
            self.say("Open a channel first (\"read CHANNEL\").")
            return
        path = " ".join(args)
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError as e:
            self.say("Cannot read %s: %s" % (path, e.strerror))
            return
        name = os.path.basename(path).encode("mac_roman", "replace")
        self.mac.send(UPLOAD_FILE, struct.pack(">H", self.channel["id"]) + klp_string(name) +
                      struct.pack(">I", len(data)) + data)
        self.say("Uploading %s (%d bytes)..." % (os.path.basename(path), len(data)))
        self._until(lambda t, p: t == MESSAGE_CREATE or t == ERROR, 60)

    def cmd_dms(self, args):
        # The relay sends the list after the login and again when it changes.
        self.pending(0.2)
        if not self.dms:
            self.say("No direct messages.")
        for i, d in enumerate(self.dms, 1):
            self.say("  @%d  %s" % (i, d["name"]))

    def cmd_pictures(self, args):
        self.pending(0.5)
        if not self.pictures:
            self.say("No pictures yet.")
        for pid in sorted(self.pictures):
            im = self.pictures[pid]
            self.say("  %d  %s, %dx%d, %d-bit" % (pid, IMAGE_KINDS.get(im["kind"], "picture"),
                                                 im["width"], im["height"], im["depth"]))

    def _picture(self, args):
        if not args or not args[0].isdigit() or int(args[0]) not in self.pictures:
            self.say("No such picture; \"pictures\" lists them.")
            return None
        return self.pictures[int(args[0])]

    def cmd_show(self, args):
        im = self._picture(args)
        if im:
            for line in text_art(im):
                self.say(line)

    def cmd_save(self, args):
        im = self._picture(args)
        if not im:
            return
        if len(args) < 2:
            self.say("Say where: save ID FILE.png")
            return
        save_png(im, args[1])
        self.say("Saved %s (%dx%d)." % (args[1], im["width"], im["height"]))

    def cmd_join(self, args):
        c = self._pick(self.channels, " ".join(args))
        if not c or c["kind"] != 1:
            self.say("No such voice channel; \"open SERVER\" lists them.")
            return
        self.mac.send(VOICE_JOIN, struct.pack(">H", c["id"]))
        self.say("Joining %s..." % c["name"])
        # VOICE_STATUS 1, then 2 (or 0: failed); the member list that
        # follows the 2 is the call as joined.
        connected = False
        while True:
            t, p = self._until(lambda t, p: t in (VOICE_STATUS, VOICE_MEMBERS), 30)
            if t == VOICE_STATUS:
                state = decode_voice_status(p)["state"]
                if state == 0:
                    self.say("Could not join %s." % c["name"])
                    return
                connected = connected or state == 2
            elif connected:
                members = decode_voice_members(p)["members"]
                break
        self.voice_channel = c
        self.say("In %s with %s." % (c["name"], ", ".join(m["name"] for m in members) or
                                     "nobody"))
        if self.audio_port:
            self.link = AudioLink(self.audio_port, host=self.host)
            self.say("Audio link open.")

    def cmd_listen(self, args):
        if not self.link:
            self.say("Join a voice channel first.")
            return
        seconds = float(args[0]) if args else 1.0
        sound = self.link.record(seconds)
        loud = max(abs(x - 128) for x in sound) if sound else 0
        if loud < 8:
            self.say("Heard %.1f s of silence." % seconds)
            return
        freq = dominant_frequency(sound, low=100, high=4000)
        self.say("Heard %.1f s of sound, strongest at about %d Hz." % (seconds, freq))

    def cmd_tone(self, args):
        if not self.link:
            self.say("Join a voice channel first.")
            return
        freq = float(args[0]) if args else 660
        seconds = float(args[1]) if len(args) > 1 else 1.0
        self.link.play(tone(freq, seconds))
        self.say("Said a %d Hz tone for %.1f s." % (freq, seconds))
        if self.heard:
            self.say(self.heard(freq))

    def cmd_leave(self, args):
        if not self.voice_channel:
            self.say("Not in a voice channel.")
            return
        if self.link:
            self.link.close()
            self.link = None
        self.mac.send(VOICE_LEAVE)
        self._expect(VOICE_STATUS)
        self.say("Left %s." % self.voice_channel["name"])
        self.voice_channel = None

    def cmd_wait(self, args):
        self.pending(float(args[0]) if args else 2.0)

    def run_line(self, line):
        """Runs one command line; False when it asks to end."""
        try:
            words = shlex.split(line)
        except ValueError:
            words = line.split()
        if not words:
            return True
        cmd, args = words[0].lower(), words[1:]
        if cmd in ("quit", "exit"):
            return False
        handler = getattr(self, "cmd_" + cmd, None)
        if not handler:
            self.say("Unknown command %r; \"help\" lists them." % cmd)
            return True
        handler(args)
        return True

    def run(self, stdin=None):
        """Reads commands until the end of the input or "quit"; frames that
        come meanwhile are printed as they arrive."""
        fd = (stdin or sys.stdin).fileno()
        interactive = os.isatty(fd)
        buf = b""
        self.say("Type \"help\" for the commands.")
        while True:
            if interactive:
                self.out.write("> ")
                self.out.flush()
            line = None
            while line is None:
                if b"\n" in buf:
                    raw, buf = buf.split(b"\n", 1)
                    line = raw.decode("utf-8", "replace")
                    break
                ready, _, _ = select.select([fd, self.mac.sock], [], [])
                if self.mac.sock in ready:
                    self.pending()
                if fd in ready:
                    chunk = os.read(fd, 4096)
                    if not chunk:
                        line = buf.decode("utf-8", "replace") if buf else ""
                        buf = None
                        break
                    buf += chunk
            if not interactive and line.strip():
                self.say("> " + line.strip())
            self.pending()
            try:
                if not self.run_line(line):
                    break
            except (TimeoutError, socket.timeout):
                self.say("No answer from the relay in time.")
            if buf is None:
                break
        self.close()

    def close(self):
        if self.link:
            self.link.close()
        self.mac.close()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=2002)
    ap.add_argument("--audio-port", type=int, default=2004)
    ap.add_argument("--token", default="", help="token for AUTH (empty: the relay's own)")
    args = ap.parse_args(argv)
    try:
        console = MacConsole(args.port, host=args.host, audio_port=args.audio_port,
                             token=args.token)
    except (OSError, Closed, RuntimeError, TimeoutError) as e:
        print("Cannot reach the relay at %s:%d: %s" % (args.host, args.port, e), file=sys.stderr)
        return 1
    console.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
