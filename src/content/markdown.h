// Markdown styling: Discord markdown into the Mac client's style bytes.
//
// Bold, italic and code spans become toggling control bytes, block quotes
// and list bullets become Mac OS Roman signs, strike-through and spoiler
// markers are dropped. Markers are never nested (bold italic "***" aside);
// an unclosed marker stays as plain text. Works in place; pure function.
//
// The markup of today's client is written out as its client shows it in
// English: a heading line ("# ", "## ", "### ") is bold without its marker, a
// subtext line ("-# ") loses its marker, "[text](url)" becomes "text (url)",
// "<https://...>" the bare URL and "<t:unix:style>" the date or time in the
// zone and at the moment the caller's clock gives. Code spans and blocks keep
// what they hold; a backslash before "#", "[", "<" or "-" shows the marker
// itself and keeps it from acting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#define VL_CTRL_BOLD 0x01
#define VL_CTRL_ITALIC 0x02
#define VL_CTRL_MONOSPACE 0x03

// Mac OS Roman signs written for a block quote and a list bullet.
#define VL_MAC_PILCROW 0xA6
#define VL_MAC_BULLET 0xA5

// The moment a message is shown and the zone its timestamps are shown in,
// passed in so that the formatter reads neither the clock nor the process's
// settings of its own.
struct vl_markup_clock {
    int64_t now; // Unix seconds; the relative style ("3 days ago") counts from here
    // Breaks Unix seconds into calendar time in the zone wanted; false when it
    // cannot, and the timestamp is then left as written.
    bool (*local_time)(int64_t when, struct tm *out);
};

// The relay's local zone: the process's TZ, read at its first use.
bool vl_markup_local_time(int64_t when, struct tm *out);

// `text` holds `len` input bytes and has room for `cap` bytes; the styled
// result replaces it, NUL-terminated. Returns the full result length; when
// that is `cap` or more only cap - 1 bytes were kept. NULL `text`, len 0 or
// cap < 2: nothing done, 0. If the working copy cannot be allocated the text
// is left as it was and `len` is returned. Without a `clock`, timestamps stay
// as written.
size_t vl_format_markdown(char *text, size_t len, size_t cap,
                          const vl_markup_clock *clock = nullptr);

// Where the code span or code block that starts at `i` ends (the position
// after its closing marker, or `len` for a block left open), or `i` when none
// starts there. Lets the session's rewriting leave code as the formatter will.
size_t vl_markdown_code_end(const char *text, size_t len, size_t i);
