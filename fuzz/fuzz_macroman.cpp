// Fuzz target: UTF-8 names into Mac OS Roman. The output is NUL-terminated
// within out_cap, never longer than the input, has no NUL inside, and each
// byte is ASCII, "?" or a byte the table can produce.
#include "content/macroman.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static bool producible[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t cp = 0x80; cp < 0x10000; cp++) {
            int b = cp_to_macroman(cp);
            if (b) producible[b] = true;
        }
        ready = true;
    }
    std::string in((const char *)data + 1, size - 1); // c_str() stops at the first NUL
    size_t in_len = strlen(in.c_str());
    size_t cap = 1 + data[0];
    std::vector<char> out(cap);
    size_t n = utf8_to_macroman(in.c_str(), out.data(), cap);
    if (n >= cap || out[n] != '\0' || n > in_len) abort();
    for (size_t i = 0; i < n; i++) {
        uint8_t c = (uint8_t)out[i];
        if (c == 0 || (c >= 0x80 && !producible[c])) abort();
    }
    return 0;
}
