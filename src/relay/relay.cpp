// Relay instance: login phase, main loop, signals and shutdown. See relay.h.
//
// vlrelay_start runs the whole life of the relay on the calling thread:
//   1. without a saved token, the QR login (blocking, up to 180 s) while the
//      setup page serves on a loop of its own run by a thread of its own;
//   2. the main loop with the signal watchers, the stop wake-up, the TCP
//      server and the status snapshot, until SIGINT, SIGTERM or vlrelay_stop;
//      the setup page (started now when no login ran) shows the relay's
//      status on the same port;
//   3. a drain of the main loop until every handle has closed, so that Mac
//      sessions finish their deferred teardown before vlrelay_start returns.
//
// The setup page's loop belongs to its thread while that thread runs it, so
// the page is ended from the inside: the main thread wakes the loop through
// an async handle, the wake-up closes the page's handles on the page thread,
// the loop runs out, and only after joining the thread does the main thread
// release the loop. The page then serves until the relay is destroyed: a
// service on an always-on machine is looked after through it.
#include "relay/relay.h"

#include "core/clock.h"
#include "core/log.h"
#include "core/util.h"
#include "discord/gateway.h"
#include "discord/qr_auth.h"
#include "discord/rest.h"
#include "mac/tcp_server.h"
#include "net/net_util.h"
#include "relay/relay_status.h"
#include "relay/setup_http.h"
#include "relay/status_page.h"
#include "relay/token.h"
#include "voice/voice.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

struct vlr_setup_page {
    uv_loop_t loop;
    uv_async_t wake; // keeps the loop alive; its callback ends the page
    uv_thread_t thread;
    int serving;        // setup_http_start succeeded on this loop
    int thread_running; // `thread` runs the loop and must be joined
};

