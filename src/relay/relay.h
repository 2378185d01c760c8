// The relay instance and its public interface (`vlrelay_*`).
//
// One relay per process. It owns the main libuv loop, the signal watchers and
// the stop wake-up, holds the account token and user name, runs the QR login
// when no token is saved, then serves Macs through the TCP server until a
// signal or vlrelay_stop ends the run. Everything except vlrelay_stop runs on
// the thread that called vlrelay_start.
//
// `stop_lock` pairs the `running` flag with the stop wake-up: vlrelay_stop
// sends the wake-up only while the handle is open, even when another thread
// calls it just as the run ends.
#pragma once

#include "core/util.h" // vl_result codes named below

#include <uv.h>

#include "core/config.h"

enum vlrelay_state {
    VLRELAY_STATE_STOPPED = 0,
    VLRELAY_STATE_STARTING = 1,
    VLRELAY_STATE_RUNNING = 2
};

struct vlrelay_callbacks {
    // Kept for a host program; the relay never calls it (it logs through log.h).
    void (*on_log)(void *user_data, int level, const char *message);
    void (*on_state_change)(void *user_data, int state);
    // Kept for a host program; the relay never calls it.
    void (*on_client_count)(void *user_data, int count);
    void (*on_auth_required)(void *user_data);
    void (*on_auth_qr_url)(void *user_data, const char *url);
    void (*on_auth_complete)(void *user_data, const char *username);
    void *user_data;
};

struct vlr_setup_page; // the setup page's loop and thread during and after a login

struct relay {
    vlrelay_config config;
    vlrelay_callbacks callbacks;

    uv_loop_t *loop;
    int loop_initialized;
    uv_async_t stop_async;
    uv_signal_t sigint_watcher;
    uv_signal_t sigterm_watcher;

    char token[512]; // secret: never logged
    char username[64];
    int has_token;

    int state;
    int running;
    int client_count;

    uv_mutex_t stop_lock;
    vlr_setup_page *setup_page; // still serving after a login, until vlrelay_destroy
};

relay *vlrelay_create(const vlrelay_config *cfg, const vlrelay_callbacks *callbacks);
void vlrelay_destroy(relay *r);
// Blocks for the life of the relay: VL_OK after a normal stop, VL_ERR NULL
// relay or TCP server failure, VL_ERR_NOMEM main loop cannot be allocated,
// VL_ERR_AUTH login failed.
[[nodiscard]] vl_result vlrelay_start(relay *r);
void vlrelay_stop(relay *r); // safe from any thread
// Kept for a host program; always VL_ERR: the login runs inside vlrelay_start.
vl_result vlrelay_start_auth(relay *r);
// Drops the saved token of the running relay (file and memory) and stops
// it; the service is not called, since a host program may call this from any
// state of the run.
void vlrelay_logout(relay *r);
// What vlrelay_logout_saved did with the token file at a path.
enum vlrelay_logout_result {
    VLRELAY_LOGOUT_NO_TOKEN = 0,   // no file, or one without a usable token (then deleted)
    VLRELAY_LOGOUT_DONE = 1,       // the service ended the session; the file is gone
    VLRELAY_LOGOUT_UNTOLD = 2,     // the service could not be told; the file is gone anyway
    VLRELAY_LOGOUT_NOT_DELETED = 3 // the file could not be removed
};
// The console's --logout: asks the service to end the session of the token
// saved at `token_path` (bounded by the REST client's time limits), then
// deletes the file whatever the answer, so a relay on a machine without a
// network still forgets the account. Each step is logged for the person at
// the terminal; the token itself never is. Blocks the calling thread.
vlrelay_logout_result vlrelay_logout_saved(const char *token_path);
int vlrelay_is_running(relay *r); // safe from any thread
int vlrelay_get_state(relay *r);  // safe from any thread
const char *vlrelay_get_username(relay *r);
int vlrelay_get_client_count(relay *r);
int vlrelay_has_token(relay *r);
