// UTF-8 to Mac OS Roman for short names and titles shown on the Mac.
//
// Only ASCII and a fixed set of 80 common accented letters and signs survive;
// everything else (including the rest of Mac OS Roman) becomes "?", so the
// Mac never sees a byte it would draw as the wrong glyph. Pure functions,
// callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Converts the NUL-terminated `utf8` into `out` (always NUL-terminated when
// out_cap > 0). Returns the bytes written without the terminator; 0 and no
// write when `utf8` or `out` is NULL or `out_cap` is 0. Input that does not
// fit is dropped.
size_t utf8_to_macroman(const char *utf8, char *out, size_t out_cap);

// Lenient decoder (continuation bytes are not checked): the length of the
// sequence at `p` (1-4) with its code point in `*cp`, or 0 when there is none
// (stray continuation byte, 0xF8-0xFF, or a sequence cut by `available`).
int decode_utf8_cp(const uint8_t *p, size_t available, uint32_t *cp);

// The Mac OS Roman byte of `cp` from the conversion table, or 0 when absent.
int cp_to_macroman(uint32_t cp);
