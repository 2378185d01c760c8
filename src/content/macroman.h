// UTF-8 to Mac OS Roman: every character the Mac can show becomes its byte.
//
// A character Mac OS Roman has becomes its byte (Apple's table: 0xC6 is the
// increment sign, 0xDB the euro sign); any other character becomes the Mac
// OS Roman form of its Unicode decomposition ("ș" is "s", the ligature "ﬃ"
// is "ffi"), or the Latin letter its name is built on ("Ł" is "L"); what has
// neither becomes "?". A letter followed by combining accents is composed
// first. Variation selectors, joiners, other format characters
// and combining marks standing alone are dropped. The tables are generated at
// build time from Debian's unicode-data. Pure functions, callable from any
// thread. Message text and names go through vl_strip_emoji (content/emoji.h),
// which adds emoji names and calls into these.
#pragma once

#include <cstddef>
#include <cstdint>

// Converts the NUL-terminated `utf8` into `out` (always NUL-terminated when
// out_cap > 0). Returns the bytes written without the terminator; 0 and no
// write when `utf8` or `out` is NULL or `out_cap` is 0. Input that does not
// fit is dropped; a character that stands for several bytes may be cut.
// Bytes that are not UTF-8 are skipped.
size_t utf8_to_macroman(const char *utf8, char *out, size_t out_cap);

// Strict decoder: the length of the UTF-8 sequence at `p` (1-4) with its
// code point in `*cp`, or 0 when there is none (stray continuation byte, a
// lead byte without its continuation bytes, an overlong form, a surrogate,
// a code point above U+10FFFF, or a sequence cut by `available`).
int decode_utf8_cp(const uint8_t *p, size_t available, uint32_t *cp);

// The Mac OS Roman byte of the character `cp` itself, or 0 when Mac OS Roman
// does not have it (ASCII included).
int cp_to_macroman(uint32_t cp);

// Text that arrives decomposed: when the `n` bytes at `s` (the text after the
// character `cp`) start with combining accents that make `cp` a letter the
// Mac shows differently ("e" and U+0301 are the Mac's e acute), the composed
// code point, with the accents' bytes added to *used; else `cp` unchanged.
uint32_t vl_macroman_compose(uint32_t cp, const uint8_t *s, size_t n, size_t *used);

// Whether the byte after a character may start a combining accent that
// vl_macroman_compose would take (U+0300-U+036F are 0xCC 0x80 to 0xCD 0xAF).
inline bool vl_macroman_may_compose(uint8_t next) {
    return next == 0xCC || next == 0xCD;
}

// What the character `cp` (U+0080 or above) becomes on the Mac: `*len` Mac OS
// Roman bytes at the returned pointer (static storage), at most
// VL_MACROMAN_CHAR_MAX; *len is 0 for a character that is dropped.
#define VL_MACROMAN_CHAR_MAX 8
const uint8_t *vl_macroman_of(uint32_t cp, size_t *len);
