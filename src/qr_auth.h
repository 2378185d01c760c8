// QR login: logs in to the account by the remote-auth protocol in one
// blocking call on the caller's thread and reports through callbacks.
#pragma once

#include <cstddef>

struct vl_qr_auth_callbacks {
    void (*on_qr_url)(void *user_data, const char *url);
    void (*on_success)(void *user_data, const char *token, const char *username);
    void (*on_error)(void *user_data, const char *message);
    void *user_data;
};

// Runs the login for at most `timeout_s` seconds (below 1 means 120). 0 with
// the token (and the user name when `username_out` is given) copied out, cut
// to the capacities; -1 on failure. `callbacks` may be NULL.
int vl_qr_auth_run(const vl_qr_auth_callbacks *callbacks, int timeout_s, char *token_out,
                   size_t token_cap, char *username_out, size_t username_cap);