namespace {

constexpr int kQrLoginTimeoutS = 180;
// Longer than the page's two-second poll, so that an open page learns of a
// failed login before the relay ends.
constexpr unsigned kFailedPageLingerMs = 2500;

struct qr_url_context {
    void (*on_auth_qr_url)(void *user_data, const char *url);
    void *user_data;
};

// The state is read by the host's threads (vlrelay_get_state), so it changes
// under stop_lock; the host hears of it outside the lock.
void set_state(relay *r, int state) {
    uv_mutex_lock(&r->stop_lock);
    r->state = state;
    uv_mutex_unlock(&r->stop_lock);
    if (r->callbacks.on_state_change) r->callbacks.on_state_change(r->callbacks.user_data, state);
}

// --- Setup page -----------------------------------------------------------

void run_uv_loop(void *arg) {
    uv_run(static_cast<uv_loop_t *>(arg), UV_RUN_DEFAULT);
}

// Runs on the thread that runs the page loop.
void on_setup_wake(uv_async_t *handle) {
    auto *page = static_cast<vlr_setup_page *>(handle->data);
    if (page->serving) setup_http_stop();
    page->serving = 0;
    uv_close(reinterpret_cast<uv_handle_t *>(handle), nullptr);
}

// Creates the page's loop and starts the page on it; NULL when the loop
// itself cannot be made (the login then goes on without a page). `for_login`
// says in the start-up line whether the page came up for a QR login or, with
// a saved token, only to show the relay's status.
vlr_setup_page *setup_page_start(relay *r, int for_login) {
    auto *page = static_cast<vlr_setup_page *>(calloc(1, sizeof(vlr_setup_page)));
    if (!page) return nullptr;
    if (uv_loop_init(&page->loop) != 0) {
        free(page);
        return nullptr;
    }
    if (uv_async_init(&page->loop, &page->wake, on_setup_wake) != 0) {
        uv_loop_close(&page->loop);
        free(page);
        return nullptr;
    }
    page->wake.data = page;

    if (setup_http_start(&page->loop, r->config.bind_host, r->config.setup_port,
                         r->config.allow_public_clients, r->config.setup_hosts,
                         r->config.setup_host_count) != VL_OK)
        return page;
    page->serving = 1;
    if (uv_thread_create(&page->thread, run_uv_loop, &page->loop) != 0) {
        vlr_log_warn("Setup page thread could not be started");
        return page;
    }
    page->thread_running = 1;
    if (for_login)
        vlr_log_info("Setup page running during auth on port %d", r->config.setup_port);
    else
        vlr_log_info("Setup page running on port %d", r->config.setup_port);
    return page;
}

void setup_page_shutdown(vlr_setup_page *page) {
    if (!page) return;
    if (page->thread_running) {
        uv_async_send(&page->wake);
        uv_thread_join(&page->thread);
    } else {
        // Nobody runs the loop: this thread may close its handles itself.
        on_setup_wake(&page->wake);
        uv_run(&page->loop, UV_RUN_DEFAULT);
    }
    if (uv_loop_close(&page->loop) != 0) {
        // A handle is still open, so the loop memory is still referenced;
        // keeping it is the only safe choice.
        vlr_log_warn("Setup page loop still has open handles");
        return;
    }
    free(page);
}

void qr_url_wrapper(void *user_data, const char *url) {
    auto *ctx = static_cast<qr_url_context *>(user_data);
    setup_http_set_qr_url(url);
    if (ctx->on_auth_qr_url) ctx->on_auth_qr_url(ctx->user_data, url);
}

// The QR login with the setup page beside it. On success the token and the
// user name are in the relay and saved.
void run_login(relay *r) {
    if (r->callbacks.on_auth_required) r->callbacks.on_auth_required(r->callbacks.user_data);
    vlr_log_debug("Starting QR authentication...");

    // A page left from an earlier login in this process still holds its port.
    setup_page_shutdown(r->setup_page);
    r->setup_page = nullptr;
    vlr_setup_page *page = setup_page_start(r, 1);

    setup_http_set_code_deadline(vl_now_ms() + (uint64_t)kQrLoginTimeoutS * 1000);
    qr_url_context ctx{r->callbacks.on_auth_qr_url, r->callbacks.user_data};
    vl_qr_auth_callbacks qr_callbacks{};
    qr_callbacks.on_qr_url = qr_url_wrapper;
    qr_callbacks.user_data = &ctx;

    char token[512] = "";
    char username[64] = "";
    vl_result rc = vl_qr_auth_run(&qr_callbacks, kQrLoginTimeoutS, token, sizeof token, username,
                                  sizeof username);
    // A token that cannot be saved would be lost at the next start, and the
    // account would be logged in on a relay that cannot keep the login: the
    // login is a failure the user is told of, on the console and the page.
    const char *failure = "Authentication failed or timed out: run vlrelay again for a new code";
    if (rc == VL_OK && token[0] != '\0') {
        if (vlr_token_save(r->config.token_path, token, username) == VL_OK) {
            safe_strcpy(r->token, token);
            safe_strcpy(r->username, username);
            r->has_token = 1;
            failure = nullptr;
        } else {
            failure = "Login failed: the token could not be saved";
        }
    }
    vl_wipe(token, sizeof token);
    if (!failure) {
        setup_http_set_status("success", r->username);
        if (r->callbacks.on_auth_complete)
            r->callbacks.on_auth_complete(r->callbacks.user_data, r->username);
    } else {
        vlr_log_error("%s", failure);
        setup_http_set_status("failed", "");
        unsigned polls = setup_http_status_polls();
        // A page that is open (it has polled) stays until it has seen the
        // failure; nobody waits when no browser looks.
        if (page && page->thread_running && polls > 0)
            for (unsigned waited = 0;
                 waited < kFailedPageLingerMs && setup_http_status_polls() == polls; waited += 50)
                uv_sleep(50);
    }

    if (page && page->thread_running && r->has_token) {
        r->setup_page = page; // shows "success", then the status, while the relay runs
        return;
    }
    setup_page_shutdown(page);
}

// With a saved token no login ran, so the page starts here, on its own loop
// as during a login. A page that cannot serve (its port taken) is not worth
// stopping the relay for.
void keep_setup_page(relay *r) {
    if (r->setup_page) return;
    setup_http_set_status("success", r->username);
    vlr_setup_page *page = setup_page_start(r, 0);
    if (page && page->thread_running) {
        r->setup_page = page;
        return;
    }
    vlr_log_warn("Running without the setup and status page");
    setup_page_shutdown(page);
}

// --- Main loop ------------------------------------------------------------

#define VLR_STR2(x) #x
#define VLR_STR(x) VLR_STR2(x)
#define VLR_CRASH_TEXT(sig) "*** CRASH: " #sig " (signal " VLR_STR(sig) ") ***"

// The crash texts are built by the compiler: a crash handler may only make
// async-signal-safe calls, so there is no formatting (and no logger lock or
// stdio buffer) on this path.
struct crash_text {
    int sig;
    const char *banner; // standard error, before anything else
    const char *line;   // the log line
};
const crash_text kCrashTexts[] = {
    {SIGSEGV, "\n" VLR_CRASH_TEXT(SIGSEGV) "\n", VLR_CRASH_TEXT(SIGSEGV)},
    {SIGFPE, "\n" VLR_CRASH_TEXT(SIGFPE) "\n", VLR_CRASH_TEXT(SIGFPE)},
    {SIGABRT, "\n" VLR_CRASH_TEXT(SIGABRT) "\n", VLR_CRASH_TEXT(SIGABRT)},
    {SIGBUS, "\n" VLR_CRASH_TEXT(SIGBUS) "\n", VLR_CRASH_TEXT(SIGBUS)},
};
const char kCrashEnd[] = "*** END CRASH DUMP ***";

void write_stderr(const char *text) {
    ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
    (void)ignored;
}

void on_crash_signal(int sig) {
    const crash_text *text = nullptr;
    for (const crash_text &t : kCrashTexts)
        if (t.sig == sig) text = &t;
    // One write before anything else, so the banner is out even when the
    // logger itself is what crashed.
    if (text) {
        write_stderr(text->banner);
        vlr_log_crash_line(text->line, strlen(text->line));
    } else {
        write_stderr("\n*** CRASH: UNKNOWN ***\n");
    }
    vlr_log_crash_line(kCrashEnd, sizeof kCrashEnd - 1);
    signal(sig, SIG_DFL);
    raise(sig);
}

void on_stop_async(uv_async_t *handle) {
    auto *r = static_cast<relay *>(handle->data);
    vlr_log_info("Shutdown: stopping TCP server...");
    relay_status_stop();
    tcp_server_stop(r);
    uv_stop(r->loop);
}

void on_signal(uv_signal_t *handle, int signum) {
    auto *r = static_cast<relay *>(handle->data);
    vlr_log_info("Received signal %d, shutting down...", signum);
    uv_async_send(&r->stop_async);
}

void close_if_open(uv_handle_t *handle, void *) {
    if (!uv_is_closing(handle)) uv_close(handle, nullptr);
}

void release_loop(relay *r) {
    if (!r->loop) return;
    if (r->loop_initialized) uv_loop_close(r->loop);
    free(r->loop);
    r->loop = nullptr;
    r->loop_initialized = 0;
}

// The TCP server could not start: no Mac is connected yet, so every handle on
// the loop (ours and the listener) can simply be closed.
vl_result fail_start(relay *r) {
    uv_walk(r->loop, close_if_open, nullptr);
    uv_run(r->loop, UV_RUN_DEFAULT);
    release_loop(r);
    set_state(r, VLRELAY_STATE_STOPPED);
    return VL_ERR;
}

} // namespace

