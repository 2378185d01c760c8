// Fuzz target: message text and names through the emoji filter. Output is
// NUL-terminated within dst_cap, holds only Mac-safe bytes, and a small
// buffer keeps exactly the prefix of what a roomy one gets.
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

    // "<:a:1>" (6 bytes) gives 3; "(computer)" (10) comes from 4 bytes.
    size_t big_cap = src_len * 3 + 1;
    std::vector<char> big(big_cap);
    size_t full = vl_strip_emoji(in.data(), src_len, big.data(), big_cap);
    if (full >= big_cap || big[full] != '\0') abort();
    for (size_t i = 0; i < full; i++)
        if (!mac_safe((uint8_t)big[i])) abort();

    size_t cap = 1 + data[0] % (src_len + 3);
    std::vector<char> small(cap);
    size_t n = vl_strip_emoji(in.data(), src_len, small.data(), cap);
    if (n >= cap || small[n] != '\0') abort();
    if (n != (full < cap - 1 ? full : cap - 1)) abort();
    if (memcmp(small.data(), big.data(), n) != 0) abort();
    return 0;
}
