// Emoji filter. One pass over the input; at each position a custom emoji is
// tried first, then the emoji table, then the character is kept or dropped by
// its UTF-8 length. Every table entry starts with a byte of 0xE0 or above, so
// ASCII positions never consult the table, which keeps the filter cheap on
// ordinary message text.
#include "content/emoji.h"

#include <cstdint>
#include <cstring>

namespace {

struct emoji_entry {
    const char *utf8;
    const char *text;
};

// Plain UTF-8 encodings, no variation selectors; first match wins.
const emoji_entry emoji_table[] = {
    {"\xF0\x9F\x92\xAC", "(chat)"},      // U+1F4AC
    {"\xF0\x9F\x92\xBB", "(computer)"},  // U+1F4BB
    {"\xF0\x9F\x93\xA2", "(announce)"},  // U+1F4E2
    {"\xF0\x9F\x93\xA7", "(email)"},     // U+1F4E7
    {"\xF0\x9F\x93\xA3", "(megaphone)"}, // U+1F4E3
    {"\xF0\x9F\x94\x92", "(lock)"},      // U+1F512
    {"\xF0\x9F\x9B\xA0", "(tools)"},     // U+1F6E0
    {"\xF0\x9F\x94\x93", "(unlock)"},    // U+1F513
    {"\xF0\x9F\x9B\xA1", "(shield)"},    // U+1F6E1
    {"\xF0\x9F\x94\xA7", "(wrench)"},    // U+1F527
    {"\xF0\x9F\x93\x8B", "(clipboard)"}, // U+1F4CB
    {"\xF0\x9F\x92\xA1", "(idea)"},      // U+1F4A1
    {"\xF0\x9F\x93\x9D", "(memo)"},      // U+1F4DD
    {"\xF0\x9F\x94\xA5", "(fire)"},      // U+1F525
    {"\xF0\x9F\x93\x9A", "(books)"},     // U+1F4DA
    {"\xF0\x9F\x8C\x9F", "(star)"},      // U+1F31F
    {"\xF0\x9F\x93\x8C", "(pin)"},       // U+1F4CC
    {"\xF0\x9F\x8E\x89", "(party)"},     // U+1F389
    {"\xF0\x9F\x91\x8B", "(wave)"},      // U+1F44B
    {"\xF0\x9F\x9A\x80", "(rocket)"},    // U+1F680
    {"\xF0\x9F\x8E\xAE", "(game)"},      // U+1F3AE
    {"\xF0\x9F\x92\xB0", "(money)"},     // U+1F4B0
    {"\xF0\x9F\x8E\xB5", "(music)"},     // U+1F3B5
    {"\xF0\x9F\x8F\x86", "(trophy)"},    // U+1F3C6
    {"\xF0\x9F\x8E\xA8", "(art)"},       // U+1F3A8
    {"\xF0\x9F\xA4\x96", "(bot)"},       // U+1F916
    {"\xF0\x9F\x93\xB7", "(camera)"},    // U+1F4F7
    {"\xF0\x9F\x91\x8D", "(+1)"},        // U+1F44D
    {"\xF0\x9F\x93\xB1", "(phone)"},     // U+1F4F1
    {"\xF0\x9F\x91\x8E", "(-1)"},        // U+1F44E
    {"\xE2\x9D\xA4", "(heart)"},         // U+2764
    {"\xF0\x9F\x93\xA1", "(signal)"},    // U+1F4E1
    {"\xE2\xAD\x90", "(star)"},          // U+2B50
    {"\xE2\x9C\x85", "(check)"},         // U+2705
    {"\xE2\x9D\x8C", "(x)"},             // U+274C
    {"\xE2\x9A\xA0", "(warn)"},          // U+26A0
    {"\xE2\x84\xB9", "(info)"},          // U+2139
};

bool is_macroman_safe(uint8_t c) {
    if (c >= 0x20 && c != 0x7F) return true;
    return c == 0x01 || c == 0x02 || c == 0x03 || c == 0x09 || c == 0x0A || c == 0x0D;
}

size_t utf8_char_len(uint8_t c) {
    if (c < 0x80) return 1;
    if (c >= 0xC0 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    if (c >= 0xF0 && c <= 0xF7) return 4;
    return 1;
}

bool is_name_char(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Appends while the output has room for the terminator.
void put(char *dst, size_t dst_cap, size_t *w, const char *bytes, size_t n) {
    for (size_t k = 0; k < n && *w < dst_cap - 1; k++)
        dst[(*w)++] = bytes[k];
}

// "<" ["a"] ":" name ":" digits ">" at `s`; returns the input bytes consumed
// (and writes "(name)") or 0 when the pattern does not complete.
size_t try_custom_emoji(const uint8_t *s, size_t n, char *dst, size_t dst_cap, size_t *w) {
    size_t p = 1;
    if (p < n && s[p] == 'a') p++;
    if (p >= n || s[p] != ':') return 0;
    size_t name_start = ++p;
    while (p < n && is_name_char(s[p]))
        p++;
    size_t name_len = p - name_start;
    if (name_len == 0 || p >= n || s[p] != ':') return 0;
    size_t id_start = ++p;
    while (p < n && s[p] >= '0' && s[p] <= '9')
        p++;
    if (p == id_start || p >= n || s[p] != '>') return 0;
    put(dst, dst_cap, w, "(", 1);
    put(dst, dst_cap, w, (const char *)s + name_start, name_len);
    put(dst, dst_cap, w, ")", 1);
    return p + 1;
}

const emoji_entry *match_emoji(const uint8_t *s, size_t n) {
    for (const emoji_entry &e : emoji_table) {
        size_t len = strlen(e.utf8);
        if (len <= n && memcmp(s, e.utf8, len) == 0) return &e;
    }
    return nullptr;
}

} // namespace

size_t vl_strip_emoji(const char *src, size_t src_len, char *dst, size_t dst_cap) {
    if (!dst || dst_cap == 0) return 0;
    dst[0] = '\0';
    if (!src || src_len == 0) return 0;

    const uint8_t *s = (const uint8_t *)src;
    size_t i = 0, w = 0;
    while (i < src_len && w < dst_cap - 1) {
        uint8_t c = s[i];
        if (c < 0x80) {
            if (c == '<') {
                size_t used = try_custom_emoji(s + i, src_len - i, dst, dst_cap, &w);
                if (used) {
                    i += used;
                    continue;
                }
            }
            if (is_macroman_safe(c)) dst[w++] = (char)c;
            i++;
            continue;
        }
        if (c >= 0xE0) {
            if (const emoji_entry *e = match_emoji(s + i, src_len - i)) {
                put(dst, dst_cap, &w, e->text, strlen(e->text));
                i += strlen(e->utf8);
                continue;
            }
        }
        size_t len = utf8_char_len(c);
        if (len == 1) {
            dst[w++] = (char)c; // stray continuation or 0xF8-0xFF: Mac-safe as a byte
            i++;
        } else {
            i += (src_len - i >= len) ? len : 1;
        }
    }
    dst[w] = '\0';
    return w;
}
