// Mac OS Roman conversion. The table is short and searched linearly: it is
// only used for names and titles, never for message bodies. Byte values are
// those of the Unicode consortium's Mac OS Roman mapping, which places the
// euro sign at 0xDB (older mappings have the currency sign there).
#include "content/macroman.h"

#include <cstring>

namespace {

struct cp_pair {
    uint32_t cp;
    uint8_t mac;
};

const cp_pair cp_table[] = {
    // Capital letters
    {0x00C4, 0x80}, // Ä
    {0x00C5, 0x81}, // Å
    {0x00C7, 0x82}, // Ç
    {0x00C9, 0x83}, // É
    {0x00D1, 0x84}, // Ñ
    {0x00D6, 0x85}, // Ö
    {0x00DC, 0x86}, // Ü
    {0x00C6, 0xAE}, // Æ
    {0x00D8, 0xAF}, // Ø
    {0x00C0, 0xCB}, // À
    {0x00C3, 0xCC}, // Ã
    {0x00D5, 0xCD}, // Õ
    {0x0152, 0xCE}, // Œ
    {0x00C2, 0xE5}, // Â
    {0x00CA, 0xE6}, // Ê
    {0x00CB, 0xE8}, // Ë
    {0x00CC, 0xED}, // Ì
    {0x00CE, 0xEB}, // Î
    {0x00CF, 0xEC}, // Ï
    {0x00D2, 0xF1}, // Ò
    {0x00D3, 0xEE}, // Ó
    {0x00D4, 0xEF}, // Ô
    {0x00D9, 0xF4}, // Ù
    {0x00DA, 0xF2}, // Ú
    {0x00DB, 0xF3}, // Û
    // Small letters
    {0x00E1, 0x87}, // á
    {0x00E0, 0x88}, // à
    {0x00E2, 0x89}, // â
    {0x00E4, 0x8A}, // ä
    {0x00E3, 0x8B}, // ã
    {0x00E5, 0x8C}, // å
    {0x00E7, 0x8D}, // ç
    {0x00E9, 0x8E}, // é
    {0x00E8, 0x8F}, // è
    {0x00EA, 0x90}, // ê
    {0x00EB, 0x91}, // ë
    {0x00ED, 0x92}, // í
    {0x00EC, 0x93}, // ì
    {0x00EE, 0x94}, // î
    {0x00EF, 0x95}, // ï
    {0x00F1, 0x96}, // ñ
    {0x00F3, 0x97}, // ó
    {0x00F2, 0x98}, // ò
    {0x00F4, 0x99}, // ô
    {0x00F6, 0x9A}, // ö
    {0x00F5, 0x9B}, // õ
    {0x00FA, 0x9C}, // ú
    {0x00F9, 0x9D}, // ù
    {0x00FB, 0x9E}, // û
    {0x00FC, 0x9F}, // ü
    {0x00DF, 0xA7}, // ß
    {0x00E6, 0xBE}, // æ
    {0x00F8, 0xBF}, // ø
    {0x0153, 0xCF}, // œ
    {0x00FF, 0xD8}, // ÿ
    // Signs
    {0x2020, 0xA0}, // †
    {0x00B0, 0xA1}, // °
    {0x00A2, 0xA2}, // ¢
    {0x00A3, 0xA3}, // £
    {0x00A7, 0xA4}, // §
    {0x2022, 0xA5}, // •
    {0x00B6, 0xA6}, // ¶
    {0x00AE, 0xA8}, // ®
    {0x00A9, 0xA9}, // ©
    {0x2122, 0xAA}, // ™
    {0x00B4, 0xAB}, // ´
    {0x00A8, 0xAC}, // ¨
    {0x00BF, 0xC0}, // ¿
    {0x00A1, 0xC1}, // ¡
    {0x00AB, 0xC7}, // «
    {0x00BB, 0xC8}, // »
    {0x2026, 0xC9}, // …
    {0x2013, 0xD0}, // –
    {0x2014, 0xD1}, // —
    {0x201C, 0xD2}, // “
    {0x201D, 0xD3}, // ”
    {0x2018, 0xD4}, // ‘
    {0x2019, 0xD5}, // ’
    {0x00F7, 0xD6}, // ÷
    {0x20AC, 0xDB}, // €
    {0, 0},
};

} // namespace

int decode_utf8_cp(const uint8_t *p, size_t available, uint32_t *cp) {
    if (!p || !cp || available == 0) return 0;
    uint8_t b = p[0];
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    if ((b & 0xE0) == 0xC0 && available >= 2) {
        *cp = ((uint32_t)(b & 0x1F) << 6) | (p[1] & 0x3F);
        return 2;
    }
    if ((b & 0xF0) == 0xE0 && available >= 3) {
        *cp = ((uint32_t)(b & 0x0F) << 12) | ((uint32_t)(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        return 3;
    }
    if ((b & 0xF8) == 0xF0 && available >= 4) {
        *cp = ((uint32_t)(b & 0x07) << 18) | ((uint32_t)(p[1] & 0x3F) << 12) |
              ((uint32_t)(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        return 4;
    }
    return 0;
}

int cp_to_macroman(uint32_t cp) {
    for (const cp_pair *e = cp_table; e->cp != 0; e++)
        if (e->cp == cp) return e->mac;
    return 0;
}

size_t utf8_to_macroman(const char *utf8, char *out, size_t out_cap) {
    if (!utf8 || !out || out_cap == 0) return 0;
    const uint8_t *in = (const uint8_t *)utf8;
    size_t in_len = strlen(utf8);
    size_t i = 0, w = 0;
    while (i < in_len && w < out_cap - 1) {
        uint32_t cp = 0;
        int n = decode_utf8_cp(in + i, in_len - i, &cp);
        if (n == 0) {
            i++;
            continue;
        }
        i += (size_t)n;
        // Only an overlong sequence (0xC0 0x80 and the like) decodes to 0 here,
        // since the walk stops at the real terminator; a NUL inside the output
        // would silently cut the name, so it is shown as unknown instead.
        if (cp == 0) {
            out[w++] = '?';
        } else if (cp <= 127) {
            out[w++] = (char)cp;
        } else {
            int mac = cp_to_macroman(cp);
            out[w++] = mac ? (char)mac : '?';
        }
    }
    out[w] = '\0';
    return w;
}
