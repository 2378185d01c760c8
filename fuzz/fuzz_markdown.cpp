// Fuzz target: message text through markdown styling, the markup of today's
// client included (timestamps are shown in UTC from a fixed moment, or left
// as written without a clock). The result must be NUL-terminated within
// `cap`, and a small `cap` must keep exactly the prefix of what a roomy
// buffer gets, with the same full length reported. Every code span the
// session would leave alone must end inside the text.
#include "content/markdown.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

static bool utc_time(int64_t when, struct tm *out) {
    time_t t = (time_t)when;
    return gmtime_r(&t, out) != nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    size_t len = size - 1;
    const char *text = (const char *)data + 1;
    static const vl_markup_clock clock = {1618935630, utc_time};
    const vl_markup_clock *use = (data[0] & 1) ? &clock : nullptr;

    // The text grows at most fivefold: a timestamp's 5 bytes "<t:0>" give
    // the 20 of "1 January 1970 00:00", its long forms a little less each.
    size_t big_cap = len * 5 + 64;
    std::vector<char> big(big_cap);
    memcpy(big.data(), text, len);
    size_t full = vl_format_markdown(big.data(), len, big_cap, use);
    if (full >= big_cap || big[full] != '\0') abort();

    size_t cap = 2 + (data[0] >> 1) % (len + 4);
    // Exactly max(len, cap) bytes, so any write past `cap` or read past
    // `len` lands outside the allocation.
    std::vector<char> small(len > cap ? len : cap);
    memcpy(small.data(), text, len);
    size_t n = vl_format_markdown(small.data(), len, cap, use);
    if (n != full) abort();
    size_t kept = n < cap ? n : cap - 1;
    if (small[kept] != '\0' || memcmp(small.data(), big.data(), kept) != 0) abort();

    for (size_t i = 0; i < len; i++) {
        size_t end = vl_markdown_code_end(text, len, i);
        if (end != i && (end <= i || end > len || text[i] != '`')) abort();
    }
    return 0;
}
