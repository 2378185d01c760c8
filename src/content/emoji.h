// Emoji filter: Discord text into bytes the Mac can draw.
//
// Custom server emoji "<:name:id>" (and animated "<a:name:id>") become
// "(name)", a fixed set of common Unicode emoji become short words such as
// "(fire)", every other multi-byte UTF-8 character is removed, and control
// bytes other than tab, line feed, carriage return and the style bytes
// 0x01-0x03 are dropped. Pure function, callable from any thread.
#pragma once

#include <cstddef>

// Filters `src_len` bytes of `src` into `dst`, which is always NUL-terminated
// when dst_cap > 0. Returns the bytes written (at most dst_cap - 1); with a
// NULL `src`, src_len 0, NULL `dst` or dst_cap 0 it writes the empty string
// where it can and returns 0.
size_t vl_strip_emoji(const char *src, size_t src_len, char *dst, size_t dst_cap);
