// Growable response body of one REST transfer, and the libcurl write callback
// that fills it. Used inside the REST client; visible so tests can drive it.
#pragma once

#include <cstddef>

struct rest_buf {
    char *data;   // received bytes plus one NUL once anything arrived
    size_t len;   // bytes received
    size_t cap;   // bytes allocated
    size_t limit; // most bytes accepted; 0 means no limit
};

void buf_init(rest_buf *b);
void buf_free(rest_buf *b);
// libcurl write callback; `userdata` is a rest_buf. Returns the bytes taken,
// or 0 (libcurl then aborts with a write error) when memory runs out or the
// body would pass `limit`.
size_t write_cb(char *ptr, size_t size, size_t nmemb, void *userdata);
