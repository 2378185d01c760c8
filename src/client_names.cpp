// The emoji filter for names and titles shown on the Mac.
#include <cstring>

#include "client.h"
#include "emoji.h"

size_t strip_emoji_text(const char *text, char *out, size_t out_size) {
    if (!out || out_size == 0) return 0;
    out[0] = '\0';
    if (!text) return 0;
    return vl_strip_emoji(text, strlen(text), out, out_size);
}
