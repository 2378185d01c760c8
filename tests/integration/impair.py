"""A path worse than loopback between the relay and the fake voice server,
for voice tests that must hold on real networks rather than on loopback,
where a WebSocket frame arrives in one piece and every datagram arrives in
order. This kernel has no netem, so the path is a proxy in user space:

- TCP (the voice gateway's TLS stream): every byte is held back
  `tcp_delay_ms`, and what arrives is cut into segments of `segment` bytes at
  most, sent `gap_ms` apart (each a number, or (low, high) bounds drawn
  between at random; segment 0 passes what is read on whole), each on its
  own (TCP_NODELAY), so a big frame reaches the reader in many pieces over
  tens of milliseconds. Both ways by default; with `impair_up=False` what the
  relay sends passes straight through and only the server's stream is cut;
- the proxy can stop reading what the relay sends (`stop_reading()`, a server
  that no longer reads: the relay's writes fill the path and block), and
  `sender_queue()` / `wait_sender_blocked()` report the relay's send queue;
  `small_window=True` makes that queue fill after tens of kilobytes;
- UDP (IP discovery and media, both ways, only when `udp_port` is given):
  each datagram is delayed by `udp_delay_ms` ± `udp_jitter_ms` (uniform),
  which reorders packets sent 20 ms apart, and a share `udp_loss` is dropped.

The relay talks UDP to one socket (the address Ready must name: the relay's
UDP socket accepts only that address) and the proxy talks to the voice
server from another, so the voice server sees the proxy as the client.

    path = ImpairedPath(voice.endpoint, voice.udp_port, seed=1).start()
    fake.voice_endpoint = path.endpoint            # the gateway goes through it
    voice.knobs(ready_udp_port=path.udp_port)      # and so does the media
    path.stats()   # {"udp_sent", "udp_dropped", "udp_reordered", "tcp_segments", ...}
    path.stop()

    # Only the server's frames cut into 40-byte pieces 2 ms apart, no delay:
    path = ImpairedPath(voice.endpoint, tcp_delay_ms=0, segment=40, gap_ms=2,
                        impair_up=False).start()
    path.stop_reading()   # the relay's writes pile up from now on

Random draws come from `seed`, so a failure can be run again the same way
(thread timing aside).
"""

import heapq
import itertools
import random
import socket
import subprocess
import threading
import time

HOST = "127.0.0.1"

# The receive buffer of a path that stops reading, and the segment size it
# announces: the relay's writes block after some tens of kilobytes instead of
# the megabytes loopback takes (the sender's buffer starts at ten segments,
# and a loopback segment is 64 KB).
SMALL_WINDOW = 4096
SMALL_SEGMENT = 536


def _bounds(value):
    """A number or (low, high) bounds, as (low, high)."""
    return tuple(value) if isinstance(value, (tuple, list)) else (value, value)


class _Scheduler:
    """Sends (socket, datagram, address) at given times, on one thread."""

    def __init__(self):
        self._heap = []
        self._order = itertools.count()
        self._cond = threading.Condition()
        self.stopped = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def at(self, when, sock, data, addr):
        with self._cond:
            heapq.heappush(self._heap, (when, next(self._order), sock, data, addr))
            self._cond.notify()

    def _run(self):
        while True:
            with self._cond:
                while not self.stopped and (not self._heap
                                             or self._heap[0][0] > time.monotonic()):
                    wait = self._heap[0][0] - time.monotonic() if self._heap else None
                    self._cond.wait(wait)
                if self.stopped:
                    return
                _, _, sock, data, addr = heapq.heappop(self._heap)
            try:
                sock.sendto(data, addr)
            except OSError:
                pass

    def stop(self):
        with self._cond:
            self.stopped = True
            self._cond.notify()
        self._thread.join(2)


