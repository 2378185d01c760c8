// Mac text conversion. One pass over the input; at each position a custom
// emoji is tried first, then the longest emoji sequence of the generated trie
// (whose root holds only the keycap bases "#*0-9" and code points from
// vl_emoji_min_upper_cp up, so letters and ordinary ASCII never search it), and
// then the character's Mac OS Roman form. Every step writes Mac OS Roman
// bytes straight into the output: no copy, no allocation.
#include "content/emoji.h"

#include "content/mac_text_tables.h"
#include "content/macroman.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

struct emoji_word {
    uint32_t cp;
    const char *text;
};

// The words of the first emoji table, kept as they are: by code point; the
// emoji may be followed by a variation selector or a skin tone.
const emoji_word emoji_words[] = {
    {0x1F4AC, "(chat)"},   {0x1F4BB, "(computer)"},  {0x1F4E2, "(announce)"},
    {0x1F4E7, "(email)"},  {0x1F4E3, "(megaphone)"}, {0x1F512, "(lock)"},
    {0x1F6E0, "(tools)"},  {0x1F513, "(unlock)"},    {0x1F6E1, "(shield)"},
    {0x1F527, "(wrench)"}, {0x1F4CB, "(clipboard)"}, {0x1F4A1, "(idea)"},
    {0x1F4DD, "(memo)"},   {0x1F525, "(fire)"},      {0x1F4DA, "(books)"},
    {0x1F31F, "(star)"},   {0x1F4CC, "(pin)"},       {0x1F389, "(party)"},
    {0x1F44B, "(wave)"},   {0x1F680, "(rocket)"},    {0x1F3AE, "(game)"},
    {0x1F4B0, "(money)"},  {0x1F3B5, "(music)"},     {0x1F3C6, "(trophy)"},
    {0x1F3A8, "(art)"},    {0x1F916, "(bot)"},       {0x1F4F7, "(camera)"},
    {0x1F44D, "(+1)"},     {0x1F4F1, "(phone)"},     {0x1F44E, "(-1)"},
    {0x2764, "(heart)"},   {0x1F4E1, "(signal)"},    {0x2B50, "(star)"},
    {0x2705, "(check)"},   {0x274C, "(x)"},          {0x26A0, "(warn)"},
    {0x2139, "(info)"},
};

