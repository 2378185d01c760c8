// Minimal blocking WebSocket client. See ws_simple.h.
//
// The socket is non-blocking from the start; every wait is wait_socket, a
// poll in slices of at most STOP_SLICE_MS, so a stop flag is seen quickly and
// no wait passes its deadline. TLS reads fill `in`; the frame parser then
// takes bytes from `in` into the frame being assembled (header first, then
// payload), so a frame may arrive in any number of pieces over any number of
// receives, and a frame longer than the caller wants is read to its end with
// the excess dropped, keeping the stream on a frame boundary.
//
// The login runs before the relay ignores SIGPIPE, and the peer may reset the
// connection at any time, so every TLS call that can write holds SIGPIPE
// blocked for the calling thread and swallows one raised by that write.
#include "net/ws_simple.h"

#include "core/bytes.h"
#include "core/clock.h"
#include "core/endpoints.h"
#include "core/log.h"
#include "core/util.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

// Budget of the whole connect sequence (TCP connect, TLS handshake, upgrade)
// when the caller gives none.
constexpr int CONNECT_TIMEOUT_MS = 10000;
constexpr size_t RESPONSE_CAP = 4096;
// The longest a wait sleeps before it looks at the stop flag again.
constexpr int STOP_SLICE_MS = 50;
// Control frames carry at most 125 bytes; they are kept whatever the frame
// maximum says.
constexpr size_t CONTROL_PAYLOAD_MAX = 125;
constexpr const char *ACCEPT_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Blocks SIGPIPE for this thread while alive; a SIGPIPE that a write raised in
// the meantime is consumed before the old mask comes back.
struct sigpipe_guard {
    sigset_t old_mask;
    bool was_pending = false;

    sigpipe_guard() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, &old_mask);
        sigset_t pending;
        sigpending(&pending);
        was_pending = sigismember(&pending, SIGPIPE) == 1;
    }
    ~sigpipe_guard() {
        if (!was_pending) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                sigset_t set;
                sigemptyset(&set);
                sigaddset(&set, SIGPIPE);
                const timespec zero{0, 0};
                while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    }
    sigpipe_guard(const sigpipe_guard &) = delete;
    sigpipe_guard &operator=(const sigpipe_guard &) = delete;
};

// Milliseconds left until `deadline_ms`, at least 0.
int ms_left(int64_t deadline_ms) {
    int64_t left = deadline_ms - (int64_t)vl_now_ms();
    if (left < 0) return 0;
    return left > INT32_MAX ? INT32_MAX : (int)left;
}

bool stop_set(const std::atomic<int> *stop) {
    return stop && stop->load() != 0;
}

enum wait_result { WAIT_READY, WAIT_TIMED_OUT, WAIT_STOPPED, WAIT_FAILED };

// Waits until `sock` is ready for `events`, `deadline_ms` passes or `*stop`
// is set, whichever comes first. A ready socket includes one with an error
// or a hang-up: the next read or write reports it.
wait_result wait_socket(int sock, short events, int64_t deadline_ms, const std::atomic<int> *stop) {
    for (;;) {
        if (stop_set(stop)) return WAIT_STOPPED;
        int left = ms_left(deadline_ms);
        if (left == 0) return WAIT_TIMED_OUT;
        pollfd p{sock, events, 0};
        int r = poll(&p, 1, left < STOP_SLICE_MS ? left : STOP_SLICE_MS);
        if (r > 0) return WAIT_READY;
        if (r < 0 && errno != EINTR) return WAIT_FAILED;
    }
}

enum io_result { IO_WANT_READ, IO_WANT_WRITE, IO_CLOSED, IO_FAILED };

// What a TLS call that returned `r` (0 or less) is waiting for, or how it
// ended.
io_result classify_io(SSL *ssl, int r) {
    switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_WANT_READ:
        return IO_WANT_READ;
    case SSL_ERROR_WANT_WRITE:
        return IO_WANT_WRITE;
    case SSL_ERROR_ZERO_RETURN:
        return IO_CLOSED;
    case SSL_ERROR_SYSCALL:
        if (errno == 0) return IO_CLOSED;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return IO_WANT_READ;
        return IO_FAILED;
    default:
        return IO_FAILED;
    }
}

