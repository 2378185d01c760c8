// Markdown styling: Discord markdown into the Mac client's style bytes.
//
// Bold, italic and code spans become toggling control bytes, block quotes
// and list bullets become Mac OS Roman signs, strike-through and spoiler
// markers are dropped. Markers are never nested (bold italic "***" aside);
// an unclosed marker stays as plain text. Works in place; pure function.
#pragma once

#include <cstddef>

#define VL_CTRL_BOLD 0x01
#define VL_CTRL_ITALIC 0x02
#define VL_CTRL_MONOSPACE 0x03

// Mac OS Roman signs written for a block quote and a list bullet.
#define VL_MAC_PILCROW 0xA6
#define VL_MAC_BULLET 0xA5

// `text` holds `len` input bytes and has room for `cap` bytes; the styled
// result replaces it, NUL-terminated. Returns the full result length; when
// that is `cap` or more only cap - 1 bytes were kept. NULL `text`, len 0 or
// cap < 2: nothing done, 0. If the working copy cannot be allocated the text
// is left as it was and `len` is returned.
size_t vl_format_markdown(char *text, size_t len, size_t cap);