bool is_macroman_safe(uint8_t c) {
    if (c >= 0x20 && c != 0x7F) return true;
    return c == 0x01 || c == 0x02 || c == 0x03 || c == 0x09 || c == 0x0A || c == 0x0D;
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

// The longest emoji sequence at `s`: the input bytes it takes, with its end
// node in *hit, or 0 when no sequence starts here.
size_t match_sequence(const uint8_t *s, size_t n, const vl_emoji_node **hit) {
    const vl_emoji_node *level = vl_emoji_nodes;
    size_t count = vl_emoji_root_count, pos = 0, best = 0;
    while (count > 0 && pos < n) {
        uint32_t cp = 0;
        int len = decode_utf8_cp(s + pos, n - pos, &cp);
        if (len == 0) break;
        const vl_emoji_node *end = level + count;
        const vl_emoji_node *node = std::lower_bound(
            level, end, cp, [](const vl_emoji_node &x, uint32_t v) { return x.cp < v; });
        if (node == end || node->cp != cp) break;
        pos += (size_t)len;
        if (node->name_len > 0) {
            best = pos;
            *hit = node;
        }
        level = vl_emoji_nodes + node->first_child;
        count = node->child_count;
    }
    return best;
}

const char *table_word(uint32_t cp) {
    for (const emoji_word &e : emoji_words)
        if (e.cp == cp) return e.text;
    return nullptr;
}

bool is_emoji_modifier(uint32_t cp) {
    return cp == 0xFE0E || cp == 0xFE0F || (cp >= 0x1F3FB && cp <= 0x1F3FF);
}

// The bytes of variation selectors and skin tones at `s` (at most n).
size_t modifier_run(const uint8_t *s, size_t n) {
    size_t pos = 0;
    while (pos < n) {
        uint32_t cp = 0;
        int len = decode_utf8_cp(s + pos, n - pos, &cp);
        if (len == 0 || !is_emoji_modifier(cp)) break;
        pos += (size_t)len;
    }
    return pos;
}

// An emoji at `s`, whose first code point `cp` takes `cp_len` bytes: writes its
// word or "(short name)" and returns the input bytes it takes, or 0 when no
// emoji starts here.
size_t try_emoji(const uint8_t *s, size_t n, uint32_t cp, size_t cp_len, char *dst, size_t dst_cap,
                 size_t *w) {
    const vl_emoji_node *hit = nullptr;
    size_t used = match_sequence(s, n, &hit);
    // A word of the first table wins over the sequence's name unless the
    // sequence is more than the emoji with its selector or skin tone (a ZWJ
    // sequence such as "heart on fire" keeps its own name).
    if (const char *word = table_word(cp)) {
        size_t tail = modifier_run(s + cp_len, n - cp_len);
        if (used <= cp_len + tail) {
            put(dst, dst_cap, w, word, strlen(word));
            return cp_len + tail;
        }
    }
    if (used == 0) return 0;
    put(dst, dst_cap, w, "(", 1);
    put(dst, dst_cap, w, (const char *)vl_emoji_name_pool + hit->name_off, hit->name_len);
    put(dst, dst_cap, w, ")", 1);
    return used;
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
            size_t used = 0;
            if (c == '<') {
                used = try_custom_emoji(s + i, src_len - i, dst, dst_cap, &w);
            } else if (i + 1 < src_len && s[i + 1] >= 0xE2 && c != 0 &&
                       strchr(vl_emoji_ascii_starts, c)) {
                // A keycap: a digit, "#" or "*" with the combining keycap sign.
                used = try_emoji(s + i, src_len - i, c, 1, dst, dst_cap, &w);
            }
            if (used) {
                i += used;
                continue;
            }
            if (i + 1 < src_len && vl_macroman_may_compose(s[i + 1])) {
                size_t used = 1;
                uint32_t cp = vl_macroman_compose(c, s + i + 1, src_len - i - 1, &used);
                if (cp != c) {
                    size_t mac_len = 0;
                    const uint8_t *mac = vl_macroman_of(cp, &mac_len);
                    put(dst, dst_cap, &w, (const char *)mac, mac_len);
                    i += used;
                    continue;
                }
            }
            if (is_macroman_safe(c)) dst[w++] = (char)c;
            i++;
            continue;
        }
        uint32_t cp = 0;
        int len = decode_utf8_cp(s + i, src_len - i, &cp);
        if (len == 0) {
            i++; // not UTF-8: its bytes would draw as unrelated Mac glyphs
            continue;
        }
        if (cp >= vl_emoji_min_upper_cp) {
            size_t used = try_emoji(s + i, src_len - i, cp, (size_t)len, dst, dst_cap, &w);
            if (used) {
                i += used;
                continue;
            }
        }
        size_t used = (size_t)len;
        if (i + used < src_len && vl_macroman_may_compose(s[i + used]))
            cp = vl_macroman_compose(cp, s + i + used, src_len - i - used, &used);
        size_t mac_len = 0;
        const uint8_t *mac = vl_macroman_of(cp, &mac_len);
        put(dst, dst_cap, &w, (const char *)mac, mac_len);
        i += used;
    }
    dst[w] = '\0';
    return w;
}

size_t vl_mac_text_cut(char *text, size_t max_len, bool more) {
    if (!text || max_len == 0) return 0;
    size_t len = strnlen(text, max_len + 1);
    if (len <= max_len && !more) return len;
    if (len >= max_len) len = max_len - 1;
    text[len++] = (char)VL_MAC_ELLIPSIS;
    text[len] = '\0';
    return len;
}
