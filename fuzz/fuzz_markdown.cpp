// Fuzz target: message text through markdown styling. The result must be
// NUL-terminated within `cap`, and a small `cap` must keep exactly the prefix
// of what a roomy buffer gets, with the same full length reported.
#include "content/markdown.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    size_t len = size - 1;
    const char *text = (const char *)data + 1;

    size_t big_cap = len * 2 + 16; // a list item grows by two bytes per three
    std::vector<char> big(big_cap);
    memcpy(big.data(), text, len);
    size_t full = vl_format_markdown(big.data(), len, big_cap);
    if (full >= big_cap || big[full] != '\0') abort();

    size_t cap = 2 + data[0] % (len + 4);
    // Exactly max(len, cap) bytes, so any write past `cap` or read past
    // `len` lands outside the allocation.
    std::vector<char> small(len > cap ? len : cap);
    memcpy(small.data(), text, len);
    size_t n = vl_format_markdown(small.data(), len, cap);
    if (n != full) abort();
    size_t kept = n < cap ? n : cap - 1;
    if (small[kept] != '\0' || memcmp(small.data(), big.data(), kept) != 0) abort();
    return 0;
}