// The poll events a TLS call waiting for `io` needs; 0 when it will not go on.
short events_for(io_result io) {
    return io == IO_WANT_READ ? POLLIN : io == IO_WANT_WRITE ? POLLOUT : 0;
}

// All of `data` before `deadline_ms`: false when the peer is gone, the
// deadline passed or a stop came. A record cut short leaves the TLS stream
// unusable, so the caller ends the connection on false.
bool ssl_write_all(SSL *ssl, int sock, const void *data, size_t len, int64_t deadline_ms,
                   const std::atomic<int> *stop) {
    if (len == 0) return true;
    if (len > (size_t)INT32_MAX) return false;
    sigpipe_guard guard;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        // Without partial writes a success is the whole buffer; a retry after
        // a wait passes the same buffer, as OpenSSL requires.
        int n = SSL_write(ssl, data, (int)len);
        if (n > 0) return n == (int)len;
        short events = events_for(classify_io(ssl, n));
        if (!events || wait_socket(sock, events, deadline_ms, stop) != WAIT_READY) return false;
    }
}

void release(vl_ws *ws) {
    if (ws->ssl) {
        if (SSL_is_init_finished(ws->ssl)) {
            // One attempt on the non-blocking socket: a peer that does not
            // read gets no close_notify rather than holding the caller.
            sigpipe_guard guard;
            SSL_shutdown(ws->ssl);
        }
        SSL_free(ws->ssl);
        ws->ssl = nullptr;
    }
    if (ws->ssl_ctx) SSL_CTX_free(ws->ssl_ctx);
    ws->ssl_ctx = nullptr;
    if (ws->sock >= 0) close(ws->sock);
    ws->sock = -1;
    delete ws;
}

// Connects the non-blocking `sock` before `deadline_ms` or a stop.
bool connect_before(int sock, const sockaddr *addr, socklen_t addr_len, int64_t deadline_ms,
                    const std::atomic<int> *stop) {
    if (connect(sock, addr, addr_len) == 0) return true;
    if (errno != EINPROGRESS) return false;
    wait_result w = wait_socket(sock, POLLOUT, deadline_ms, stop);
    if (w != WAIT_READY) {
        if (w == WAIT_TIMED_OUT) vlr_log_error("TCP connect timed out");
        return false;
    }
    int err = 0;
    socklen_t err_len = sizeof err;
    return getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err == 0;
}

// Name resolution is not bounded here (getaddrinfo has no time-out); the
// connect itself ends at `deadline_ms` or a stop. The socket stays
// non-blocking.
int connect_tcp(const char *host, int port, int64_t deadline_ms, const std::atomic<int> *stop) {
    char port_text[16];
    snprintf(port_text, sizeof port_text, "%d", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    if (getaddrinfo(host, port_text, &hints, &list) != 0 || !list) {
        vlr_log_error("DNS resolution failed for %s", host);
        return -1;
    }
    int sock = -1;
    for (addrinfo *a = list; a && !stop_set(stop); a = a->ai_next) {
        sock = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (sock < 0) continue;
        if (connect_before(sock, a->ai_addr, a->ai_addrlen, deadline_ms, stop)) {
            // Messages are small and each matters at once (Speaking must
            // reach the voice server before the first packet): no waiting
            // for the acknowledgement of the one before.
            int one = 1;
            setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            break;
        }
        close(sock);
        sock = -1;
    }
    freeaddrinfo(list);
    if (sock < 0 && !stop_set(stop)) vlr_log_error("TCP connect failed to %s:%d", host, port);
    return sock;
}

bool is_ip_literal(const char *host) {
    unsigned char addr[16];
    return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

// TLS on the connected socket, verified against `ca_file` and for `host`,
// before `deadline_ms` or a stop.
bool start_tls(vl_ws *ws, const char *host, const char *ca_file, int64_t deadline_ms) {
    ws->ssl_ctx = SSL_CTX_new(TLS_client_method());
    if (!ws->ssl_ctx) return false;
    SSL_CTX_set_min_proto_version(ws->ssl_ctx, TLS1_2_VERSION);
    // A peer that drops the TCP connection without close_notify is an end of
    // stream, not a protocol error.
    SSL_CTX_set_options(ws->ssl_ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_verify(ws->ssl_ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ws->ssl_ctx, ca_file, nullptr) != 1) {
        vlr_log_error("Cannot load CA file %s", ca_file);
        return false;
    }
    ws->ssl = SSL_new(ws->ssl_ctx);
    if (!ws->ssl || SSL_set_fd(ws->ssl, ws->sock) != 1) return false;
    if (is_ip_literal(host)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ws->ssl), host) != 1) return false;
    } else {
        SSL_set_hostflags(ws->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set_tlsext_host_name(ws->ssl, host) != 1 || SSL_set1_host(ws->ssl, host) != 1)
            return false;
    }
    sigpipe_guard guard;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int r = SSL_connect(ws->ssl);
        if (r == 1) return true;
        short events = events_for(classify_io(ws->ssl, r));
        if (!events) {
            long verify = SSL_get_verify_result(ws->ssl);
            if (verify != X509_V_OK)
                vlr_log_debug("Certificate check: %s", X509_verify_cert_error_string(verify));
            return false;
        }
        wait_result w = wait_socket(ws->sock, events, deadline_ms, ws->stop);
        if (w == WAIT_TIMED_OUT) vlr_log_error("TLS handshake timed out");
        if (w != WAIT_READY) return false;
    }
}

