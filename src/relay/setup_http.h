// Setup web page: a minimal HTTP/1.1 responder on a libuv loop that shows the
// QR login code and the login state, so the code can be scanned from any
// browser on the local network.
//
// One page per process; its state is module-level. The loop it listens on is
// run by a thread of its own for as long as the relay runs: start and stop run
// on that loop's thread (start before the thread takes the loop over), the
// setters and setup_http_auth_done on any thread. The shared texts (QR URL,
// status, user name) are guarded by the module's lock.
//
// Endpoints: "/" and "/index.html" (the login page; the status page of
// status_page.h once the relay serves Macs), "/qr.svg" (the QR code),
// "/auth/status" (JSON), "/auth/done" (the page's confirmation), "/status"
// (the relay's status as JSON); anything else is 404. One request per
// connection; the target is matched exactly. A request without a Host
// header naming the page gets 421 Misdirected Request and no content.
#pragma once

#include "core/util.h" // vl_result codes named below

#include <uv.h>

#include <cstddef>
#include <cstdint>

// Listens on `bind_address` (NULL or empty: "0.0.0.0") and `port` on `loop`.
// Peers are admitted by the Mac port's rule (vlr_peer_admitted, net_util.h, with
// `allow_public_clients`); at most 16 connections are open at once and each
// is closed 10 seconds after accept at the latest.
// Requests are answered only when their Host names the page (see
// setup_http_host_allowed); `hosts` are the extra names it answers to
// (copied, at most VLRELAY_SETUP_HOSTS_MAX).
// VL_OK or VL_ERR; on failure nothing stays open on the loop once it has run.
[[nodiscard]] vl_result setup_http_start(uv_loop_t *loop, const char *bind_address, int port,
                                         int allow_public_clients = 0,
                                         const char (*hosts)[64] = nullptr, int host_count = 0);
// True when a Host header value of `len` bytes names this machine: an IPv4
// literal, a bracketed IPv6 literal, "localhost", the host name or its
// ".local" form, or one of `extra`; a port after the name is ignored and
// names compare without letter case. NULL (no Host header) is false.
bool setup_http_host_allowed(const char *host, size_t len, const char (*extra)[64],
                             int extra_count);
// Runs on the page loop's thread. Closes the listener and every open
// connection, so that the loop runs out of handles and its thread can be
// joined.
void setup_http_stop(void);
// Called from the relay's main thread; the page reads them under its lock.
// A NULL URL stores "", a NULL status "waiting", a NULL user name "".
void setup_http_set_qr_url(const char *url);
void setup_http_set_status(const char *status, const char *username);
// Called from the relay's main thread when a login starts: the code shown is
// valid until `deadline_ms` (vl_now_ms clock), and the page says how long it
// has left. 0: not known.
void setup_http_set_code_deadline(uint64_t deadline_ms);
// How many "/auth/status" answers were given, for a caller that waits until
// an open page has seen a new status.
unsigned setup_http_status_polls(void);
// 1 once a browser has requested "/auth/done".
int setup_http_auth_done(void);
