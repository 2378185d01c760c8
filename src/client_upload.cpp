// File upload from the Mac. Filled in with the upload feature; until then an
// upload request has no effect.
#include "client.h"

void handle_upload_file(client *, const uint8_t *, size_t) {}
