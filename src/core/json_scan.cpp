// The lenient JSON walk of json_scan.h. Strings are crossed with memchr, so a
// document that is mostly text goes by at memory speed.
#include "core/json_scan.h"

#include <cstring>

const char *json_scan_ws(const char *p, const char *end) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
        p++;
    return p;
}

// Past the string opening at p (a quote); NULL when it does not end.
static const char *scan_string(const char *p, const char *end) {
    for (const char *q = p + 1; q < end;) {
        const auto *quote = static_cast<const char *>(memchr(q, '"', (size_t)(end - q)));
        if (!quote) return nullptr;
        // A quote after an odd number of backslashes is part of the string.
        size_t slashes = 0;
        while (quote - slashes > p + 1 && quote[-1 - (ptrdiff_t)slashes] == '\\')
            slashes++;
        if (slashes % 2 == 0) return quote + 1;
        q = quote + 1;
    }
    return nullptr;
}

const char *json_scan_value(const char *p, const char *end) {
    if (p >= end) return nullptr;
    if (*p == '"') return scan_string(p, end);
    if (*p != '{' && *p != '[') {
        const char *start = p;
        while (p < end && !strchr(",}] \t\r\n:", *p))
            p++;
        return p > start ? p : nullptr;
    }
    size_t depth = 0;
    while (p < end) {
        char ch = *p;
        if (ch == '"') {
            p = scan_string(p, end);
            if (!p) return nullptr;
            continue;
        }
        if (ch == '{' || ch == '[') depth++;
        if ((ch == '}' || ch == ']') && --depth == 0) return p + 1;
        p++;
    }
    return nullptr;
}

bool json_enter(json_cursor *c, char open) {
    c->p = json_scan_ws(c->p, c->end);
    if (c->p >= c->end || *c->p != open) {
        c->bad = true;
        return false;
    }
    c->p++;
    return true;
}

// Before the next member or element: false at the closing bracket (passed) or
// when bad; a comma between two is passed.
static bool next_item(json_cursor *c, char close) {
    if (c->bad) return false;
    c->p = json_scan_ws(c->p, c->end);
    if (c->p < c->end && *c->p == close) {
        c->p++;
        return false;
    }
    if (c->p < c->end && *c->p == ',') c->p = json_scan_ws(c->p + 1, c->end);
    if (c->p >= c->end) {
        c->bad = true;
        return false;
    }
    return true;
}

bool json_next_key(json_cursor *c, std::string_view *key) {
    if (!next_item(c, '}')) return false;
    const char *after = *c->p == '"' ? scan_string(c->p, c->end) : nullptr;
    if (!after) {
        c->bad = true;
        return false;
    }
    *key = std::string_view(c->p + 1, (size_t)(after - 1 - (c->p + 1)));
    c->p = json_scan_ws(after, c->end);
    if (c->p >= c->end || *c->p != ':') {
        c->bad = true;
        return false;
    }
    c->p = json_scan_ws(c->p + 1, c->end);
    if (c->p >= c->end) { // a key without its value
        c->bad = true;
        return false;
    }
    return true;
}

bool json_next_element(json_cursor *c) {
    return next_item(c, ']');
}

bool json_skip(json_cursor *c, std::string_view *value) {
    if (c->bad) return false;
    c->p = json_scan_ws(c->p, c->end);
    const char *after = json_scan_value(c->p, c->end);
    if (!after) {
        c->bad = true;
        return false;
    }
    if (value) *value = std::string_view(c->p, (size_t)(after - c->p));
    c->p = after;
    return true;
}
