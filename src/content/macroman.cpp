// Mac OS Roman conversion. The generated tables hold, for every code point
// from U+0080 up that does not simply become "?", an offset and a length
// into one pool of Mac OS Roman bytes. U+0080 to U+07FF (the accented Latin
// letters of most names and words) are looked up by index, the rest by a
// binary search; a code point absent from both is "?".
#include "content/macroman.h"

#include "content/mac_text_tables.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

const uint8_t question_mark[] = {'?'};

} // namespace

int decode_utf8_cp(const uint8_t *p, size_t available, uint32_t *cp) {
    if (!p || !cp || available == 0) return 0;
    uint8_t b = p[0];
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    size_t len;
    uint32_t v, min;
    if ((b & 0xE0) == 0xC0) {
        len = 2, v = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3, v = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4, v = b & 0x07, min = 0x10000;
    } else {
        return 0; // a continuation byte or 0xF8-0xFF cannot start a character
    }
    if (available < len) return 0;
    for (size_t k = 1; k < len; k++) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (p[k] & 0x3F);
    }
    // Overlong forms would let a NUL or markup byte hide inside a character.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return (int)len;
}

int cp_to_macroman(uint32_t cp) {
    if (cp < 0x80) return 0;
    size_t len = 0;
    const uint8_t *bytes = vl_macroman_of(cp, &len);
    if (len != 1 || bytes[0] < 0x80) return 0;
    // A decomposition may also end in one upper byte (the ohm sign is the
    // Greek omega); only the character Mac OS Roman itself holds counts.
    return vl_mac_roman_upper[bytes[0] - 0x80] == cp ? bytes[0] : 0;
}

uint32_t vl_macroman_compose(uint32_t cp, const uint8_t *s, size_t n, size_t *used) {
    size_t pos = 0;
    while (pos + 1 < n && vl_macroman_may_compose(s[pos])) {
        uint32_t mark = 0;
        if (decode_utf8_cp(s + pos, n - pos, &mark) != 2 || mark < 0x300 || mark > 0x36F) break;
        const vl_mac_composition *end = vl_mac_compositions + vl_mac_composition_count;
        const vl_mac_composition *e =
            std::lower_bound(vl_mac_compositions, end, std::make_pair(cp, mark),
                             [](const vl_mac_composition &x, std::pair<uint32_t, uint32_t> v) {
                                 return x.base != v.first ? x.base < v.first : x.mark < v.second;
                             });
        if (e == end || e->base != cp || e->mark != mark) break;
        cp = e->composed;
        pos += 2;
    }
    *used += pos;
    return cp;
}

const uint8_t *vl_macroman_of(uint32_t cp, size_t *len) {
    vl_mac_char_ref ref{0, 0};
    if (cp < 0x80) {
        *len = 0;
        return question_mark;
    }
    if (cp < 0x800) {
        ref = vl_mac_char_low[cp - 0x80];
    } else {
        const vl_mac_char_entry *end = vl_mac_char_high + vl_mac_char_high_count;
        const vl_mac_char_entry *e =
            std::lower_bound(vl_mac_char_high, end, cp,
                             [](const vl_mac_char_entry &x, uint32_t v) { return x.cp < v; });
        if (e == end || e->cp != cp) {
            *len = 1;
            return question_mark;
        }
        ref = e->ref;
    }
    *len = ref.len;
    return vl_mac_char_pool + ref.off;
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
        if (i < in_len && vl_macroman_may_compose(in[i]))
            cp = vl_macroman_compose(cp, in + i, in_len - i, &i);
        if (cp < 0x80) {
            out[w++] = (char)cp;
            continue;
        }
        size_t len = 0;
        const uint8_t *bytes = vl_macroman_of(cp, &len);
        for (size_t k = 0; k < len && w < out_cap - 1; k++)
            out[w++] = (char)bytes[k];
    }
    out[w] = '\0';
    return w;
}
