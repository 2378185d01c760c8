// Mac text conversion: Discord text into the Mac OS Roman bytes the Mac
// draws. Every text the Mac shows (message text, reply quotes, every name)
// goes through it once.
//
// Custom server emoji "<:name:id>" (and animated "<a:name:id>") become
// "(name)"; the 37 emoji of the first table keep their short words such as
// "(fire)", also with a variation selector or a skin tone after them; every
// other emoji sequence of Unicode's emoji list (ZWJ sequences, skin tones,
// flags, keycaps) becomes its short name in parentheses, "(flag: France)";
// every other character becomes its Mac OS Roman form (content/macroman.h),
// so characters that are both an emoji and a Mac OS Roman character (©, ®,
// ™) stay characters. Control bytes other than tab, line feed, carriage
// return and the style bytes 0x01-0x03 are dropped, and so are bytes that
// are not UTF-8. Pure function, callable from any thread. The input must be
// UTF-8: output of this function fed back in would be read as UTF-8 again.
#pragma once

#include <cstddef>

// Filters `src_len` bytes of `src` into `dst`, which is always NUL-terminated
// when dst_cap > 0. Returns the bytes written (at most dst_cap - 1); with a
// NULL `src`, src_len 0, NULL `dst` or dst_cap 0 it writes the empty string
// where it can and returns 0.
size_t vl_strip_emoji(const char *src, size_t src_len, char *dst, size_t dst_cap);

// Cuts Mac OS Roman text to `max_len` bytes (max_len >= 1) with an ellipsis
// (0xC9) as its last byte when it is longer, or when `more` says that an
// earlier step already left part of it out (then the ellipsis is appended,
// or takes the last byte when the text is max_len bytes long). `text` has
// room for max_len + 1 bytes. Returns the new length.
size_t vl_mac_text_cut(char *text, size_t max_len, bool more);

// Mac OS Roman's ellipsis.
#define VL_MAC_ELLIPSIS 0xC9
