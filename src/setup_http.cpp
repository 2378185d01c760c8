// Setup web page, not yet part of this build: it never starts, so the login
// phase runs without it.
#include "setup_http.h"

int setup_http_start(uv_loop_t *loop, const char *bind_address, int port) {
    (void)loop;
    (void)bind_address;
    (void)port;
    return -1;
}

void setup_http_stop(void) {}

void setup_http_set_qr_url(const char *url) {
    (void)url;
}

void setup_http_set_status(const char *status, const char *username) {
    (void)status;
    (void)username;
}

int setup_http_auth_done(void) {
    return 0;
}
