// Minimal blocking WebSocket client over TLS, for callers that poll a
// WebSocket from a thread of their own (the QR login, the voice thread).
//
// One `vl_ws` per connection. Connect resolves, connects, verifies the server
// certificate against the endpoints' CA file and for the host name, and
// performs the HTTP/1.1 upgrade, whose Sec-WebSocket-Accept must match the
// key sent. Each receive returns at most one frame and waits at most the
// receive time-out (500 ms after connect), so a caller can interleave its own
// work; a time-out returns 0, not an error.
//
// The socket is non-blocking once connected and every wait is a poll with a
// bound: a frame whose pieces arrive over several receives is assembled
// across them (on the Internet a large frame comes in many TCP segments, some
// of them late), and only a frame still incomplete after its deadline is an
// error. A send that cannot finish within the write time-out ends the
// connection rather than holding the caller. An optional stop flag, checked
// at least every 50 ms, cuts short every wait: connect, receive and send.
//
// Fragmented messages come back one frame at a time; there is no send queue.
// A connection is used by one thread at a time; nothing here takes a lock.
#pragma once

#include "core/util.h" // vl_result codes named below

#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <vector>

enum {
    VL_WS_OP_CONTINUATION = 0x0,
    VL_WS_OP_TEXT = 0x1,
    VL_WS_OP_BINARY = 0x2,
    VL_WS_OP_CLOSE = 0x8,
    VL_WS_OP_PING = 0x9,
    VL_WS_OP_PONG = 0xA,
};

// Bounds of a connection unless the caller sets others.
#define VL_WS_RECV_TIMEOUT_MS 500    // one receive waits this long for a frame
#define VL_WS_FRAME_DEADLINE_MS 5000 // a frame's last byte within this of its first
#define VL_WS_WRITE_TIMEOUT_MS 2000  // one send finishes within this
#define VL_WS_FRAME_KEEP_MAX 65536   // payload bytes kept of one frame; the rest is dropped

struct vl_ws {
    SSL_CTX *ssl_ctx;
    SSL *ssl;
    int sock; // negative when none
    int connected;
    int close_code; // from the peer's close frame; 0 when none came

    int recv_timeout_ms;   // vl_ws_set_timeout
    int frame_deadline_ms; // VL_WS_FRAME_DEADLINE_MS unless changed
    int write_timeout_ms;  // VL_WS_WRITE_TIMEOUT_MS unless changed
    size_t frame_keep_max; // vl_ws_set_frame_max; VL_WS_FRAME_KEEP_MAX by default
    // When not NULL and non-zero, every wait gives up: a receive returns 0, a
    // send fails and ends the connection. Not owned.
    const std::atomic<int> *stop;

    // Bytes read from TLS (or behind the upgrade answer) not yet parsed.
    unsigned char in[16384];
    size_t in_len;
    size_t in_pos;

    // The frame being assembled.
    unsigned char head[14]; // header bytes seen so far
    size_t head_len;
    uint64_t frame_len;      // payload length, once the header is complete
    uint64_t frame_got;      // payload bytes consumed so far
    uint64_t frame_start_ms; // when its first byte was taken
    std::vector<char> frame; // the kept payload bytes (at most frame_keep_max)
    uint64_t last_frame_len; // whole length of the frame the last receive returned
};

// Returns a connected record or NULL. `origin` NULL means the service's web
// origin; `user_agent` NULL means the desktop-client User-Agent.
vl_ws *vl_ws_connect(const char *host, int port, const char *path, const char *origin,
                     const char *user_agent);
// The same with an explicit CA bundle instead of the endpoints' one. The
// connect sequence (TCP connect, TLS handshake, upgrade answer) must finish
// within 10 seconds.
vl_ws *vl_ws_connect_ca(const char *host, int port, const char *path, const char *origin,
                        const char *user_agent, const char *ca_file);
// The same within `timeout_ms` in all (0 or less: 10 seconds), so that a
// server that stalls at any step cannot hold the caller past its own limit,
// and given up within 50 ms once `*stop` (may be NULL) is non-zero; the
// connection keeps `stop` for its waits. Name resolution is not covered.
vl_ws *vl_ws_connect_within(const char *host, int port, const char *path, const char *origin,
                            const char *user_agent, const char *ca_file, int timeout_ms,
                            const std::atomic<int> *stop);

// One text frame; `len` 0 with a non-NULL `text` sends strlen(text) bytes.
// VL_OK, or VL_ERR when the record is not connected, no mask key or copy
// could be made, or the write failed, passed the write time-out or was
// stopped (the connection is then over: `connected` is 0 and the next
// receive returns -1).
[[nodiscard]] vl_result vl_ws_send(vl_ws *ws, const char *text, size_t len);
// One binary frame; the same results.
[[nodiscard]] vl_result vl_ws_send_binary(vl_ws *ws, const void *data, size_t len);
// How long one receive waits for the rest of a frame (0 or less: not at all).
void vl_ws_set_timeout(vl_ws *ws, int ms);
// The most payload bytes of one frame kept for the caller; beyond it a frame
// is still read to its end but the excess is dropped, and `last_frame_len`
// tells the caller it was cut.
void vl_ws_set_frame_max(vl_ws *ws, size_t bytes);

// One frame's payload into `buf` (cut to cap - 1 bytes and to the frame
// maximum; `last_frame_len` holds the whole length) followed by a NUL.
// Returns the stored length; 0 when no whole frame arrived within the
// time-out (the part that came is kept for the next call), when stopped, or
// when the peer closed (after which every call returns -1; `connected` is 0
// and `close_code` holds the code of the peer's close frame, if it sent one);
// -1 on error, a frame not complete within its deadline among them. Pings are
// answered and skipped.
ssize_t vl_ws_recv_ex(vl_ws *ws, char *buf, size_t cap, int *out_opcode);
ssize_t vl_ws_recv(vl_ws *ws, char *buf, size_t cap);

// The frame parser without the socket (receives use it; the fuzz target
// drives it alone): moves the bytes held in `in` into the frame under
// assembly. 1 when a frame is complete (its opcode in `*opcode`, its kept
// payload in `frame`, its whole length in `last_frame_len`; bytes behind it
// stay in `in`), 0 when `in` ran out first (all of it was taken), -1 when the
// stream cannot be parsed (a masked or over-long frame).
int vl_ws_take_frame(vl_ws *ws, int *opcode);

// Sends a close frame when still connected, then releases everything. NULL is
// accepted.
void vl_ws_close(vl_ws *ws);
