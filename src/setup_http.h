// Setup web page: a minimal HTTP responder on a libuv loop that shows the QR
// login code and the login state. One page per process; its loop runs on a
// thread of its own while the login lasts.
#pragma once

#include <uv.h>

// Listens on `bind_address` (NULL or empty: "0.0.0.0") and `port` on `loop`.
// 0 or -1.
int setup_http_start(uv_loop_t *loop, const char *bind_address, int port);
// Runs on the page loop's thread. Closes the listener and every open
// connection, so that the loop runs out of handles and its thread can be
// joined.
void setup_http_stop(void);
// Called from the relay's main thread; the page reads them under its lock.
void setup_http_set_qr_url(const char *url);
void setup_http_set_status(const char *status, const char *username);
int setup_http_auth_done(void);
