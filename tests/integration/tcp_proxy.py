"""A TCP proxy on loopback between the relay and a server, for paths worse
than loopback: what the server sends may be cut into segments of a few bytes
sent some milliseconds apart (so a WebSocket frame, and the TLS record around
it, arrive in pieces), and the proxy may stop reading what the relay sends
(a server that no longer reads: the relay's writes fill the path and block).

    proxy = TcpProxy(voice.ws_port, segment=1400, gap_ms=10)
    fake.voice_endpoint = proxy.endpoint
    proxy.stop_reading()          # the relay's writes pile up from now on
    proxy.close()

Each connection gets two pump threads; everything is closed with the proxy.
"""

import socket
import threading
import time

# The receive buffer of a proxy that stops reading, and the segment size it
# announces: the relay's writes block after some tens of kilobytes instead of
# the megabytes loopback takes (the sender's buffer starts at ten segments,
# and a loopback segment is 64 KB).
SMALL_WINDOW = 4096
SMALL_SEGMENT = 536


class TcpProxy:
    def __init__(self, target_port, segment=0, gap_ms=0, small_window=False):
        self.target_port = target_port
        self.segment = segment
        self.gap = gap_ms / 1000.0
        self.reading = threading.Event()
        self.reading.set()
        self.closed = threading.Event()
        self.connections = 0
        self._socks = []
        self._lock = threading.Lock()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if small_window:
            # Set before listen, so the accepted socket's window starts small.
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SMALL_WINDOW)
            self.listener.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, SMALL_SEGMENT)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept_loop, daemon=True).start()

    @property
    def endpoint(self):
        return f"127.0.0.1:{self.port}"

    def stop_reading(self):
        """From now on nothing the relay sends is read (nor passed on)."""
        self.reading.clear()

    def resume_reading(self):
        self.reading.set()

    def close(self):
        self.closed.set()
        self.reading.set()
        with self._lock:
            socks, self._socks = self._socks, []
        for s in socks + [self.listener]:
            try:
                s.close()
            except OSError:
                pass

    def _accept_loop(self):
        while not self.closed.is_set():
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.target_port), timeout=5)
            except OSError:
                client.close()
                continue
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                s.settimeout(0.2)
            with self._lock:
                self._socks += [client, server]
                self.connections += 1
            threading.Thread(target=self._pump, args=(client, server, False), daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client, True), daemon=True).start()

    def _pump(self, src, dst, from_server):
        try:
            while not self.closed.is_set():
                if not from_server and not self.reading.is_set():
                    self.reading.wait(0.1)
                    continue
                try:
                    data = src.recv(65536)
                except socket.timeout:
                    continue
                if not data:
                    break
                if from_server and self.segment:
                    for i in range(0, len(data), self.segment):
                        if i:
                            time.sleep(self.gap)
                        dst.sendall(data[i:i + self.segment])
                else:
                    dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
