// Fuzz target: UTF-8 names into Mac OS Roman. The output is NUL-terminated
// within out_cap, has no NUL inside, a small buffer keeps exactly the prefix
// of what a roomy one gets, and Mac OS Roman text is a fixed point: the
// output, read back as the Unicode characters of its bytes, converts to
// itself.
#include "content/macroman.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static void put_utf8(std::string &s, uint32_t cp) {
    if (cp < 0x80) {
        s += (char)cp;
    } else if (cp < 0x800) {
        s += (char)(0xC0 | (cp >> 6));
        s += (char)(0x80 | (cp & 0x3F));
    } else {
        s += (char)(0xE0 | (cp >> 12));
        s += (char)(0x80 | ((cp >> 6) & 0x3F));
        s += (char)(0x80 | (cp & 0x3F));
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // The Unicode character of each upper byte; all of Mac OS Roman is in the BMP.
    static uint32_t unicode_of[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t cp = 0x80; cp < 0x10000; cp++) {
            int b = cp_to_macroman(cp);
            if (b) unicode_of[b] = cp;
        }
        for (int b = 0x80; b < 0x100; b++)
            if (!unicode_of[b]) abort(); // every upper byte has its character
        ready = true;
    }
    std::string in((const char *)data + 1, size - 1); // c_str() stops at the first NUL
    size_t in_len = strlen(in.c_str());

    size_t big_cap = in_len * VL_MACROMAN_CHAR_MAX + 1;
    std::vector<char> big(big_cap);
    size_t full = utf8_to_macroman(in.c_str(), big.data(), big_cap);
    if (full >= big_cap || big[full] != '\0' || strlen(big.data()) != full) abort();

    size_t cap = 1 + data[0];
    std::vector<char> out(cap);
    size_t n = utf8_to_macroman(in.c_str(), out.data(), cap);
    if (n >= cap || out[n] != '\0') abort();
    if (n != (full < cap - 1 ? full : cap - 1) || memcmp(out.data(), big.data(), n) != 0) abort();

    std::string again_in;
    for (size_t i = 0; i < full; i++) {
        uint8_t c = (uint8_t)big[i];
        put_utf8(again_in, c < 0x80 ? c : unicode_of[c]);
    }
    std::vector<char> again(full + 1);
    size_t m = utf8_to_macroman(again_in.c_str(), again.data(), again.size());
    if (m != full || memcmp(again.data(), big.data(), full) != 0) abort();
    return 0;
}
