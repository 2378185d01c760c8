// QR login, not yet part of this build: every run fails at once, so a relay
// without a saved token stops after its login phase.
#include "qr_auth.h"

#include "log.h"

int vl_qr_auth_run(const vl_qr_auth_callbacks *callbacks, int timeout_s, char *token_out,
                   size_t token_cap, char *username_out, size_t username_cap) {
    (void)callbacks;
    (void)timeout_s;
    if (token_out && token_cap > 0) token_out[0] = '\0';
    if (username_out && username_cap > 0) username_out[0] = '\0';
    vlr_log_error("QR login is not available in this build");
    return -1;
}
