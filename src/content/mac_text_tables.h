// The tables of the Mac text conversion, generated at build time by
// tools/gen_mac_text_tables.py from Debian's unicode-data package into the
// build folder (mac_text_tables.cpp). Used only by content/macroman.cpp and
// content/emoji.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

// Where a code point's Mac OS Roman bytes sit in vl_mac_char_pool.
struct vl_mac_char_ref {
    uint32_t off : 24;
    uint32_t len : 8;
};

struct vl_mac_char_entry {
    uint32_t cp;
    vl_mac_char_ref ref;
};

// One code point of an emoji sequence; its children (the code points that may
// follow) sit together at first_child, sorted. An end node names the sequence
// with name_len bytes of vl_emoji_name_pool.
struct vl_emoji_node {
    uint32_t cp;
    uint16_t first_child;
    uint16_t child_count;
    uint32_t name_off;
    uint8_t name_len;
};

extern const uint8_t vl_mac_char_pool[];
// The Unicode character of each Mac OS Roman byte from 0x80 up.
extern const uint32_t vl_mac_roman_upper[128];
// U+0080 to U+07FF by index (cp - 0x80); every one has its bytes here.
extern const vl_mac_char_ref vl_mac_char_low[0x780];
// From U+0800 up, sorted by code point; a code point not here is "?".
extern const vl_mac_char_entry vl_mac_char_high[];
extern const size_t vl_mac_char_high_count;

// A letter and a combining accent (U+0300-U+036F) that together are a letter
// the Mac shows differently from the base alone; sorted by base, then mark.
struct vl_mac_composition {
    uint32_t base;
    uint32_t mark;
    uint32_t composed;
};
extern const vl_mac_composition vl_mac_compositions[];
extern const size_t vl_mac_composition_count;

extern const uint8_t vl_emoji_name_pool[];
// The trie's root level is its first vl_emoji_root_count nodes.
extern const vl_emoji_node vl_emoji_nodes[];
extern const size_t vl_emoji_root_count;
// The smallest first code point of a sequence from U+0080 up, and the ASCII
// characters a sequence may start with (the keycap bases).
extern const uint32_t vl_emoji_min_upper_cp;
extern const char vl_emoji_ascii_starts[];