class _TcpPump:
    """One direction of one TCP connection: reads, holds back, re-segments.
    `up` is the relay's own stream, the one `stop_reading()` stops."""

    def __init__(self, path, src, dst, up):
        self.path, self.src, self.dst, self.up = path, src, dst, up
        self.impaired = path.impair_up or not up
        self._queue = []  # (send time, gap before it, bytes), in order
        self._cond = threading.Condition()
        self._eof = False
        self._last = 0.0
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._write, daemon=True).start()

    def _read(self):
        p = self.path
        while True:
            if self.up:
                # Not reading leaves the bytes in the kernel: the window
                # closes and the relay's writes block.
                while not p.reading.wait(0.1) and not p.stopped.is_set():
                    pass
            try:
                data = self.src.recv(65536)
            except OSError:
                data = b""
            now = time.monotonic()
            with self._cond:
                if not data or p.stopped.is_set():
                    self._eof = True
                    self._cond.notify()
                    return
                if not self.impaired or not p.segment[1]:
                    self._queue.append((now, 0.0, data))
                    self._cond.notify()
                    continue
                at = 0
                while at < len(data):
                    n = p.rand.randint(p.segment[0], p.segment[1])
                    gap = p.rand.uniform(p.gap_ms[0], p.gap_ms[1]) / 1000.0
                    when = max(now + p.tcp_delay_ms / 1000.0, self._last + gap)
                    self._last = when
                    self._queue.append((when, gap, data[at:at + n]))
                    at += n
                self._cond.notify()

    def _write(self):
        sent_at = 0.0
        while True:
            with self._cond:
                while not self._queue and not self._eof:
                    self._cond.wait()
                if not self._queue:
                    break
                when, gap, chunk = self._queue.pop(0)
            # A late wake-up must not send the next segments back to back:
            # each keeps its gap behind the one before.
            delay = max(when, sent_at + gap) - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            try:
                self.dst.sendall(chunk)
            except OSError:
                break
            sent_at = time.monotonic()
            with self.path.lock:
                self.path.counts["tcp_segments"] += 1
        # The other side is done (or gone): pass the end on.
        for s in (self.dst, self.src):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class ImpairedPath:
    def __init__(self, ws_endpoint, udp_port=None, seed=1, tcp_delay_ms=30, segment=(200, 1400),
                 gap_ms=(2, 12), impair_up=True, small_window=False, udp_delay_ms=40,
                 udp_jitter_ms=20, udp_loss=0.01):
        host, _, port = ws_endpoint.rpartition(":")
        self.ws_target = (host, int(port))
        self.udp_target = (HOST, udp_port) if udp_port else None
        self.rand = random.Random(seed)
        self.tcp_delay_ms = tcp_delay_ms
        self.segment = _bounds(segment or 0)
        self.gap_ms = _bounds(gap_ms or 0)
        self.impair_up = impair_up
        self.small_window = small_window
        self.reading = threading.Event()
        self.reading.set()
        self.udp_delay_ms = udp_delay_ms
        self.udp_jitter_ms = udp_jitter_ms
        self.udp_loss = udp_loss
        self._loss_at = None  # the datagram of the current run to lose
        self._loss_seen = 0  # datagrams of the current run so far
        self.lock = threading.Lock()
        self.counts = {"tcp_connections": 0, "tcp_segments": 0, "udp_sent": 0,
                       "udp_dropped": 0, "udp_reordered": 0}
        self._last_due = {}  # direction -> the latest send time scheduled
        self._relay_addr = None
        self._socks = []
        self.stopped = threading.Event()
        self._scheduler = None

    # ---- set-up ----

    def start(self):
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if self.small_window:
            # Set before listen, so the accepted socket's window starts small.
            self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SMALL_WINDOW)
            self._listener.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, SMALL_SEGMENT)
        self._listener.bind((HOST, 0))
        self._listener.listen(8)
        self._socks.append(self._listener)
        threading.Thread(target=self._accept, daemon=True).start()
        if self.udp_target:
            self._front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # faces the relay
            self._front.bind((HOST, 0))
            self._back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)   # faces the voice server
            self._back.bind((HOST, 0))
            for s in (self._front, self._back):
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            self._socks += [self._front, self._back]
            self._scheduler = _Scheduler()
            threading.Thread(target=self._udp_from_relay, daemon=True).start()
            threading.Thread(target=self._udp_from_server, daemon=True).start()
        return self

    @property
    def endpoint(self):
        return f"{HOST}:{self._listener.getsockname()[1]}"

    @property
    def udp_port(self):
        return self._front.getsockname()[1]

    def stats(self):
        with self.lock:
            return dict(self.counts)

    def stop_reading(self):
        """From now on nothing the relay sends is read (nor passed on)."""
        self.reading.clear()

    def resume_reading(self):
        self.reading.set()

    def sender_queue(self):
        """The most bytes waiting in the send queue of a socket connected to
        the path (the relay's side), as `ss` reports it."""
        port = self._listener.getsockname()[1]
        out = subprocess.run(["ss", "-Htn", "state", "established", "dst", f"{HOST}:{port}"],
                             capture_output=True, text=True).stdout
        queues = [int(line.split()[1]) for line in out.splitlines() if line.split()]
        return max(queues, default=0)

    def wait_sender_blocked(self, timeout=15.0, least=8192):
        """Waits until the relay's send queue is full: at least `least` bytes
        that have not moved for half a second. True when it came to that."""
        deadline = time.monotonic() + timeout
        last, same = -1, 0
        while time.monotonic() < deadline:
            q = self.sender_queue()
            same = same + 1 if q == last and q >= least else 0
            if same >= 5:
                return True
            last = q
            time.sleep(0.1)
        return False

    def stop(self):
        self.stopped.set()
        self.reading.set()
        with self.lock:
            socks, self._socks = self._socks, []
        for s in socks:
            # A shutdown wakes the pump blocked in recv on it; a close alone
            # would leave it waiting.
            try:
                if s.type == socket.SOCK_STREAM:
                    s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            try:
                s.close()
            except OSError:
                pass
        if self._scheduler:
            self._scheduler.stop()

    # ---- TCP ----

    def _accept(self):
        while not self.stopped.is_set():
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(self.ws_target, timeout=5)
            except OSError:
                client.close()
                continue
            server.settimeout(None)
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                if self.stopped.is_set():
                    client.close()
                    server.close()
                    return
                self._socks += [client, server]
                self.counts["tcp_connections"] += 1
            _TcpPump(self, client, server, up=True)
            _TcpPump(self, server, client, up=False)

    # ---- UDP ----

    def _lost(self):
        """Exactly the share `udp_loss` is lost: one datagram at a random place
        in each run of 1/udp_loss of them, so that a short call on a slow
        machine still meets the loss it is tested against."""
        if self.udp_loss <= 0:
            return False
        run = max(1, round(1 / self.udp_loss))
        if self._loss_at is None or self._loss_seen == run:
            self._loss_at = self.rand.randrange(run)
            self._loss_seen = 0
        lost = self._loss_seen == self._loss_at
        self._loss_seen += 1
        return lost

    def _forward(self, direction, sock, data, addr):
        with self.lock:
            if self._lost():
                self.counts["udp_dropped"] += 1
                return
            delay = self.udp_delay_ms + self.rand.uniform(-self.udp_jitter_ms, self.udp_jitter_ms)
            when = time.monotonic() + max(0.0, delay) / 1000.0
            if when < self._last_due.get(direction, 0.0):
                self.counts["udp_reordered"] += 1
            self._last_due[direction] = max(when, self._last_due.get(direction, 0.0))
            self.counts["udp_sent"] += 1
        self._scheduler.at(when, sock, data, addr)

    def _udp_from_relay(self):
        while not self.stopped.is_set():
            try:
                data, addr = self._front.recvfrom(65536)
            except OSError:
                return
            self._relay_addr = addr
            self._forward("up", self._back, data, self.udp_target)

    def _udp_from_server(self):
        while not self.stopped.is_set():
            try:
                data, _ = self._back.recvfrom(65536)
            except OSError:
                return
            if self._relay_addr:
                self._forward("down", self._front, data, self._relay_addr)