relay *vlrelay_create(const vlrelay_config *cfg, const vlrelay_callbacks *callbacks) {
    auto *r = static_cast<relay *>(calloc(1, sizeof(relay)));
    if (!r) return nullptr;
    if (uv_mutex_init(&r->stop_lock) != 0) {
        free(r);
        return nullptr;
    }
    if (cfg)
        r->config = *cfg;
    else
        vlrelay_config_defaults(&r->config);
    if (callbacks) r->callbacks = *callbacks;
    r->state = VLRELAY_STATE_STOPPED;
    if (vlr_token_load(r->config.token_path, r->token, sizeof r->token, r->username,
                       sizeof r->username) == VL_OK) {
        r->has_token = 1;
        vlr_log_info("Found saved token for %s", r->username);
    }
    return r;
}

void vlrelay_destroy(relay *r) {
    if (!r) return;
    setup_page_shutdown(r->setup_page);
    r->setup_page = nullptr;
    release_loop(r);
    uv_mutex_destroy(&r->stop_lock);
    vl_wipe(r->token, sizeof r->token);
    free(r);
}

vl_result vlrelay_start(relay *r) {
    if (!r) return VL_ERR;
    set_state(r, VLRELAY_STATE_STARTING);
    // Ignored before the login already: the setup page and the login's
    // WebSocket write to peers that may hang up at any moment.
    signal(SIGPIPE, SIG_IGN);

    // Known before the login, so that the login page can say it at once.
    char host[64];
    vlr_mac_address(r->config.bind_host, host, sizeof host);
    char mac_address[96];
    snprintf(mac_address, sizeof mac_address, "%s:%d", host, r->config.port);
    status_page_set_mac_address(mac_address);

    if (!r->has_token) {
        run_login(r);
        if (!r->has_token) {
            set_state(r, VLRELAY_STATE_STOPPED);
            return VL_ERR_AUTH;
        }
    }

    release_loop(r); // left from an earlier run in this process
    r->loop = static_cast<uv_loop_t *>(malloc(sizeof(uv_loop_t)));
    if (!r->loop || uv_loop_init(r->loop) != 0) {
        free(r->loop);
        r->loop = nullptr;
        set_state(r, VLRELAY_STATE_STOPPED);
        return VL_ERR_NOMEM;
    }
    r->loop_initialized = 1;

    uv_async_init(r->loop, &r->stop_async, on_stop_async);
    r->stop_async.data = r;

    signal(SIGSEGV, on_crash_signal);
    signal(SIGABRT, on_crash_signal);
    signal(SIGBUS, on_crash_signal);
    signal(SIGFPE, on_crash_signal);

    uv_signal_init(r->loop, &r->sigint_watcher);
    r->sigint_watcher.data = r;
    uv_signal_start(&r->sigint_watcher, on_signal, SIGINT);
    uv_signal_init(r->loop, &r->sigterm_watcher);
    r->sigterm_watcher.data = r;
    uv_signal_start(&r->sigterm_watcher, on_signal, SIGTERM);

    if (tcp_server_init(r, r->loop) != 0) {
        vlr_log_error("Failed to init TCP server");
        return fail_start(r);
    }
    // The Macs' audio links come in on the address their KLP connections use.
    vl_voice_set_audio_bind(r->config.bind_host);
    if (tcp_server_start(r) != VL_OK) {
        vlr_log_error("Failed to start TCP server");
        return fail_start(r);
    }

    if (relay_status_start(r) != VL_OK) vlr_log_warn("Status page will not refresh");
    keep_setup_page(r);

    uv_mutex_lock(&r->stop_lock);
    r->running = 1;
    uv_mutex_unlock(&r->stop_lock);
    set_state(r, VLRELAY_STATE_RUNNING);
    char mac_addr[64];
    vlr_mac_address(r->config.bind_host, mac_addr, sizeof mac_addr);
    vlr_log_info("Relay running on %s:%d (max %d clients)", mac_addr, r->config.port,
                 r->config.max_clients);

    uv_run(r->loop, UV_RUN_DEFAULT);

    uv_mutex_lock(&r->stop_lock);
    r->running = 0;
    uv_mutex_unlock(&r->stop_lock);
    set_state(r, VLRELAY_STATE_STOPPED);
    uv_signal_stop(&r->sigint_watcher);
    uv_signal_stop(&r->sigterm_watcher);
    uv_close(reinterpret_cast<uv_handle_t *>(&r->sigint_watcher), nullptr);
    uv_close(reinterpret_cast<uv_handle_t *>(&r->sigterm_watcher), nullptr);
    uv_close(reinterpret_cast<uv_handle_t *>(&r->stop_async), nullptr);
    // The gateway connections share one libwebsockets context bound to this
    // loop; its teardown finishes within the drain below.
    discord_gw_global_release();
    // Mac connections finish closing here, and their sessions are destroyed
    // by the deferred timers that this drain runs.
    uv_run(r->loop, UV_RUN_DEFAULT);
    return VL_OK;
}

