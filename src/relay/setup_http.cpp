// Setup web page. See setup_http.h.
//
// Each accepted connection gets a record with a 4096-byte request buffer. Its
// bytes are collected until the head ("\r\n\r\n") is complete within the
// first 4095 bytes; then reading stops, one answer is assembled in one heap
// buffer and written with one write, and the connection is closed when the
// write completes. A head that does not fit, a malformed request line or a
// read error close the connection without an answer, and other connections
// are unaffected. Open connections are kept in a list (touched only on the
// loop's thread) so that setup_http_stop can close them all.
//
// The page runs beside the Mac port, the REST client and the gateway in one
// process, so it must not be able to use up their file descriptors: at most
// 16 connections are open at once (one more is accepted and closed at once),
// and a connection lives at most 10 seconds from accept, whether or not its
// request has arrived; a once-a-second sweep closes the late ones. Peers are
// admitted by the Mac port's rule (local network only unless
// `allow_public_clients`), since the page shows the QR code that logs in the
// relay's account. For the same reason a request must name the page by one
// of its own names in its Host header (an IP literal, localhost, the
// machine's name, or a name of the setup_hosts setting): a web page that
// a LAN browser loads from elsewhere and whose name is then pointed at this
// machine (DNS rebinding) gets a 421 without content, not the QR URL.
#include "relay/setup_http.h"

#include "core/clock.h"
#include "core/config.h"
#include "core/log.h"
#include "core/util.h"
#include "net/net_util.h"
#include "relay/status_page.h"

#include <cjson/cJSON.h>
#include <qrcodegen.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <arpa/inet.h>
#include <unistd.h>

