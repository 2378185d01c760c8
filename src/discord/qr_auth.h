// QR login: the remote-auth ("log in with QR code") protocol in one blocking
// call.
//
// vl_qr_auth_run makes an RSA-2048 key pair for this run only, connects to the
// remote-auth gateway (ws_simple), proves it holds the private key, reports
// the QR URL, waits for the user's approval on the phone, exchanges the login
// ticket for the encrypted account token over HTTPS and decrypts it. All
// callbacks run on the calling thread. The token is a secret: it is handed to
// `on_success` and the caller's buffer and never logged.
#pragma once

#include "core/util.h" // vl_result codes named below

#include <cstddef>

struct vl_endpoints;

struct vl_qr_auth_callbacks {
    void (*on_qr_url)(void *user_data, const char *url);
    void (*on_success)(void *user_data, const char *token, const char *username);
    void (*on_error)(void *user_data, const char *message);
    void *user_data;
};

// Blocks for at most `timeout_s` seconds (below 1 means 120) plus one receive
// time-out. Returns VL_OK with the token (and the user name when `username_out`
// is given) copied and cut to the capacities, or VL_ERR. `callbacks` may be NULL.
// `on_error` gets "Cancelled" after the user cancelled, otherwise
// "Authentication failed"; key generation or connection failures call no
// callback.
[[nodiscard]] vl_result vl_qr_auth_run(const vl_qr_auth_callbacks *callbacks, int timeout_s,
                                       char *token_out, size_t token_cap, char *username_out,
                                       size_t username_cap);

// The same against the given endpoints instead of the process-wide ones
// (remote-auth host and port, web origin, REST base, CA file).
[[nodiscard]] vl_result vl_qr_auth_run_with(const vl_endpoints *endpoints,
                                            const vl_qr_auth_callbacks *callbacks, int timeout_s,
                                            char *token_out, size_t token_cap, char *username_out,
                                            size_t username_cap);
