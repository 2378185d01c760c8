// Image delivery to the Mac. Filled in with the image converter; until then
// an image request has no effect.
#include "client.h"

void handle_request_image(client *, const uint8_t *, size_t) {}