namespace {

constexpr size_t REQUEST_CAP = 4096;
constexpr size_t TARGET_MAX = 255;
constexpr int MAX_CONNS = 16;
constexpr uint64_t CONN_LIFETIME_MS = 10000;
constexpr uint64_t SWEEP_MS = 1000;

// The page polls /auth/status every two seconds and swaps its two areas; the
// user name is inserted as a text node, never as markup.
//
// A person who opens the page must see the code at once, not after the first
// poll, so the page is filled in when it is asked for: "@QR@" becomes the
// QR area as it stands, "@HAVE_QR@" tells the script what it already shows,
// and "@LEFT@" is how many seconds the code has left (-1: not known), from
// which the script counts down. After the login it asks "/status" for the
// address Macs should use, says it, and turns into the status page once the
// relay serves Macs, a few seconds later so that the line can be read.
const char SETUP_HTML[] = R"HTML(<!DOCTYPE html>
<html>
<meta charset="utf-8">
<title>Velloran Relay</title>
<style>
body{background:#313338;color:#fff;font-family:system-ui,sans-serif}
.card{background:#2b2d31;border-radius:12px;padding:40px;max-width:400px;margin:0 auto;text-align:center}
p{color:#b5bac1}
.qr{display:inline-block;background:#fff;border-radius:8px;padding:16px}
.st{margin-top:16px;padding:12px;border-radius:8px}
.waiting{color:#5865f2;background:rgba(88,101,242,.2)}
.success{color:#57f28d;background:rgba(87,242,141,.2)}
.failed{color:#f23f43;background:rgba(242,63,67,.2)}
</style>
<div class="card">
<h1>Velloran Relay</h1>
<p id="scan">Scan this QR code with the Discord mobile app to log in.</p>
<div id="qr">@QR@</div>
<p id="expiry"@EXPIRY_HIDDEN@>The code is valid for three minutes<span id="left"></span>.</p>
<div id="status">@STATUS@</div>
</div>
<script>
var D=document,qr=D.getElementById('qr'),st=D.getElementById('status'),ex=D.getElementById('expiry'),
last=@HAVE_QR@?'waiting':null,lastQr=@HAVE_QR@,timer,until=@LEFT@<0?0:Date.now()+@LEFT@*1000;
function t(s){return D.createTextNode(s)}
function show(el,cls,parts){var d=D.createElement('div');d.className='st '+cls;
parts.forEach(function(p){d.appendChild(p)});el.replaceChildren(d)}
function left(){if(!until||ex.hidden)return;var s=Math.max(0,Math.round((until-Date.now())/1000));
if(s>0){D.getElementById('left').textContent=': '+Math.floor(s/60)+':'+(s%60<10?'0':'')+s%60+' left';return}
ex.textContent='The code has expired. Start vlrelay again for a new one.'}
function point(){fetch('/status').then(function(r){return r.json()}).then(function(s){
if(s.mac_address)D.getElementById('mac').textContent='Point your Mac at '+s.mac_address+'.';
if(s.state=='running')setTimeout(function(){location.replace('/')},5000);else setTimeout(point,1000)})
.catch(function(){setTimeout(point,1000)})}
function poll(){fetch('/auth/status').then(function(r){return r.json()}).then(function(s){
var q=!!s.qr_url;if(s.status==last&&q==lastQr)return;last=s.status;lastQr=q;
if(s.status=='waiting'&&q){
qr.innerHTML='<div class="qr"><img src="/qr.svg" width="200" height="200"></div>';ex.hidden=false;left();
show(st,'waiting',[t('Waiting for scan...')])}
else if(s.status=='success'){clearInterval(timer);qr.textContent='';ex.hidden=true;D.getElementById('scan').hidden=true;
var b=D.createElement('b');b.textContent=s.username;var m=D.createElement('span');m.id='mac';
show(st,'success',[t('Logged in as '),b,t('!'),D.createElement('br'),m]);
fetch('/auth/done');point()}
else if(s.status=='failed'){clearInterval(timer);qr.textContent='';ex.hidden=true;
show(st,'failed',[t('Login failed. The relay\'s console says why.')])}}).catch(function(){})}
poll();timer=setInterval(poll,2000);setInterval(left,1000);left();
</script>
</html>
)HTML";

const char QR_CONNECTING[] = "<div class=\"st waiting\">Connecting...</div>";
const char QR_SHOWN[] =
    "<div class=\"qr\"><img src=\"/qr.svg\" width=\"200\" height=\"200\"></div>";
const char STATUS_WAITING[] = "<div class=\"st waiting\">Waiting for scan...</div>";

const char EMPTY_SVG[] = "<svg xmlns='http://www.w3.org/2000/svg' width='200' height='200'></svg>";

struct setup_conn {
    uv_tcp_t handle;
    char buf[REQUEST_CAP];
    size_t len;
    uv_write_t write_req;
    char *answer;
    uint64_t accepted_ms; // loop time at accept
    setup_conn *prev;
    setup_conn *next;
};

uv_tcp_t s_server;
uv_timer_t s_sweep;
int s_running;
int s_allow_public;
int s_conn_count; // open connections, loop thread only
// Lines about connections turned away, which a peer can provoke at will.
vlr_log_summary s_cap_log;
vlr_log_summary s_refused_log;
std::atomic<int> s_auth_done{0};
std::atomic<unsigned> s_status_polls{0}; // answers to /auth/status
std::mutex s_lock;
char s_qr_url[512];
char s_status[64] = "waiting";
char s_username[64];
uint64_t s_code_deadline_ms; // vl_now_ms() clock; 0: not known
setup_conn *s_conns;         // open connections, loop thread only
// The names of setup_hosts, copied at start; read on the loop thread only.
char s_hosts[VLRELAY_SETUP_HOSTS_MAX][64];
int s_host_count;

// Said to a request whose Host is not one of the page's names: no content,
// so that a page served by another name (DNS rebinding) reads nothing.
const char MISDIRECTED[] =
    "HTTP/1.1 421 Misdirected Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

void on_conn_closed(uv_handle_t *handle) {
    auto *c = static_cast<setup_conn *>(handle->data);
    if (c->prev)
        c->prev->next = c->next;
    else if (s_conns == c)
        s_conns = c->next;
    if (c->next) c->next->prev = c->prev;
    free(c->answer);
    free(c);
}

void close_conn(setup_conn *c) {
    auto *h = reinterpret_cast<uv_handle_t *>(&c->handle);
    if (uv_is_closing(h)) return;
    // The socket is closed right here, so its place is free at once (a new
    // connection may be accepted before the close callback has run).
    s_conn_count--;
    uv_close(h, on_conn_closed);
}

std::string generate_qr_svg(const char *text) {
    uint8_t temp[qrcodegen_BUFFER_LEN_MAX];
    uint8_t qr[qrcodegen_BUFFER_LEN_MAX];
    if (!text[0] ||
        !qrcodegen_encodeText(text, temp, qr, qrcodegen_Ecc_MEDIUM, qrcodegen_VERSION_MIN,
                              qrcodegen_VERSION_MAX, qrcodegen_Mask_AUTO, true))
        return "";
    int n = qrcodegen_getSize(qr);
    std::string svg;
    svg.reserve((size_t)n * n * 40 + 256);
    char piece[192];
    snprintf(piece, sizeof piece,
             "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 %d %d' width='200' "
             "height='200'><rect width='%d' height='%d' fill='white'/>",
             n + 2, n + 2, n + 2, n + 2);
    svg += piece;
    for (int y = 0; y < n; y++) {
        for (int x = 0; x < n; x++) {
            if (!qrcodegen_getModule(qr, x, y)) continue;
            snprintf(piece, sizeof piece, "<rect x='%d' y='%d' width='1' height='1'/>", x + 1,
                     y + 1);
            svg += piece;
        }
    }
    svg += "</svg>";
    return svg;
}

// Replaces every "@name@" of `page` with `value`.
void fill(std::string &page, const char *name, const std::string &value) {
    const std::string marker = std::string("@") + name + "@";
    for (size_t at = page.find(marker); at != std::string::npos;
         at = page.find(marker, at + value.size()))
        page.replace(at, marker.size(), value);
}

// The login page as it should first paint now: the QR code and the time it
// has left when the URL is known, "Connecting..." before.
std::string login_page(uint64_t now_ms) {
    int have_qr;
    uint64_t deadline;
    {
        std::lock_guard<std::mutex> lock(s_lock);
        have_qr = s_qr_url[0] && strcmp(s_status, "waiting") == 0;
        deadline = s_code_deadline_ms;
    }
    long left = -1;
    if (deadline) left = deadline > now_ms ? (long)((deadline - now_ms + 999) / 1000) : 0;
    std::string page(SETUP_HTML, sizeof SETUP_HTML - 1);
    fill(page, "QR", have_qr ? QR_SHOWN : QR_CONNECTING);
    fill(page, "STATUS", have_qr ? STATUS_WAITING : "");
    fill(page, "EXPIRY_HIDDEN", have_qr ? "" : " hidden");
    fill(page, "HAVE_QR", have_qr ? "true" : "false");
    fill(page, "LEFT", std::to_string(left));
    return page;
}

std::string status_json() {
    std::string out;
    cJSON *o = cJSON_CreateObject();
    if (!o) return out;
    {
        std::lock_guard<std::mutex> lock(s_lock);
        cJSON_AddStringToObject(o, "status", s_status);
        cJSON_AddStringToObject(o, "qr_url", s_qr_url);
        cJSON_AddStringToObject(o, "username", s_username);
    }
    char *text = cJSON_PrintUnformatted(o);
    if (text) out = text;
    cJSON_free(text);
    cJSON_Delete(o);
    return out;
}

// DNS names compare without letter case; one trailing dot (the absolute
// form) names the same host.
bool same_dns_name(const char *name, size_t len, const char *ours) {
    if (len > 0 && name[len - 1] == '.') len--;
    return len > 0 && strlen(ours) == len && strncasecmp(name, ours, len) == 0;
}

// The value of the one Host header of the head (`head_len` bytes, which may
// hold NULs), or NULL when there is none or more than one. The value is cut
// at the end of its line and trimmed.
const char *find_host(const char *head, size_t head_len, size_t *len) {
    const char *end = head + head_len;
    const char *found = nullptr;
    auto line_end = [end](const char *from) {
        return static_cast<const char *>(memmem(from, (size_t)(end - from), "\r\n", 2));
    };
    const char *eol = line_end(head); // the request line
    while (eol && eol + 2 < end) {
        const char *line = eol + 2;
        eol = line_end(line);
        if (!eol || eol == line) break; // the blank line that ends the head
        if (eol - line >= 5 && strncasecmp(line, "Host:", 5) == 0) {
            if (found) return nullptr; // two Host headers: which one was meant is unknown
            const char *v = line + 5;
            const char *e = eol;
            while (v < e && (*v == ' ' || *v == '\t'))
                v++;
            while (e > v && (e[-1] == ' ' || e[-1] == '\t'))
                e--;
            found = v;
            *len = (size_t)(e - v);
        }
    }
    return found;
}

} // namespace

bool setup_http_host_allowed(const char *host, size_t len, const char (*extra)[64],
                             int extra_count) {
    if (!host || len == 0 || len >= 256) return false;
    char name[256];
    memcpy(name, host, len);
    name[len] = '\0';
    // The port part is ignored: the page may be reached through a forwarded
    // port. A bracketed IPv6 literal carries its colons inside the brackets.
    if (name[0] == '[') {
        char *close = strchr(name, ']');
        if (!close || (close[1] != '\0' && close[1] != ':')) return false;
        *close = '\0';
        in6_addr a6;
        return inet_pton(AF_INET6, name + 1, &a6) == 1;
    }
    char *colon = strchr(name, ':');
    if (colon) {
        if (strchr(colon + 1, ':')) return false; // an IPv6 literal must be bracketed
        *colon = '\0';
    }
    size_t n = strlen(name);
    in_addr a4;
    if (inet_pton(AF_INET, name, &a4) == 1) return true;
    if (same_dns_name(name, n, "localhost")) return true;
    char own[256] = "";
    if (gethostname(own, sizeof own - 8) == 0 && own[0]) {
        own[sizeof own - 8] = '\0';
        if (same_dns_name(name, n, own)) return true;
        strcat(own, ".local");
        if (same_dns_name(name, n, own)) return true;
    }
    for (int i = 0; i < extra_count; i++)
        if (same_dns_name(name, n, extra[i])) return true;
    return false;
}

namespace {

// The whole answer for `target` in one heap buffer; NULL when it cannot be
// allocated.
char *build_answer(const char *target, size_t *out_len) {
    const char *type = nullptr;
    std::string body;
    if (strcmp(target, "/") == 0 || strcmp(target, "/index.html") == 0) {
        type = "text/html; charset=utf-8";
        // Once the relay serves Macs the same address shows its status.
        if (status_page_running())
            body = status_page_html();
        else
            body = login_page(vl_now_ms());
    } else if (strcmp(target, "/status") == 0) {
        type = "application/json";
        body = status_page_json(vl_now_ms());
    } else if (strcmp(target, "/qr.svg") == 0) {
        char url[sizeof s_qr_url];
        {
            std::lock_guard<std::mutex> lock(s_lock);
            memcpy(url, s_qr_url, sizeof url);
        }
        type = "image/svg+xml";
        body = generate_qr_svg(url);
        if (body.empty()) body = EMPTY_SVG;
    } else if (strcmp(target, "/auth/status") == 0) {
        type = "application/json";
        body = status_json();
        s_status_polls++;
    } else if (strcmp(target, "/auth/done") == 0) {
        type = "text/plain";
        body = "ok";
        s_auth_done = 1;
    }

    if (!type) {
        const char *not_found = "Not Found";
        char *answer = static_cast<char *>(malloc(256));
        if (!answer) return nullptr;
        int n = snprintf(answer, 256,
                         "HTTP/1.1 404 Not Found\r\nContent-Length: %zu\r\nConnection: "
                         "close\r\n\r\n%s",
                         strlen(not_found), not_found);
        *out_len = (size_t)n;
        return answer;
    }
    size_t cap = body.size() + 256;
    char *answer = static_cast<char *>(malloc(cap));
    if (!answer) return nullptr;
    int n = snprintf(answer, cap,
                     "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: "
                     "%zu\r\nConnection: close\r\n\r\n",
                     type, body.size());
    memcpy(answer + n, body.data(), body.size());
    *out_len = (size_t)n + body.size();
    return answer;
}

void on_written(uv_write_t *req, int) {
    close_conn(static_cast<setup_conn *>(req->data));
}

// The head is complete and NUL-terminated at `head_len`.
void handle_request(setup_conn *c, size_t head_len) {
    const char *head = c->buf;
    const char *sp1 = static_cast<const char *>(memchr(head, ' ', head_len));
    if (!sp1) {
        close_conn(c);
        return;
    }
    const char *start = sp1 + 1;
    const char *end =
        static_cast<const char *>(memchr(start, ' ', head_len - (size_t)(start - head)));
    if (!end) end = head + head_len;
    char target[TARGET_MAX + 1];
    size_t n = (size_t)(end - start);
    if (n > TARGET_MAX) n = TARGET_MAX;
    memcpy(target, start, n);
    target[n] = '\0';

    size_t len = 0;
    size_t host_len = 0;
    const char *host = find_host(head, head_len, &host_len);
    if (!setup_http_host_allowed(host, host_len, s_hosts, s_host_count)) {
        // The name is the peer's text: only printable ASCII reaches the log.
        char shown[64] = "(none)";
        if (host) {
            size_t k = 0;
            for (; k < host_len && k < sizeof shown - 1; k++)
                shown[k] = host[k] >= 0x20 && host[k] < 0x7f ? host[k] : '?';
            shown[k] = '\0';
        }
        VL_LOG_LIMITED(5, VLR_LOG_WARN,
                       "Setup page: refused a request for another host name (Host: %s)", shown);
        c->answer = static_cast<char *>(malloc(sizeof MISDIRECTED));
        if (c->answer) memcpy(c->answer, MISDIRECTED, sizeof MISDIRECTED);
        len = sizeof MISDIRECTED - 1;
    } else {
        c->answer = build_answer(target, &len);
    }
    if (!c->answer) {
        close_conn(c);
        return;
    }
    uv_buf_t out = uv_buf_init(c->answer, (unsigned)len);
    c->write_req.data = c;
    if (uv_write(&c->write_req, reinterpret_cast<uv_stream_t *>(&c->handle), &out, 1, on_written) !=
        0)
        close_conn(c);
}

void on_alloc(uv_handle_t *handle, size_t, uv_buf_t *buf) {
    auto *c = static_cast<setup_conn *>(handle->data);
    *buf = uv_buf_init(c->buf + c->len, (unsigned)(REQUEST_CAP - c->len));
}

void on_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *) {
    auto *c = static_cast<setup_conn *>(stream->data);
    if (nread < 0) {
        close_conn(c);
        return;
    }
    c->len += (size_t)nread;
    if (c->len > 3) {
        // The head must end within the first 4095 bytes, leaving room for
        // its NUL.
        size_t scan = c->len < REQUEST_CAP - 1 ? c->len : REQUEST_CAP - 1;
        const char *end = static_cast<const char *>(memmem(c->buf, scan, "\r\n\r\n", 4));
        if (end) {
            size_t head_len = (size_t)(end - c->buf) + 4;
            c->buf[head_len] = '\0';
            uv_read_stop(stream);
            handle_request(c, head_len);
            return;
        }
    }
    if (c->len >= REQUEST_CAP - 1) close_conn(c);
}

void free_handle(uv_handle_t *handle) {
    free(handle);
}

// Takes the pending connection and closes it at once.
void accept_and_drop(uv_stream_t *server) {
    auto *tmp = static_cast<uv_tcp_t *>(malloc(sizeof(uv_tcp_t)));
    if (!tmp) return;
    uv_tcp_init(server->loop, tmp);
    uv_accept(server, reinterpret_cast<uv_stream_t *>(tmp));
    uv_close(reinterpret_cast<uv_handle_t *>(tmp), free_handle);
}

void on_connection(uv_stream_t *server, int status) {
    if (status < 0) return;
    if (s_conn_count >= MAX_CONNS) {
        vlr_log_summarised(s_cap_log, 5, VLR_LOG_WARN,
                           "Setup page: %d connections open, closing a new one", MAX_CONNS);
        accept_and_drop(server);
        return;
    }
    auto *c = static_cast<setup_conn *>(calloc(1, sizeof(setup_conn)));
    if (!c) {
        accept_and_drop(server);
        return;
    }
    if (uv_tcp_init(server->loop, &c->handle) != 0) {
        free(c);
        accept_and_drop(server);
        return;
    }
    c->handle.data = c;
    c->accepted_ms = uv_now(server->loop);
    c->next = s_conns;
    if (s_conns) s_conns->prev = c;
    s_conns = c;
    s_conn_count++;
    auto *stream = reinterpret_cast<uv_stream_t *>(&c->handle);
    if (uv_accept(server, stream) != 0) {
        close_conn(c);
        return;
    }
    char peer[64];
    if (!vlr_peer_admitted(&c->handle, s_allow_public, peer, sizeof peer)) {
        vlr_log_summarised(s_refused_log, 5, VLR_LOG_WARN,
                           "Setup page: rejected connection from non-local address %s", peer);
        close_conn(c);
        return;
    }
    if (uv_read_start(stream, on_alloc, on_read) != 0) close_conn(c);
}

void on_sweep(uv_timer_t *timer) {
    uint64_t now = uv_now(timer->loop);
    for (setup_conn *c = s_conns; c; c = c->next)
        if (now - c->accepted_ms >= CONN_LIFETIME_MS) close_conn(c);
}

} // namespace

vl_result setup_http_start(uv_loop_t *loop, const char *bind_address, int port,
                           int allow_public_clients, const char (*hosts)[64], int host_count) {
    s_allow_public = allow_public_clients;
    s_host_count = 0;
    for (int i = 0; hosts && i < host_count && i < VLRELAY_SETUP_HOSTS_MAX; i++)
        safe_strcpy(s_hosts[s_host_count++], hosts[i]);
    const char *addr = (bind_address && bind_address[0]) ? bind_address : "0.0.0.0";
    int rc = uv_tcp_init(loop, &s_server);
    if (rc != 0) {
        vlr_log_error("Setup HTTP invalid address '%s': %s", addr, uv_strerror(rc));
        return VL_ERR;
    }
    auto *handle = reinterpret_cast<uv_handle_t *>(&s_server);
    sockaddr_in sa;
    rc = uv_ip4_addr(addr, port, &sa);
    if (rc != 0) {
        vlr_log_error("Setup HTTP invalid address '%s': %s", addr, uv_strerror(rc));
        uv_close(handle, nullptr);
        return VL_ERR;
    }
    rc = uv_tcp_bind(&s_server, reinterpret_cast<const sockaddr *>(&sa), 0);
    if (rc != 0) {
        vlr_log_error("Setup HTTP bind failed on %s:%d: %s", addr, port, uv_strerror(rc));
        uv_close(handle, nullptr);
        return VL_ERR;
    }
    rc = uv_listen(reinterpret_cast<uv_stream_t *>(&s_server), 8, on_connection);
    if (rc != 0) {
        vlr_log_error("Setup HTTP listen failed: %s", uv_strerror(rc));
        uv_close(handle, nullptr);
        return VL_ERR;
    }
    uv_timer_init(loop, &s_sweep);
    uv_timer_start(&s_sweep, on_sweep, SWEEP_MS, SWEEP_MS);
    s_running = 1;
    if (strcmp(addr, "0.0.0.0") == 0) {
        char lan[64];
        vlr_get_lan_ip(lan, sizeof lan);
        vlr_log_info("Setup page: http://%s:%d (all interfaces)", lan, port);
    } else {
        vlr_log_info("Setup page: http://%s:%d", addr, port);
    }
    return VL_OK;
}

void setup_http_stop(void) {
    if (s_running) {
        uv_close(reinterpret_cast<uv_handle_t *>(&s_server), nullptr);
        uv_close(reinterpret_cast<uv_handle_t *>(&s_sweep), nullptr);
        s_running = 0;
    }
    for (setup_conn *c = s_conns; c; c = c->next)
        close_conn(c);
}

void setup_http_set_qr_url(const char *url) {
    std::lock_guard<std::mutex> lock(s_lock);
    safe_strcpy(s_qr_url, url);
}

void setup_http_set_status(const char *status, const char *username) {
    std::lock_guard<std::mutex> lock(s_lock);
    safe_strcpy(s_status, status ? status : "waiting");
    safe_strcpy(s_username, username);
}

void setup_http_set_code_deadline(uint64_t deadline_ms) {
    std::lock_guard<std::mutex> lock(s_lock);
    s_code_deadline_ms = deadline_ms;
}

unsigned setup_http_status_polls(void) {
    return s_status_polls.load();
}

int setup_http_auth_done(void) {
    return s_auth_done.load();
}