// True when the first line of the head is an HTTP status line with code 101.
bool is_switching_protocols(const char *head) {
    if (strncmp(head, "HTTP/1.", 7) != 0) return false;
    const char *sp = strchr(head, ' ');
    return sp && strncmp(sp + 1, "101", 3) == 0 && (sp[4] == ' ' || sp[4] == '\r');
}

// The value of header `name` (any case) in an HTTP head, without the
// whitespace around it, cut to out_size - 1; false when absent.
bool header_value(const char *head, const char *name, char *out, size_t out_size) {
    const size_t name_len = strlen(name);
    const char *line = strstr(head, "\r\n");
    while (line && line[2] != '\r' && line[2] != '\0') {
        line += 2;
        const char *eol = strstr(line, "\r\n");
        if (!eol) eol = line + strlen(line);
        if ((size_t)(eol - line) > name_len && line[name_len] == ':' &&
            strncasecmp(line, name, name_len) == 0) {
            const char *v = line + name_len + 1;
            while (v < eol && (*v == ' ' || *v == '\t'))
                v++;
            const char *end = eol;
            while (end > v && (end[-1] == ' ' || end[-1] == '\t'))
                end--;
            size_t n = (size_t)(end - v);
            if (n >= out_size) n = out_size - 1;
            memcpy(out, v, n);
            out[n] = '\0';
            return true;
        }
        line = *eol ? eol : nullptr;
    }
    return false;
}

// The upgrade answer proves the server read this request: its
// Sec-WebSocket-Accept is the base64 of SHA-1 over the key and the fixed
// GUID. A proxy or a server that is not a WebSocket endpoint fails here.
bool accept_matches(const char *head, const char *key) {
    char joined[128];
    snprintf(joined, sizeof joined, "%s%s", key, ACCEPT_GUID);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(joined), strlen(joined), digest);
    char expected[32];
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(expected), digest, sizeof digest);
    char got[64];
    return header_value(head, "Sec-WebSocket-Accept", got, sizeof got) &&
           strcmp(got, expected) == 0;
}

// Header bytes of the frame whose first `have` bytes are `head`: 2 until the
// length form is known, then with the extended length and any mask key.
size_t header_size(const unsigned char *head, size_t have) {
    if (have < 2) return 2;
    size_t len7 = head[1] & 0x7F;
    return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head[1] & 0x80) ? 4 : 0);
}

// The complete header: the payload length, or false when the frame cannot be
// taken (masked by the server, or longer than 4 GiB).
bool parse_header(vl_ws *ws) {
    const unsigned char *h = ws->head;
    if (h[1] & 0x80) {
        vlr_log_error("WebSocket frame from the server is masked");
        return false;
    }
    uint64_t len = h[1] & 0x7F;
    if (len == 126) {
        len = vl_load_be16(h + 2);
    } else if (len == 127) {
        // Beyond 4 GiB the length cannot be honoured.
        if (h[2] | h[3] | h[4] | h[5]) {
            vlr_log_error("WebSocket frame length out of range");
            return false;
        }
        len = vl_load_be32(h + 6);
    }
    ws->frame_len = len;
    ws->frame_got = 0;
    ws->frame.clear();
    return true;
}

