// The Mac's AUTH request: choosing the token. Validating it over REST, the
// answer to the Mac and the start of the gateway connection follow in
// client_connect.cpp (client_auth_with_token).
//
// The Mac protocol has no login of its own: an AUTH with an empty token uses
// the relay's saved account token, and the saved token wins over one the Mac
// sends. The token is a secret and never reaches a log line.
#include "core/log.h"
#include "relay/relay.h"
#include "session/client_internal.h"

void handle_auth(client *c, const uint8_t *payload, size_t len) {
    char sent[KLP_MAX_TOKEN + 1];
    klp_reader r{payload, len};
    if (!r.str(sent, sizeof sent)) {
        vlr_log_warn("Client sent malformed auth message (%zu bytes)", len);
        return;
    }
    const char *token = (c->relay && c->relay->token[0]) ? c->relay->token : sent;
    if (!token[0]) {
        size_t frame_len = 0;
        uint8_t *frame =
            klp_build_auth_result(&frame_len, KLP_AUTH_FAILED, "No token configured", "0", 0);
        client_send_frame(c, frame, frame_len);
        return;
    }

    vlr_log_debug("AUTH received, validating token...");
    size_t frame_len = 0;
    uint8_t *frame = klp_build_status(&frame_len, KLP_STAGE_AUTHENTICATING, KLP_PROGRESS_NONE,
                                      "Authenticating...");
    client_send_frame(c, frame, frame_len);
    client_auth_with_token(c, token);
    vl_wipe(sent, sizeof sent);
}
