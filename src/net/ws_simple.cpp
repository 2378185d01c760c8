// Minimal blocking WebSocket client. See ws_simple.h.
//
// Reads go through `ws_read`, which first drains `prebuf` (bytes that came in
// the same TLS read as the upgrade response) and then the TLS connection. The
// frame header, its extended length and the payload are each read in full, so
// a header split across `prebuf` and the socket, or across TLS records, is
// still read correctly; a payload longer than the caller's buffer is read to
// its end and the excess dropped, so the stream stays on a frame boundary.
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
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int RECV_TIMEOUT_MS = 500;
// Budget of the whole connect sequence (TCP connect, TLS handshake, upgrade)
// when the caller gives none.
constexpr int CONNECT_TIMEOUT_MS = 10000;
constexpr size_t RESPONSE_CAP = 4096;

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

bool ssl_write_all(SSL *ssl, const void *data, size_t len) {
    if (len == 0) return true;
    if (len > (size_t)INT32_MAX) return false;
    sigpipe_guard guard;
    ERR_clear_error();
    int n = SSL_write(ssl, data, (int)len);
    return n == (int)len;
}

void release(vl_ws *ws) {
    if (ws->ssl) {
        if (SSL_is_init_finished(ws->ssl)) {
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

// Milliseconds left until `deadline_ms`, at least 0.
int ms_left(int64_t deadline_ms) {
    int64_t left = deadline_ms - (int64_t)vl_now_ms();
    if (left < 0) return 0;
    return left > INT32_MAX ? INT32_MAX : (int)left;
}

// Both socket time-outs at once; 0 means none.
void set_socket_timeouts(int sock, int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Connects `sock` (non-blocking while connecting) before `deadline_ms`.
bool connect_before(int sock, const sockaddr *addr, socklen_t addr_len, int64_t deadline_ms) {
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    if (connect(sock, addr, addr_len) != 0) {
        if (errno != EINPROGRESS) return false;
        pollfd p{sock, POLLOUT, 0};
        int left;
        int r;
        do {
            left = ms_left(deadline_ms);
            r = poll(&p, 1, left);
        } while (r < 0 && errno == EINTR);
        if (r <= 0) {
            if (r == 0) vlr_log_error("TCP connect timed out");
            return false;
        }
        int err = 0;
        socklen_t err_len = sizeof err;
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 || err != 0) return false;
    }
    return fcntl(sock, F_SETFL, flags) == 0;
}

// Name resolution is not bounded here (getaddrinfo has no time-out); the
// connect itself ends at `deadline_ms`.
int connect_tcp(const char *host, int port, int64_t deadline_ms) {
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
    for (addrinfo *a = list; a; a = a->ai_next) {
        sock = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (sock < 0) continue;
        if (connect_before(sock, a->ai_addr, a->ai_addrlen, deadline_ms)) {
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
    if (sock < 0) vlr_log_error("TCP connect failed to %s:%d", host, port);
    return sock;
}

bool is_ip_literal(const char *host) {
    unsigned char addr[16];
    return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

// TLS on the connected socket, verified against `ca_file` and for `host`.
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
    ERR_clear_error();
    // A peer that never answers the handshake ends it at the socket time-out.
    set_socket_timeouts(ws->sock, ms_left(deadline_ms) > 0 ? ms_left(deadline_ms) : 1);
    if (SSL_connect(ws->ssl) != 1) {
        long verify = SSL_get_verify_result(ws->ssl);
        if (verify != X509_V_OK)
            vlr_log_debug("Certificate check: %s", X509_verify_cert_error_string(verify));
        return false;
    }
    return true;
}

// True when the first line of the head is an HTTP status line with code 101.
bool is_switching_protocols(const char *head) {
    if (strncmp(head, "HTTP/1.", 7) != 0) return false;
    const char *sp = strchr(head, ' ');
    return sp && strncmp(sp + 1, "101", 3) == 0 && (sp[4] == ' ' || sp[4] == '\r');
}

// Bytes from `prebuf`, else one TLS read; may return fewer than asked.
// Returns the count, or SSL_read's result (0 or negative) on failure.
int ws_read(vl_ws *ws, void *dst, int want) {
    if (ws->prebuf_pos < ws->prebuf_len) {
        int n = ws->prebuf_len - ws->prebuf_pos;
        if (n > want) n = want;
        memcpy(dst, ws->prebuf + ws->prebuf_pos, (size_t)n);
        ws->prebuf_pos += n;
        return n;
    }
    ERR_clear_error();
    errno = 0;
    return SSL_read(ws->ssl, dst, want);
}

enum read_outcome { READ_OK, READ_IDLE, READ_CLOSED, READ_ERROR };

// What a failed read means: nothing arrived in time, the peer ended the
// stream, or a real error.
read_outcome classify_failure(vl_ws *ws, int r) {
    int err = SSL_get_error(ws->ssl, r);
    if (err == SSL_ERROR_WANT_READ) return READ_IDLE;
    if (err == SSL_ERROR_ZERO_RETURN) return READ_CLOSED;
    if (err == SSL_ERROR_SYSCALL && (errno == 0 || errno == EAGAIN || errno == EWOULDBLOCK))
        return errno == 0 ? READ_CLOSED : READ_IDLE;
    return READ_ERROR;
}

// Exactly `len` bytes; any shortfall is an error.
bool read_exact(vl_ws *ws, void *dst, size_t len) {
    auto *p = static_cast<unsigned char *>(dst);
    while (len > 0) {
        int chunk = len > 16384 ? 16384 : (int)len;
        int r = ws_read(ws, p, chunk);
        if (r <= 0) return false;
        p += r;
        len -= (size_t)r;
    }
    return true;
}

bool discard_exact(vl_ws *ws, uint64_t len) {
    unsigned char sink[4096];
    while (len > 0) {
        size_t chunk = len > sizeof sink ? sizeof sink : (size_t)len;
        if (!read_exact(ws, sink, chunk)) return false;
        len -= chunk;
    }
    return true;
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

    std::unique_ptr<unsigned char[]> masked;
    if (len > 0) {
        masked.reset(new (std::nothrow) unsigned char[len]);
        if (!masked) return VL_ERR;
        const auto *src = static_cast<const unsigned char *>(data);
        for (size_t i = 0; i < len; i++)
            masked[i] = src[i] ^ mask[i % 4];
    }
    if (!ssl_write_all(ws->ssl, header, hlen)) return VL_ERR;
    if (!ssl_write_all(ws->ssl, masked.get(), len)) return VL_ERR;
    return VL_OK;
}

void send_control(vl_ws *ws, unsigned char first_byte) {
    // Empty control frame with an all-zero mask key.
    const unsigned char frame[6] = {first_byte, 0x80, 0, 0, 0, 0};
    ssl_write_all(ws->ssl, frame, sizeof frame);
}

} // namespace

vl_ws *vl_ws_connect_ca(const char *host, int port, const char *path, const char *origin,
                        const char *user_agent, const char *ca_file) {
    return vl_ws_connect_within(host, port, path, origin, user_agent, ca_file, CONNECT_TIMEOUT_MS);
}

vl_ws *vl_ws_connect_within(const char *host, int port, const char *path, const char *origin,
                            const char *user_agent, const char *ca_file, int timeout_ms) {
    if (!host || !path || !ca_file) return nullptr;
    if (timeout_ms <= 0) timeout_ms = CONNECT_TIMEOUT_MS;
    const int64_t deadline_ms = (int64_t)vl_now_ms() + timeout_ms;
    if (!origin) origin = vl_endpoints_get()->web_origin;
    if (!user_agent) user_agent = VL_USER_AGENT;

    auto *ws = new (std::nothrow) vl_ws{};
    if (!ws) return nullptr;
    ws->sock = connect_tcp(host, port, deadline_ms);
    if (ws->sock < 0) {
        release(ws);
        return nullptr;
    }
    if (!start_tls(ws, host, ca_file, deadline_ms)) {
        vlr_log_error("TLS handshake failed with %s", host);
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
    if (n < 0 || (size_t)n >= sizeof request || !ssl_write_all(ws->ssl, request, (size_t)n)) {
        vlr_log_error("Failed to send upgrade request");
        release(ws);
        return nullptr;
    }

    char response[RESPONSE_CAP];
    size_t got = 0;
    const char *head_end = nullptr;
    while (got < RESPONSE_CAP - 1) {
        int left = ms_left(deadline_ms);
        if (left == 0) {
            vlr_log_error("WebSocket upgrade timed out");
            break;
        }
        set_socket_timeouts(ws->sock, left);
        ERR_clear_error();
        int r = SSL_read(ws->ssl, response + got, (int)(RESPONSE_CAP - 1 - got));
        if (r <= 0) break;
        got += (size_t)r;
        response[got] = '\0';
        head_end = static_cast<const char *>(memmem(response, got, "\r\n\r\n", 4));
        if (head_end) break;
    }
    response[got] = '\0';
    if (!head_end || !is_switching_protocols(response)) {
        vlr_log_error("WebSocket upgrade failed: %.200s", response);
        release(ws);
        return nullptr;
    }

    size_t body_at = (size_t)(head_end - response) + 4;
    size_t extra = got - body_at;
    if (extra > 0 && extra < sizeof ws->prebuf) {
        memcpy(ws->prebuf, response + body_at, extra);
        ws->prebuf_len = (int)extra;
        ws->prebuf_pos = 0;
    }

    ws->connected = 1;
    set_socket_timeouts(ws->sock, 0);
    vl_ws_set_timeout(ws, RECV_TIMEOUT_MS);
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
    if (!ws || ws->sock < 0) return;
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(ws->sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

ssize_t vl_ws_recv_ex(vl_ws *ws, char *buf, size_t cap, int *out_opcode) {
    if (!ws || !ws->connected || !ws->ssl || !buf || cap == 0) return -1;
    // Pings read in this call; one pong answers them all (RFC 6455 allows
    // answering only the latest), so a flood costs a read per ping, not a write.
    int pings = 0;
    auto answer_pings = [&] {
        if (pings) send_control(ws, 0x8A);
    };
    for (;;) {
        unsigned char hdr[2];
        int r = ws_read(ws, hdr, 2);
        if (r <= 0) {
            switch (classify_failure(ws, r)) {
            case READ_IDLE:
                answer_pings();
                return 0;
            case READ_CLOSED:
                vlr_log_warn("WebSocket connection closed by peer");
                ws->connected = 0;
                return 0;
            default:
                return -1;
            }
        }
        // The second header byte may sit in the next TLS record.
        if (r == 1 && !read_exact(ws, hdr + 1, 1)) return -1;

        int opcode = hdr[0] & 0x0F;
        uint64_t len = hdr[1] & 0x7F;
        if (len == 126) {
            unsigned char ext[2];
            if (!read_exact(ws, ext, 2)) return -1;
            len = vl_load_be16(ext);
        } else if (len == 127) {
            unsigned char ext[8];
            if (!read_exact(ws, ext, 8)) return -1;
            // Beyond 4 GiB the length cannot be honoured, and reading only its
            // low half would take payload bytes for the next header.
            if (ext[0] | ext[1] | ext[2] | ext[3]) {
                vlr_log_error("WebSocket frame length out of range");
                return -1;
            }
            len = vl_load_be32(ext + 4);
        }
        size_t keep = len < cap ? (size_t)len : cap - 1;
        if (!read_exact(ws, buf, keep) || !discard_exact(ws, len - keep)) return -1;
        len = keep;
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
            // A peer that sends nothing but pings must not keep the caller
            // here: the rest are read by the following calls.
            if (++pings < VL_WS_PINGS_PER_RECV) continue;
            answer_pings();
            return 0;
        }
        answer_pings();
        return (ssize_t)len;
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
