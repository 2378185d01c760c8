"""Headless Chromium for the page tests, and a proxy that holds the page's
status polls so a test can move the relay on between two of them.

The proxy can also add PAGE_LOG to every HTML page it passes on: a script
that keeps what the page showed, in order and across reloads, and how it
fits the window, in elements a DOM dump carries (see page_log)."""

import json
import re

import shutil
import socket
import subprocess
import threading

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"


def chromium(args, timeout=90):
    """Runs headless Chromium once: args holds "profile", "url", optionally
    "budget" (virtual milliseconds) and "extra" flags; returns its stdout."""
    profile = args.pop("profile")
    cmd = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
           "--disable-dev-shm-usage", "--user-data-dir=" + profile,
           "--virtual-time-budget=%d" % args.pop("budget", 8000)]
    cmd += args.pop("extra", [])
    cmd.append(args.pop("url"))
    out = subprocess.run(cmd, capture_output=True, timeout=timeout)
    return out.stdout.decode("utf-8", "replace")


# Every change of the text of the page's card goes to sessionStorage, which
# outlives a reload of the same origin, and is mirrored in <pre id="page-log">;
# <pre id="page-fit"> holds, over every change this document went through,
# the widest the document was, the window's width, the texts of the cells
# that took more than one line and the most Mac cells shown at once.
PAGE_LOG = b"""<script>(function(){var D=document,k='page-log',
h=JSON.parse(sessionStorage.getItem(k)||'[]'),log=D.createElement('pre'),fit=D.createElement('pre');
log.id=k;fit.id='page-fit';log.style.cssText=fit.style.cssText='white-space:pre-wrap;word-break:break-all';var w={scroll:0,window:0,wrapped:[],cells:0};D.body.appendChild(log);D.body.appendChild(fit);
function lines(el){var r=D.createRange();r.selectNodeContents(el);var tops={};
Array.prototype.forEach.call(r.getClientRects(),function(x){if(x.width>0)tops[Math.round(x.top)]=1});
return Object.keys(tops).length}
function rec(){var c=D.querySelector('.card'),t=c?c.innerText:'';if(h[h.length-1]===t)return;
h.push(t);sessionStorage.setItem(k,JSON.stringify(h));log.textContent=JSON.stringify(h);
D.querySelectorAll('th,td').forEach(function(el){if(lines(el)>1&&w.wrapped.indexOf(el.textContent)<0)
w.wrapped.push(el.textContent)});w.scroll=Math.max(w.scroll,D.documentElement.scrollWidth);
w.window=window.innerWidth;w.cells=Math.max(w.cells,D.querySelectorAll('tr.mac td').length);
fit.textContent=JSON.stringify(w)}
rec();setInterval(rec,100)})()</script>"""


def page_log(dom):
    """(the texts the page showed in order, its fit at the last change) from
    a DOM dump of a page the proxy gave PAGE_LOG."""
    texts = re.search(r'<pre id="page-log"[^>]*>(.*?)</pre>', dom, re.S)
    fit = re.search(r'<pre id="page-fit"[^>]*>(.*?)</pre>', dom, re.S)
    assert texts and fit, "the page log is missing: was the page passed through the proxy?"
    unescape = lambda s: s.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", '"').replace("&amp;", "&")  # noqa: E731
    return json.loads(unescape(texts.group(1))), json.loads(unescape(fit.group(1)))


class HoldingProxy:
    """Forwards each connection to the page on `target_port`, recording the
    request targets; the n-th request for `status_path` waits for
    `before_status(n)` first. Headless Chromium's virtual clock waits for the
    held request, so each poll sees the state the test set up."""

    def __init__(self, target_port, status_path, before_status, timeout=30, log_pages=False):
        self.target_port = target_port
        self.log_pages = log_pages
        self.status_path = status_path
        self.before_status = before_status
        self.timeout = timeout
        self.paths = []
        self.errors = []
        self._count = 0
        self._lock = threading.Lock()
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        self._sock.settimeout(0.2)
        self.port = self._sock.getsockname()[1]
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def stop(self):
        self._stop.set()
        for t in list(self._threads):
            t.join(self.timeout)
        self._sock.close()

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            t.start()
            self._threads.append(t)

    def _serve(self, conn):
        with conn:
            conn.settimeout(self.timeout)
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            target = head.split(b" ")[1].decode()
            with self._lock:
                self.paths.append(target)
                if target == self.status_path:
                    self._count += 1
                    n = self._count
                else:
                    n = 0
            if n:
                try:
                    self.before_status(n)
                except Exception as e:  # reported by the test
                    self.errors.append(e)
            # A relay that has gone shows as a connection closed unanswered.
            try:
                up = socket.create_connection(("127.0.0.1", self.target_port), timeout=5)
            except OSError:
                return
            with up:
                up.sendall(head)
                answer = b""
                while True:
                    data = up.recv(65536)
                    if not data:
                        break
                    answer += data
            if self.log_pages and b"Content-Type: text/html" in answer.split(b"\r\n\r\n")[0]:
                answer = with_page_log(answer)
            conn.sendall(answer)


def with_page_log(answer):
    """The HTTP answer with PAGE_LOG before the end of its page and its
    Content-Length made to match."""
    head, body = answer.split(b"\r\n\r\n", 1)
    body = body.replace(b"</html>", PAGE_LOG + b"</html>")
    head = re.sub(rb"Content-Length: \d+", b"Content-Length: %d" % len(body), head)
    return head + b"\r\n\r\n" + body