// One TLS read into the emptied `in`: the bytes read, or 0 with `*io` saying
// what it waits for or how the stream ended.
size_t fill_input(vl_ws *ws, io_result *io) {
    ws->in_pos = ws->in_len = 0;
    ERR_clear_error();
    errno = 0;
    int r = SSL_read(ws->ssl, ws->in, (int)sizeof ws->in);
    if (r > 0) {
        ws->in_len = (size_t)r;
        return (size_t)r;
    }
    *io = classify_io(ws->ssl, r);
    return 0;
}

vl_result send_frame(vl_ws *ws, unsigned char opcode, const void *data, size_t len) {
    if (!ws || !ws->connected || !ws->ssl) return VL_ERR;
    unsigned char header[14];
    size_t hlen = 0;
    header[hlen++] = (unsigned char)(0x80 | opcode);
    if (len <= 125) {
        header[hlen++] = (unsigned char)(0x80 | len);
    } else if (len <= 0xFFFF) {
        header[hlen++] = 0x80 | 126;
        vl_store_be16(header + hlen, (uint16_t)len);
        hlen += 2;
    } else {
        header[hlen++] = 0x80 | 127;
        vl_store_be64(header + hlen, len);
        hlen += 8;
    }
    unsigned char *mask = header + hlen;
    if (RAND_bytes(mask, 4) != 1) return VL_ERR;
    hlen += 4;

    // Header and masked payload in one buffer, written at once: a frame is
    // either sent whole or the connection ends.
    std::unique_ptr<unsigned char[]> out(new (std::nothrow) unsigned char[hlen + len]);
    if (!out) return VL_ERR;
    memcpy(out.get(), header, hlen);
    const auto *src = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < len; i++)
        out[hlen + i] = src[i] ^ mask[i % 4];
    const int64_t deadline = (int64_t)vl_now_ms() + ws->write_timeout_ms;
    if (!ssl_write_all(ws->ssl, ws->sock, out.get(), hlen + len, deadline, ws->stop)) {
        if (!stop_set(ws->stop))
            vlr_log_warn("WebSocket send of %zu bytes failed or passed %d ms, closing", len,
                         ws->write_timeout_ms);
        ws->connected = 0;
        return VL_ERR;
    }
    return VL_OK;
}

// An empty control frame with an all-zero mask key: false when it could not
// be written.
bool send_control(vl_ws *ws, unsigned char first_byte) {
    const unsigned char frame[6] = {first_byte, 0x80, 0, 0, 0, 0};
    const int64_t deadline = (int64_t)vl_now_ms() + ws->write_timeout_ms;
    return ssl_write_all(ws->ssl, ws->sock, frame, sizeof frame, deadline, ws->stop);
}

} // namespace

vl_ws *vl_ws_connect_ca(const char *host, int port, const char *path, const char *origin,
                        const char *user_agent, const char *ca_file) {
    return vl_ws_connect_within(host, port, path, origin, user_agent, ca_file, CONNECT_TIMEOUT_MS,
                                nullptr);
}

