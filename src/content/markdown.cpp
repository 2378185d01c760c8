// Markdown styling. The input is copied once; the output is written over the
// caller's buffer while the copy is read. Rules are tried in a fixed order at
// every position that holds a marker byte, and a marker only acts when its
// closing marker exists further on, so the walk is one pass with forward
// searches.
#include "content/markdown.h"

#include <cstdlib>
#include <cstring>

namespace {

struct out_buf {
    char *text;
    size_t cap;
    size_t count; // full result length, also past the capacity
};

void emit(out_buf *o, char c) {
    if (o->count < o->cap - 1) o->text[o->count] = c;
    o->count++;
}

void emit_span(out_buf *o, const char *bytes, size_t n) {
    if (o->count < o->cap - 1) {
        size_t room = o->cap - 1 - o->count;
        memcpy(o->text + o->count, bytes, n < room ? n : room);
    }
    o->count += n;
}

bool starts_with(const char *text, size_t len, size_t pos, const char *marker, size_t marker_len) {
    return pos <= len && len - pos >= marker_len && memcmp(text + pos, marker, marker_len) == 0;
}

// First position at or after `from` where the marker starts, or `len`.
size_t find_close(const char *text, size_t len, size_t from, const char *marker,
                  size_t marker_len) {
    while (from < len) {
        const void *hit = memchr(text + from, marker[0], len - from);
        if (!hit) return len;
        size_t pos = (size_t)((const char *)hit - text);
        if (starts_with(text, len, pos, marker, marker_len)) return pos;
        from = pos + 1;
    }
    return len;
}

bool at_line_start(const char *text, size_t i) {
    return i == 0 || text[i - 1] == '\n';
}

// Every rule begins with one of these bytes; runs of other bytes are copied
// as they are, which is most of any message.
bool may_start_rule(char c) {
    switch (c) {
    case '`':
    case '*':
    case '_':
    case '~':
    case '|':
    case '>':
    case '-':
        return true;
    default:
        return false;
    }
}

// Marker pairs whose text in between is emitted between `open` and `close`.
struct pair_rule {
    const char *marker;
    size_t marker_len;
    const char *open;
    const char *close;
};

// Code block: the rest of the opening line is a language name and is
// dropped; trailing blank space inside the block is trimmed.
size_t code_block(const char *in, size_t len, size_t i, out_buf *o) {
    size_t j = i + 3;
    while (j < len && in[j] != '\n' && in[j] != '`')
        j++;
    if (j < len && in[j] == '\n') j++;
    size_t close = find_close(in, len, j, "```", 3);
    size_t end = close;
    while (end > j && (in[end - 1] == '\n' || in[end - 1] == '\r' || in[end - 1] == ' '))
        end--;
    emit(o, VL_CTRL_MONOSPACE);
    emit_span(o, in + j, end - j);
    emit(o, VL_CTRL_MONOSPACE);
    return close < len ? close + 3 : len;
}

// Single-character italic markers count only at a word start, and only when
// the next marker is not the start of a doubled one.
bool italic_closes(const char *in, size_t len, size_t i, char m, size_t *close) {
    if (in[i] != m || (i + 1 < len && in[i + 1] == m)) return false;
    if (i > 0 && in[i - 1] != ' ' && in[i - 1] != '\n' && in[i - 1] != '\t') return false;
    const char marker[1] = {m};
    size_t c = find_close(in, len, i + 1, marker, 1);
    if (c >= len || (c + 1 < len && in[c + 1] == m)) return false;
    *close = c;
    return true;
}

} // namespace

size_t vl_format_markdown(char *text, size_t len, size_t cap) {
    if (!text || len == 0 || cap < 2) return 0;
    char *in = (char *)malloc(len + 1);
    if (!in) return len;
    memcpy(in, text, len);
    in[len] = '\0';

    static const pair_rule pairs[] = {
        {"`", 1, "\x03", "\x03"},
        {"***", 3, "\x01\x02", "\x02\x01"},
        {"**", 2, "\x01", "\x01"},
    };
    static const pair_rule plain_pairs[] = {
        {"~~", 2, "", ""},
        {"||", 2, "", ""},
    };

    out_buf o = {text, cap, 0};
    size_t i = 0;
    while (i < len) {
        if (!may_start_rule(in[i])) {
            size_t run = i + 1;
            while (run < len && !may_start_rule(in[run]))
                run++;
            emit_span(&o, in + i, run - i);
            i = run;
            continue;
        }
        if (starts_with(in, len, i, "```", 3)) {
            i = code_block(in, len, i, &o);
            continue;
        }
        bool done = false;
        for (const pair_rule &r : pairs) {
            if (!starts_with(in, len, i, r.marker, r.marker_len)) continue;
            size_t close = find_close(in, len, i + r.marker_len, r.marker, r.marker_len);
            if (close >= len) continue;
            emit_span(&o, r.open, strlen(r.open));
            emit_span(&o, in + i + r.marker_len, close - i - r.marker_len);
            emit_span(&o, r.close, strlen(r.close));
            i = close + r.marker_len;
            done = true;
            break;
        }
        if (done) continue;
        size_t close = 0;
        if (italic_closes(in, len, i, '*', &close) || italic_closes(in, len, i, '_', &close)) {
            emit(&o, VL_CTRL_ITALIC);
            emit_span(&o, in + i + 1, close - i - 1);
            emit(&o, VL_CTRL_ITALIC);
            i = close + 1;
            continue;
        }
        for (const pair_rule &r : plain_pairs) {
            if (!starts_with(in, len, i, r.marker, r.marker_len)) continue;
            size_t c = find_close(in, len, i + r.marker_len, r.marker, r.marker_len);
            if (c >= len) continue;
            emit_span(&o, in + i + r.marker_len, c - i - r.marker_len);
            i = c + r.marker_len;
            done = true;
            break;
        }
        if (done) continue;
        if (in[i] == '>' && at_line_start(in, i)) {
            size_t used = starts_with(in, len, i, ">>> ", 4) ? 4
                          : starts_with(in, len, i, "> ", 2) ? 2
                                                             : 0;
            if (used) {
                emit(&o, (char)VL_MAC_PILCROW);
                emit(&o, ' ');
                i += used;
                continue;
            }
        }
        if ((in[i] == '-' || in[i] == '*') && at_line_start(in, i) && i + 1 < len &&
            in[i + 1] == ' ') {
            emit_span(&o, "  \xA5 ", 4);
            i += 2;
            continue;
        }
        emit(&o, in[i]);
        i++;
    }

    text[o.count < cap ? o.count : cap - 1] = '\0';
    free(in);
    return o.count;
}
