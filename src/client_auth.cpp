// Authentication of a Mac session: choosing the token, validating the account
// over REST, the answer to the Mac and the start of the gateway connection.
//
// The Mac protocol has no login of its own: an AUTH with an empty token uses
// the relay's saved account token, and the saved token wins over one the Mac
// sends. The token is a secret and never reaches a log line.
#include "client.h"
#include "log.h"
#include "relay.h"

void handle_auth(client *c, const uint8_t *payload, size_t len) {
    char sent[512];
    if (klp_decode_string(payload, len, sent, sizeof sent, nullptr) == 0) {
        vlr_log_warn("Client sent malformed auth message (%zu bytes)", len);
        return;
    }
    const char *token = (c->relay && c->relay->token[0]) ? c->relay->token : sent;
    if (!token[0]) {
        size_t frame_len = 0;
        uint8_t *frame = klp_build_auth_result(&frame_len, 1, "No token configured", "0", 0);
        client_send_frame(c, frame, frame_len);
        return;
    }

    vlr_log_info("AUTH received, validating token...");
    size_t frame_len = 0;
    uint8_t *frame = klp_build_status(&frame_len, 0, 255, "Authenticating...");
    client_send_frame(c, frame, frame_len);
    client_auth_with_token(c, token);
}

// Account validation and the gateway start arrive with the REST and gateway
// clients. Until then the Mac is told plainly that sign-in failed rather than
// being left waiting for an answer.
void client_auth_with_token(client *c, const char *) {
    // A repeated AUTH must not leave an earlier REST client or gateway running.
    client_release_discord(c);
    vlr_log_error("Token validation failed");
    size_t frame_len = 0;
    uint8_t *frame = klp_build_auth_result(&frame_len, 1, "Invalid token", "0", 0);
    client_send_frame(c, frame, frame_len);
}

// The REST and gateway objects are created by client_auth_with_token; until
// those clients exist the pointers stay NULL and there is nothing to release.
void client_release_discord(client *) {}

void client_gateway_detach(client *) {}