vl_ws *vl_ws_connect_within(const char *host, int port, const char *path, const char *origin,
                            const char *user_agent, const char *ca_file, int timeout_ms,
                            const std::atomic<int> *stop) {
    if (!host || !path || !ca_file) return nullptr;
    if (timeout_ms <= 0) timeout_ms = CONNECT_TIMEOUT_MS;
    const int64_t deadline_ms = (int64_t)vl_now_ms() + timeout_ms;
    if (!origin) origin = vl_endpoints_get()->web_origin;
    if (!user_agent) user_agent = VL_USER_AGENT;

    auto *ws = new (std::nothrow) vl_ws{};
    if (!ws) return nullptr;
    ws->stop = stop;
    ws->recv_timeout_ms = VL_WS_RECV_TIMEOUT_MS;
    ws->frame_deadline_ms = VL_WS_FRAME_DEADLINE_MS;
    ws->write_timeout_ms = VL_WS_WRITE_TIMEOUT_MS;
    ws->frame_keep_max = VL_WS_FRAME_KEEP_MAX;
    ws->sock = connect_tcp(host, port, deadline_ms, stop);
    if (ws->sock < 0) {
        release(ws);
        return nullptr;
    }
    if (!start_tls(ws, host, ca_file, deadline_ms)) {
        if (!stop_set(stop)) vlr_log_error("TLS handshake failed with %s", host);
        release(ws);
        return nullptr;
    }

    unsigned char key_bytes[16];
    char key[32];
    if (RAND_bytes(key_bytes, sizeof key_bytes) != 1) {
        release(ws);
        return nullptr;
    }
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(key), key_bytes, sizeof key_bytes);

    char request[2048];
    int n = snprintf(request, sizeof request,
                     "GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: "
                     "Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nOrigin: "
                     "%s\r\nUser-Agent: %s\r\n\r\n",
                     path, host, key, origin, user_agent);
    if (n < 0 || (size_t)n >= sizeof request ||
        !ssl_write_all(ws->ssl, ws->sock, request, (size_t)n, deadline_ms, stop)) {
        if (!stop_set(stop)) vlr_log_error("Failed to send upgrade request");
        release(ws);
        return nullptr;
    }

    char response[RESPONSE_CAP];
    size_t got = 0;
    const char *head_end = nullptr;
    response[0] = '\0';
    while (got < RESPONSE_CAP - 1) {
        ERR_clear_error();
        errno = 0;
        int r = SSL_read(ws->ssl, response + got, (int)(RESPONSE_CAP - 1 - got));
        if (r > 0) {
            got += (size_t)r;
            response[got] = '\0';
            head_end = static_cast<const char *>(memmem(response, got, "\r\n\r\n", 4));
            if (head_end) break;
            continue;
        }
        short events = events_for(classify_io(ws->ssl, r));
        if (!events) break;
        wait_result w = wait_socket(ws->sock, events, deadline_ms, stop);
        if (w == WAIT_TIMED_OUT) vlr_log_error("WebSocket upgrade timed out");
        if (w != WAIT_READY) break;
    }
    response[got] = '\0';
    if (stop_set(stop)) {
        release(ws);
        return nullptr;
    }
    if (!head_end || !is_switching_protocols(response)) {
        vlr_log_error("WebSocket upgrade failed: %.200s", response);
        release(ws);
        return nullptr;
    }
    if (!accept_matches(response, key)) {
        vlr_log_error("WebSocket upgrade failed: Sec-WebSocket-Accept does not match the key");
        release(ws);
        return nullptr;
    }

    // Frames the server sent right behind its answer came in the same read.
    size_t body_at = (size_t)(head_end - response) + 4;
    ws->in_len = got - body_at;
    memcpy(ws->in, response + body_at, ws->in_len);

    ws->connected = 1;
    vlr_log_debug("WebSocket connected to %s%s", host, path);
    return ws;
}

vl_ws *vl_ws_connect(const char *host, int port, const char *path, const char *origin,
                     const char *user_agent) {
    return vl_ws_connect_ca(host, port, path, origin, user_agent, vl_endpoints_get()->ca_file);
}

vl_result vl_ws_send(vl_ws *ws, const char *text, size_t len) {
    if (len == 0 && text) len = strlen(text);
    return send_frame(ws, VL_WS_OP_TEXT, text, len);
}

vl_result vl_ws_send_binary(vl_ws *ws, const void *data, size_t len) {
    return send_frame(ws, VL_WS_OP_BINARY, data, len);
}

void vl_ws_set_timeout(vl_ws *ws, int ms) {
    if (ws) ws->recv_timeout_ms = ms > 0 ? ms : 0;
}

void vl_ws_set_frame_max(vl_ws *ws, size_t bytes) {
    if (ws) ws->frame_keep_max = bytes;
}

