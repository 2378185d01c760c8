// Direct-message requests from the Mac. Filled in with the direct-message
// feature; until then the request has no effect.
#include "client.h"

void handle_request_dm(client *, const uint8_t *, size_t) {}
