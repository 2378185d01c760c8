// Markdown styling. The input is copied once; the output is written over the
// caller's buffer while the copy is read. Rules are tried in a fixed order at
// every position that holds a marker byte, and a marker only acts when its
// closing marker exists further on, so the walk is one pass with forward
// searches.
//
// The walk takes an end position, so that a heading's line and a masked
// link's text can be walked on their own, bounded, with the result framed by
// the caller. What a style pair encloses is not styled again (the pairs do
// not nest), but the forms that only rewrite text (links, <url>, timestamps,
// escapes) still act there, since the client shows them inside any style.
#include "content/markdown.h"

#include <cmath>
#include <cstdio>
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
    case '#':
    case '[':
    case '<':
    case '\\':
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

// A code block's content starts after the opening line (whose rest is a
// language name) and runs to the closing backquotes, or to the end when the
// block is left open.
void code_block_bounds(const char *in, size_t len, size_t i, size_t *content, size_t *close) {
    size_t j = i + 3;
    while (j < len && in[j] != '\n' && in[j] != '`')
        j++;
    if (j < len && in[j] == '\n') j++;
    *content = j;
    *close = find_close(in, len, j, "```", 3);
}

// Code block: the language name is dropped; trailing blank space inside the
// block is trimmed.
size_t code_block(const char *in, size_t len, size_t i, out_buf *o) {
    size_t j = 0, close = 0;
    code_block_bounds(in, len, i, &j, &close);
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

struct walk_state {
    const vl_markup_clock *clock;
    bool in_heading; // the whole line is bold already: bold markers only drop
};

void walk(const char *in, size_t from, size_t len, out_buf *o, const walk_state *st);

// ---------------------------------------------------------------- timestamps

const char *const month_names[12] = {"January",   "February", "March",    "April",
                                     "May",       "June",     "July",     "August",
                                     "September", "October",  "November", "December"};
const char *const day_names[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};

// The furthest moment a client's date can hold (its calendar's limit, in
// seconds either side of 1970); a timestamp beyond it is left as written.
const int64_t max_timestamp = 8640000000000ll;

int64_t round_half_up(double v) {
    return static_cast<int64_t>(std::floor(v + 0.5));
}

// The relative wording the client shows, with its thresholds: up to 44
// seconds "a few seconds", then minutes below 45, hours below 22, days below
// 26, months below 11 (a month being 146097/4800 days), then years; each unit
// rounded, one of it written "a"/"an".
void relative_phrase(int64_t diff, char *out, size_t n) {
    double s = std::fabs(static_cast<double>(diff));
    int64_t seconds = round_half_up(s);
    int64_t minutes = round_half_up(s / 60);
    int64_t hours = round_half_up(s / 3600);
    int64_t days = round_half_up(s / 86400);
    double months_exact = s / 86400 * 4800 / 146097;
    int64_t months = round_half_up(months_exact);
    int64_t years = round_half_up(months_exact / 12);
    char span[48];
    if (seconds <= 44)
        snprintf(span, sizeof span, "a few seconds");
    else if (minutes <= 1)
        snprintf(span, sizeof span, "a minute");
    else if (minutes < 45)
        snprintf(span, sizeof span, "%lld minutes", (long long)minutes);
    else if (hours <= 1)
        snprintf(span, sizeof span, "an hour");
    else if (hours < 22)
        snprintf(span, sizeof span, "%lld hours", (long long)hours);
    else if (days <= 1)
        snprintf(span, sizeof span, "a day");
    else if (days < 26)
        snprintf(span, sizeof span, "%lld days", (long long)days);
    else if (months <= 1)
        snprintf(span, sizeof span, "a month");
    else if (months < 11)
        snprintf(span, sizeof span, "%lld months", (long long)months);
    else if (years <= 1)
        snprintf(span, sizeof span, "a year");
    else
        snprintf(span, sizeof span, "%lld years", (long long)years);
    snprintf(out, n, diff > 0 ? "in %s" : "%s ago", span);
}

// One timestamp in the style asked, in the client's English forms: t "16:20",
// T "16:20:30", d "20/04/2021", D "20 April 2021", f (the default) "20 April
// 2021 16:20", F "Tuesday, 20 April 2021 16:20", R as relative_phrase. False
// when the style is not one of the client's or the zone cannot place the
// moment.
bool timestamp_text(int64_t when, char style, const vl_markup_clock *clock, char *out, size_t n) {
    if (style == 'R') {
        relative_phrase(when - clock->now, out, n);
        return true;
    }
    struct tm tm {};
    if (!clock->local_time || !clock->local_time(when, &tm)) return false;
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_wday < 0 || tm.tm_wday > 6) return false;
    long long year = (long long)tm.tm_year + 1900;
    const char *month = month_names[tm.tm_mon];
    switch (style) {
    case 't':
        snprintf(out, n, "%02d:%02d", tm.tm_hour, tm.tm_min);
        return true;
    case 'T':
        snprintf(out, n, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
        return true;
    case 'd':
        snprintf(out, n, "%02d/%02d/%04lld", tm.tm_mday, tm.tm_mon + 1, year);
        return true;
    case 'D':
        snprintf(out, n, "%d %s %lld", tm.tm_mday, month, year);
        return true;
    case 'f':
        snprintf(out, n, "%d %s %lld %02d:%02d", tm.tm_mday, month, year, tm.tm_hour, tm.tm_min);
        return true;
    case 'F':
        snprintf(out, n, "%s, %d %s %lld %02d:%02d", day_names[tm.tm_wday], tm.tm_mday, month, year,
                 tm.tm_hour, tm.tm_min);
        return true;
    default:
        return false;
    }
}

// "<t:" Unix seconds (a minus sign allowed), then ">" or ":" and a style
// letter and ">". Returns the position after it, or `i` when it is not one
// or cannot be shown.
size_t timestamp_form(const char *in, size_t len, size_t i, out_buf *o, const walk_state *st) {
    if (!st->clock || !starts_with(in, len, i, "<t:", 3)) return i;
    size_t j = i + 3;
    bool negative = j < len && in[j] == '-';
    if (negative) j++;
    int64_t value = 0;
    size_t digits = 0;
    while (j < len && in[j] >= '0' && in[j] <= '9') {
        value = value * 10 + (in[j] - '0');
        if (++digits > 13 || value > max_timestamp) return i;
        j++;
    }
    if (digits == 0 || j >= len) return i;
    char style = 'f';
    if (in[j] == ':') {
        if (j + 2 >= len || in[j + 2] != '>') return i;
        style = in[j + 1];
        j += 2;
    }
    if (in[j] != '>') return i;
    char text[96];
    if (!timestamp_text(negative ? -value : value, style, st->clock, text, sizeof text)) return i;
    emit_span(o, text, strlen(text));
    return j + 1;
}

// ---------------------------------------------------------------- links

// Length of "http://" or "https://" at `i`, or 0.
size_t url_scheme(const char *in, size_t len, size_t i) {
    if (starts_with(in, len, i, "https://", 8)) return 8;
    if (starts_with(in, len, i, "http://", 7)) return 7;
    return 0;
}

bool url_byte(char c) {
    return c != ' ' && c != '\n' && c != '\r' && c != '\t' && c != '<' && c != '>';
}

// "<https://...>", the form that keeps the client from showing a preview: the
// bare URL.
size_t angle_url_form(const char *in, size_t len, size_t i, out_buf *o) {
    if (in[i] != '<') return i;
    size_t scheme = url_scheme(in, len, i + 1);
    if (!scheme) return i;
    size_t j = i + 1 + scheme;
    while (j < len && url_byte(in[j]))
        j++;
    if (j >= len || in[j] != '>' || j == i + 1 + scheme) return i;
    emit_span(o, in + i + 1, j - i - 1);
    return j + 1;
}

// "[text](url)" with an http(s) URL, which may itself be in angle brackets
// and may hold balanced parentheses: "text (url)", or the URL alone when the
// text is the URL itself. The text takes the styles of the line.
size_t masked_link_form(const char *in, size_t len, size_t i, out_buf *o, const walk_state *st) {
    if (in[i] != '[') return i;
    size_t close = i + 1;
    while (close < len && in[close] != ']' && in[close] != '\n')
        close++;
    if (close >= len || in[close] != ']' || close == i + 1) return i;
    if (close + 1 >= len || in[close + 1] != '(') return i;
    size_t u = close + 2;
    bool angled = u < len && in[u] == '<';
    if (angled) u++;
    size_t scheme = url_scheme(in, len, u);
    if (!scheme) return i;
    size_t j = u + scheme;
    int depth = 0;
    while (j < len && url_byte(in[j])) {
        if (in[j] == '(') depth++;
        if (in[j] == ')' && depth-- == 0) break;
        j++;
    }
    size_t url_end = j;
    if (angled) {
        if (j >= len || in[j] != '>') return i;
        j++;
    }
    if (j >= len || in[j] != ')' || url_end == u + scheme) return i;
    size_t text_len = close - i - 1;
    size_t url_len = url_end - u;
    if (text_len == url_len && memcmp(in + i + 1, in + u, url_len) == 0) {
        emit_span(o, in + u, url_len);
    } else {
        walk(in, i + 1, close, o, st);
        emit_span(o, " (", 2);
        emit_span(o, in + u, url_len);
        emit(o, ')');
    }
    return j + 1;
}

// ---------------------------------------------------------------- text forms

bool escapable(char c) {
    return c == '#' || c == '[' || c == '<' || c == '-';
}

// The forms that rewrite text without styling it; the position after the
// form, or `i` when none is at `i`.
size_t text_form(const char *in, size_t len, size_t i, out_buf *o, const walk_state *st) {
    if (in[i] == '\\' && i + 1 < len && escapable(in[i + 1])) {
        emit(o, in[i + 1]);
        return i + 2;
    }
    if (in[i] == '<') {
        size_t next = timestamp_form(in, len, i, o, st);
        return next != i ? next : angle_url_form(in, len, i, o);
    }
    if (in[i] == '[') return masked_link_form(in, len, i, o, st);
    return i;
}

// What a style pair encloses: copied, code spans as written, with the text
// forms rewritten.
void emit_enclosed(const char *in, size_t from, size_t to, out_buf *o, const walk_state *st) {
    size_t i = from;
    while (i < to) {
        if (in[i] == '`') {
            size_t end = vl_markdown_code_end(in, to, i);
            if (end != i) {
                emit_span(o, in + i, end - i);
                i = end;
                continue;
            }
        }
        size_t next = text_form(in, to, i, o, st);
        if (next != i) {
            i = next;
            continue;
        }
        emit(o, in[i]);
        i++;
    }
}

// ---------------------------------------------------------------- lines

// Whether the rest of the line from `i` holds something other than blanks.
bool line_has_text(const char *in, size_t len, size_t i) {
    for (; i < len && in[i] != '\n'; i++)
        if (in[i] != ' ' && in[i] != '\t' && in[i] != '\r') return true;
    return false;
}

// A heading ("# " to "### ") at a line's start: its line walked on its own,
// framed in bold. Returns the position of the line's end, or `i`.
size_t heading_line(const char *in, size_t len, size_t i, out_buf *o, const walk_state *st) {
    size_t level = 0;
    while (i + level < len && in[i + level] == '#' && level < 4)
        level++;
    if (level == 0 || level > 3 || i + level >= len || in[i + level] != ' ') return i;
    size_t start = i + level + 1;
    if (!line_has_text(in, len, start)) return i;
    const void *nl = memchr(in + start, '\n', len - start);
    size_t eol = nl ? (size_t)((const char *)nl - in) : len;
    walk_state inner = *st;
    inner.in_heading = true;
    emit(o, VL_CTRL_BOLD);
    walk(in, start, eol, o, &inner);
    emit(o, VL_CTRL_BOLD);
    return eol;
}

void walk(const char *in, size_t from, size_t len, out_buf *o, const walk_state *st) {
    static const pair_rule pairs[] = {
        {"`", 1, "\x03", "\x03"},
        {"***", 3, "\x01\x02", "\x02\x01"},
        {"**", 2, "\x01", "\x01"},
    };
    // Inside a heading, where the whole line is bold already.
    static const pair_rule heading_pairs[] = {
        {"`", 1, "\x03", "\x03"},
        {"***", 3, "\x02", "\x02"},
        {"**", 2, "", ""},
    };
    static const pair_rule plain_pairs[] = {
        {"~~", 2, "", ""},
        {"||", 2, "", ""},
    };

    size_t i = from;
    size_t quoted_from = (size_t)-1; // where a line's text starts after "> "
    while (i < len) {
        if (!may_start_rule(in[i])) {
            size_t run = i + 1;
            while (run < len && !may_start_rule(in[run]))
                run++;
            emit_span(o, in + i, run - i);
            i = run;
            continue;
        }
        if (starts_with(in, len, i, "```", 3)) {
            i = code_block(in, len, i, o);
            continue;
        }
        bool done = false;
        for (const pair_rule &r : st->in_heading ? heading_pairs : pairs) {
            if (!starts_with(in, len, i, r.marker, r.marker_len)) continue;
            size_t close = find_close(in, len, i + r.marker_len, r.marker, r.marker_len);
            if (close >= len) continue;
            emit_span(o, r.open, strlen(r.open));
            if (r.marker[0] == '`')
                emit_span(o, in + i + 1, close - i - 1);
            else
                emit_enclosed(in, i + r.marker_len, close, o, st);
            emit_span(o, r.close, strlen(r.close));
            i = close + r.marker_len;
            done = true;
            break;
        }
        if (done) continue;
        size_t close = 0;
        if (italic_closes(in, len, i, '*', &close) || italic_closes(in, len, i, '_', &close)) {
            emit(o, VL_CTRL_ITALIC);
            emit_enclosed(in, i + 1, close, o, st);
            emit(o, VL_CTRL_ITALIC);
            i = close + 1;
            continue;
        }
        for (const pair_rule &r : plain_pairs) {
            if (!starts_with(in, len, i, r.marker, r.marker_len)) continue;
            size_t c = find_close(in, len, i + r.marker_len, r.marker, r.marker_len);
            if (c >= len) continue;
            emit_enclosed(in, i + r.marker_len, c, o, st);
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
                emit(o, (char)VL_MAC_PILCROW);
                emit(o, ' ');
                i += used;
                quoted_from = i;
                continue;
            }
        }
        // A heading or a subtext line may also open a quoted line.
        bool line_start = at_line_start(in, i) || i == quoted_from;
        if (in[i] == '#' && line_start && !st->in_heading) {
            size_t eol = heading_line(in, len, i, o, st);
            if (eol != i) {
                i = eol;
                continue;
            }
        }
        if (in[i] == '-' && line_start && starts_with(in, len, i, "-# ", 3) &&
            line_has_text(in, len, i + 3)) {
            i += 3;
            continue;
        }
        if ((in[i] == '-' || in[i] == '*') && at_line_start(in, i) && i + 1 < len &&
            in[i + 1] == ' ') {
            emit_span(o, "  \xA5 ", 4);
            i += 2;
            continue;
        }
        size_t next = text_form(in, len, i, o, st);
        if (next != i) {
            i = next;
            continue;
        }
        emit(o, in[i]);
        i++;
    }
}

} // namespace

bool vl_markup_local_time(int64_t when, struct tm *out) {
    if (!out) return false;
    time_t t = static_cast<time_t>(when);
    return localtime_r(&t, out) != nullptr;
}

size_t vl_markdown_code_end(const char *text, size_t len, size_t i) {
    if (!text || i >= len || text[i] != '`') return i;
    if (starts_with(text, len, i, "```", 3)) {
        size_t content = 0, close = 0;
        code_block_bounds(text, len, i, &content, &close);
        return close < len ? close + 3 : len;
    }
    size_t close = find_close(text, len, i + 1, "`", 1);
    return close < len ? close + 1 : i;
}

size_t vl_format_markdown(char *text, size_t len, size_t cap, const vl_markup_clock *clock) {
    if (!text || len == 0 || cap < 2) return 0;
    char *in = (char *)malloc(len + 1);
    if (!in) return len;
    memcpy(in, text, len);
    in[len] = '\0';

    out_buf o = {text, cap, 0};
    walk_state st = {clock, false};
    walk(in, 0, len, &o, &st);

    text[o.count < cap ? o.count : cap - 1] = '\0';
    free(in);
    return o.count;
}