void vlrelay_stop(relay *r) {
    if (!r) return;
    uv_mutex_lock(&r->stop_lock);
    if (r->running && r->loop)
        uv_async_send(&r->stop_async);
    else
        r->state = VLRELAY_STATE_STOPPED;
    uv_mutex_unlock(&r->stop_lock);
}

vl_result vlrelay_start_auth(relay *r) {
    (void)r;
    return VL_ERR;
}

void vlrelay_logout(relay *r) {
    if (!r) return;
    vlr_token_delete(r->config.token_path);
    r->has_token = 0;
    vl_wipe(r->token, sizeof r->token);
    r->username[0] = '\0';
    vlrelay_stop(r);
}

namespace {

// Deletes the token file; an error names the file and the reason.
bool delete_token_file(const char *token_path) {
    if (vlr_token_delete(token_path) == VL_OK) return true;
    vlr_log_error("Could not delete %s: %s", token_path, strerror(errno));
    return false;
}

} // namespace

vlrelay_logout_result vlrelay_logout_saved(const char *token_path) {
    struct stat st {};
    if (!token_path || stat(token_path, &st) != 0) {
        vlr_log_info("No saved token at %s: nothing to log out", token_path ? token_path : "");
        return VLRELAY_LOGOUT_NO_TOKEN;
    }
    char token[512];
    char username[64];
    vl_result loaded = vlr_token_load(token_path, token, sizeof token, username, sizeof username);
    if (loaded != VL_OK) {
        vl_wipe(token, sizeof token);
        vlr_log_info("%s holds no usable token (%s): nothing to log out; deleting it", token_path,
                     vl_result_text(loaded));
        return delete_token_file(token_path) ? VLRELAY_LOGOUT_NO_TOKEN : VLRELAY_LOGOUT_NOT_DELETED;
    }

    vlr_log_info("Logging out %s at the service...", username[0] ? username : "the account");
    discord_rest rest;
    discord_rest_init(&rest, token);
    vl_wipe(token, sizeof token);
    long status = discord_rest_logout(&rest);
    discord_rest_cleanup(&rest);

    // 401: the service no longer knows the token, so its session is over.
    bool ended = (status >= 200 && status <= 299) || status == 401;
    if (ended)
        vlr_log_info("The service ended the session");
    else if (status > 0)
        vlr_log_warn("The service could not be told (HTTP %ld): the token stays valid there "
                     "until it expires; end the session in Discord under Settings > Devices",
                     status);
    else
        vlr_log_warn("The service could not be told (no answer): the token stays valid there "
                     "until it expires; end the session in Discord under Settings > Devices");
    if (!delete_token_file(token_path)) return VLRELAY_LOGOUT_NOT_DELETED;
    return ended ? VLRELAY_LOGOUT_DONE : VLRELAY_LOGOUT_UNTOLD;
}

int vlrelay_is_running(relay *r) {
    return vlrelay_get_state(r) == VLRELAY_STATE_RUNNING ? 1 : 0;
}

int vlrelay_get_state(relay *r) {
    if (!r) return 0;
    uv_mutex_lock(&r->stop_lock);
    int state = r->state;
    uv_mutex_unlock(&r->stop_lock);
    return state;
}

const char *vlrelay_get_username(relay *r) {
    if (!r || r->username[0] == '\0') return nullptr;
    return r->username;
}

int vlrelay_get_client_count(relay *r) {
    return r ? r->client_count : 0;
}

int vlrelay_has_token(relay *r) {
    return r ? r->has_token : 0;
}