int vl_ws_take_frame(vl_ws *ws, int *opcode) {
    for (;;) {
        size_t need = header_size(ws->head, ws->head_len);
        if (ws->head_len < need) {
            if (ws->in_pos == ws->in_len) return 0;
            if (ws->head_len == 0) ws->frame_start_ms = vl_now_ms();
            ws->head[ws->head_len++] = ws->in[ws->in_pos++];
            if (ws->head_len == header_size(ws->head, ws->head_len) && !parse_header(ws)) return -1;
            continue;
        }
        uint64_t missing = ws->frame_len - ws->frame_got;
        if (missing == 0) {
            *opcode = ws->head[0] & 0x0F;
            ws->head_len = 0;
            ws->last_frame_len = ws->frame_len;
            return 1;
        }
        size_t avail = ws->in_len - ws->in_pos;
        if (avail == 0) return 0;
        size_t take = missing < avail ? (size_t)missing : avail;
        const bool control = (ws->head[0] & 0x08) != 0;
        size_t keep_max = control ? CONTROL_PAYLOAD_MAX : ws->frame_keep_max;
        if (ws->frame.size() < keep_max) {
            size_t keep = keep_max - ws->frame.size();
            if (keep > take) keep = take;
            const char *from = reinterpret_cast<const char *>(ws->in + ws->in_pos);
            ws->frame.insert(ws->frame.end(), from, from + keep);
        }
        ws->in_pos += take;
        ws->frame_got += take;
    }
}

ssize_t vl_ws_recv_ex(vl_ws *ws, char *buf, size_t cap, int *out_opcode) {
    if (!ws || !ws->connected || !ws->ssl || !buf || cap == 0) return -1;
    const int64_t wait_until = (int64_t)vl_now_ms() + ws->recv_timeout_ms;
    for (;;) {
        int opcode = 0;
        int state = vl_ws_take_frame(ws, &opcode);
        if (state < 0) return -1;
        if (state > 0) {
            size_t len = ws->frame.size() < cap ? ws->frame.size() : cap - 1;
            if (len) memcpy(buf, ws->frame.data(), len);
            buf[len] = '\0';
            if (out_opcode) *out_opcode = opcode;
            if (opcode == VL_WS_OP_CLOSE) {
                if (len >= 2) {
                    int code = vl_load_be16(buf);
                    vlr_log_warn("WebSocket close: code=%d reason='%s'", code, buf + 2);
                    ws->close_code = code;
                }
                ws->connected = 0;
                return 0;
            }
            if (opcode == VL_WS_OP_PING) {
                if (!send_control(ws, 0x8A)) {
                    ws->connected = 0;
                    return -1;
                }
                continue;
            }
            return (ssize_t)len;
        }

        // A frame under way must be complete by its deadline, however its
        // pieces came; between frames only the caller's wait applies.
        const bool in_frame = ws->head_len > 0;
        const int64_t frame_deadline = (int64_t)ws->frame_start_ms + ws->frame_deadline_ms;
        if (in_frame && ms_left(frame_deadline) == 0) {
            vlr_log_error("WebSocket frame incomplete after %d ms (%llu of %llu bytes)",
                          ws->frame_deadline_ms, (unsigned long long)ws->frame_got,
                          (unsigned long long)ws->frame_len);
            return -1;
        }
        io_result io = IO_FAILED;
        if (fill_input(ws, &io) > 0) continue;
        if (io == IO_CLOSED) {
            ws->connected = 0;
            if (in_frame) {
                vlr_log_warn("WebSocket connection closed by peer inside a frame");
                return -1;
            }
            vlr_log_warn("WebSocket connection closed by peer");
            return 0;
        }
        short events = events_for(io);
        if (!events) return -1;
        int64_t until = in_frame && frame_deadline < wait_until ? frame_deadline : wait_until;
        wait_result w = wait_socket(ws->sock, events, until, ws->stop);
        if (w == WAIT_FAILED) return -1;
        if (w == WAIT_STOPPED) return 0;
        if (w == WAIT_TIMED_OUT && until == wait_until) return 0;
    }
}

ssize_t vl_ws_recv(vl_ws *ws, char *buf, size_t cap) {
    return vl_ws_recv_ex(ws, buf, cap, nullptr);
}

void vl_ws_close(vl_ws *ws) {
    if (!ws) return;
    if (ws->connected && ws->ssl) send_control(ws, 0x88);
    ws->connected = 0;
    release(ws);
}
