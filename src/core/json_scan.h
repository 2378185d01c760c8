// A walk over JSON text that builds nothing: it finds where members and
// elements start and end so that a caller can read a few top-level fields, or
// hand each piece of a large document to a parser of its own, without a
// parse of the whole.
//
// The walk is lenient: it checks only what it needs to find its way (quotes,
// brackets, colons), so a piece it hands on is judged by whoever parses it.
// Every step stays within `end`; none reads a NUL as the end of the text.
#pragma once

#include <cstddef>
#include <string_view>

struct json_cursor {
    const char *p;
    const char *end;
    bool bad; // the text broke off, or is not JSON where a step expected it
};

// Past the blanks at p.
const char *json_scan_ws(const char *p, const char *end);
// Past the value starting at p (string, object, array or scalar); NULL when it
// does not end before `end`.
const char *json_scan_value(const char *p, const char *end);

// Enters the object ('{') or array ('[') at the cursor; false (and bad) when
// the text there is something else.
bool json_enter(json_cursor *c, char open);
// The next member of the entered object: its key as written between the
// quotes (escapes left as they are), the cursor left at its value, which
// starts before `end`. False at the object's end (the cursor then past it) or
// when bad.
bool json_next_key(json_cursor *c, std::string_view *key);
// The next element of the entered array, the cursor left at it. False at the
// array's end (the cursor then past it) or when bad.
bool json_next_element(json_cursor *c);
// Passes the value at the cursor; `value`, when given, gets its text. False
// (and bad) when it does not end.
bool json_skip(json_cursor *c, std::string_view *value = nullptr);
