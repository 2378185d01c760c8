// Minimal blocking WebSocket client over TLS, for callers that poll a
// WebSocket from a thread of their own (the QR login, the voice thread).
//
// One `vl_ws` per connection. Connect resolves, connects, verifies the server
// certificate against the endpoints' CA file and for the host name, and
// performs the HTTP/1.1 upgrade. Each receive returns at most one frame and
// waits at most the socket receive time-out (500 ms after connect), so a
// caller can interleave its own work; a time-out returns 0, not an error.
// Fragmented messages come back one frame at a time; there is no send queue.
// A connection is used by one thread at a time; nothing here takes a lock.
#pragma once

#include "core/util.h" // vl_result codes named below

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

enum {
    VL_WS_OP_CONTINUATION = 0x0,
    VL_WS_OP_TEXT = 0x1,
    VL_WS_OP_BINARY = 0x2,
    VL_WS_OP_CLOSE = 0x8,
    VL_WS_OP_PING = 0x9,
    VL_WS_OP_PONG = 0xA,
};

struct vl_ws {
    SSL_CTX *ssl_ctx;
    SSL *ssl;
    int sock; // negative when none
    int connected;
    int close_code;             // from the peer's close frame; 0 when none came
    unsigned char prebuf[4096]; // bytes that arrived behind the upgrade response head
    int prebuf_len;
    int prebuf_pos;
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
// server that stalls at any step cannot hold the caller past its own limit.
// Name resolution is not covered.
vl_ws *vl_ws_connect_within(const char *host, int port, const char *path, const char *origin,
                            const char *user_agent, const char *ca_file, int timeout_ms);

// One text frame; `len` 0 with a non-NULL `text` sends strlen(text) bytes.
// VL_OK, or VL_ERR when the record is not connected, no mask key or copy
// could be made or the write failed (the next receive then reports the end).
[[nodiscard]] vl_result vl_ws_send(vl_ws *ws, const char *text, size_t len);
// One binary frame; the same results.
[[nodiscard]] vl_result vl_ws_send_binary(vl_ws *ws, const void *data, size_t len);
void vl_ws_set_timeout(vl_ws *ws, int ms);

// One frame's payload into `buf` (cut to cap - 1 bytes, the rest of the frame
// is read and dropped) followed by a NUL. Returns the stored length, 0 when
// nothing arrived within the time-out or the peer closed (after which every
// call returns -1; `connected` is 0 and `close_code` holds the code of the
// peer's close frame, if it sent one), -1 on error. Pings are answered (one
// pong for those read in the call) and skipped, at most VL_WS_PINGS_PER_RECV
// in one call, which then returns 0: a ping flood holds a polling caller for
// a fraction of a millisecond per call.
#define VL_WS_PINGS_PER_RECV 256
ssize_t vl_ws_recv_ex(vl_ws *ws, char *buf, size_t cap, int *out_opcode);
ssize_t vl_ws_recv(vl_ws *ws, char *buf, size_t cap);

// Sends a close frame when still connected, then releases everything. NULL is
// accepted.
void vl_ws_close(vl_ws *ws);
