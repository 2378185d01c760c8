// Fuzz target: message text and names through the Mac text conversion (emoji
// names, Mac OS Roman). Output is NUL-terminated within dst_cap, holds only
// Mac-safe bytes, a small buffer keeps exactly the prefix of what a roomy one
// gets, and the cut to a field keeps a prefix that ends in the ellipsis
// exactly when something was left out.
#include "content/emoji.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

static bool mac_safe(uint8_t c) {
    return (c >= 0x20 && c != 0x7F) || c == 0x01 || c == 0x02 || c == 0x03 || c == 0x09 ||
           c == 0x0A || c == 0x0D;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const char *src = (const char *)data + 1;
    size_t src_len = size - 1;
    std::vector<char> in(src, src + src_len); // exact size: reads past src_len are caught

    // The widest growth is under 12 bytes per input byte (the 3-byte U+3297
    // becomes "(Japanese \xD2congratulations\xD3 button)"); twice that never fills.
    size_t big_cap = src_len * 24 + 2;
    std::vector<char> big(big_cap);
    size_t full = vl_strip_emoji(in.data(), src_len, big.data(), big_cap);
    if (full >= big_cap - 1 || big[full] != '\0') abort(); // never filled: nothing was cut
    for (size_t i = 0; i < full; i++)
        if (!mac_safe((uint8_t)big[i])) abort();

    size_t cap = 1 + data[0] % (src_len + 3);
    std::vector<char> small(cap);
    size_t n = vl_strip_emoji(in.data(), src_len, small.data(), cap);
    if (n >= cap || small[n] != '\0') abort();
    if (n != (full < cap - 1 ? full : cap - 1)) abort();
    if (memcmp(small.data(), big.data(), n) != 0) abort();

    size_t max_len = 1 + data[0] % 64;
    bool more = (data[0] & 0x80) != 0;
    std::vector<char> field(big.data(), big.data() + full + 1);
    field.resize(full + max_len + 2, '\0');
    size_t cut = vl_mac_text_cut(field.data(), max_len, more);
    bool left_out = more || full > max_len;
    if (cut != strlen(field.data())) abort();
    if (!left_out) {
        if (cut != full || memcmp(field.data(), big.data(), full) != 0) abort();
    } else {
        if (cut == 0 || cut > max_len || (uint8_t)field[cut - 1] != VL_MAC_ELLIPSIS) abort();
        if (memcmp(field.data(), big.data(), cut - 1) != 0) abort();
    }
    return 0;
}
