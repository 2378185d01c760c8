// Message encoding: one chat message as the Mac's message record, and batches
// of them.
//
// Every message that reaches the Mac (first pages, history, direct messages,
// live events) goes through encode_one_message. Text passes mention
// resolution, then the emoji filter, then markdown styling, in that order:
// mentions must be resolved before the filter drops the characters of names it
// cannot show, and styling must come last because the filter would remove the
// style bytes' neighbours otherwise.
//
// Records are written with the KLP primitives rather than the codec's record
// builder because a message can carry many attachments. The room a record
// needs is computed before it is written (encode_record_room), so a record is
// either written whole or not at all: a field that did not fit would shift
// every later field and leave the Mac reading garbage. The attachment count is
// one byte on the wire, so at most 255 attachments are listed.
//
// Encoding has side effects on the session: short IDs for messages and
// authors, avatar and attachment URLs in the image cache, authors in the
// sent-avatar tracker.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "client.h"
#include "log.h"
#include "markdown.h"
#include "relay.h"

#define TEXT_BUF_SIZE 4096
#define MAX_RECORD_ATTACHMENTS 255

namespace {

bool str_eq(const char *a, const char *b) {
    return a && b && strcmp(a, b) == 0;
}

uint16_t short_of(idmap *map, const char *snowflake) {
    int id = idmap_get_short(map, snowflake);
    return id < 0 ? KLP_ID_NONE : static_cast<uint16_t>(id);
}

bool is_image(const cJSON *attachment) {
    const char *type = json_string(attachment, "content_type");
    return type && strncmp(type, "image/", 6) == 0;
}

const char *attachment_url(const cJSON *attachment) {
    const char *url = json_string(attachment, "proxy_url");
    return url ? url : json_string(attachment, "url");
}

int avatar_size(client *c) {
    return c->relay ? c->relay->config.avatar_size : 24;
}

// "global_name", else "username"; NULL when neither is there.
const char *display_name(const cJSON *user) {
    const char *name = json_string(user, "global_name");
    return name ? name : json_string(user, "username");
}

int attachment_count(const cJSON *message) {
    int n = cJSON_GetArraySize(json_array(message, "attachments"));
    return std::min(n, MAX_RECORD_ATTACHMENTS);
}

// Appends what fits of `s` to `out`, bounded by `cap` bytes in all.
bool append_bounded(std::string &out, const char *s, size_t n, size_t cap) {
    size_t room = cap - out.size();
    out.append(s, std::min(n, room));
    return n <= room;
}

// Length of a run of 1-23 digits ending in '>' at p, or 0.
size_t mention_digits(const char *p) {
    size_t n = 0;
    while (p[n] >= '0' && p[n] <= '9') {
        if (++n > 23) return 0;
    }
    return (n > 0 && p[n] == '>') ? n : 0;
}

const char *mentioned_user_name(const cJSON *mentions, const std::string &id) {
    const cJSON *u = nullptr;
    cJSON_ArrayForEach(u, mentions) {
        if (str_eq(json_string(u, "id"), id.c_str())) return display_name(u);
    }
    return nullptr;
}

const char *cached_channel_name(client *c, const std::string &id) {
    for (int i = 0; i < c->channel_cache_count; i++) {
        const cJSON *ch = nullptr;
        cJSON_ArrayForEach(ch, c->channel_cache[i].channels) {
            if (str_eq(json_string(ch, "id"), id.c_str())) return json_string(ch, "name");
        }
    }
    return nullptr;
}

const cJSON *find_in_batch(const cJSON *batch, const char *id) {
    const cJSON *m = nullptr;
    cJSON_ArrayForEach(m, batch) {
        if (str_eq(json_string(m, "id"), id)) return m;
    }
    return nullptr;
}

// Writes fields one after another; the first that does not fit fails the
// whole record.
struct record_writer {
    uint8_t *out;
    size_t room;
    size_t off = 0;
    bool ok = true;

    void put(size_t n) {
        if (n == 0) ok = false;
        off += n;
    }
    void u8(uint8_t v) {
        if (ok) put(klp_encode_u8(out + off, room - off, v));
    }
    void u16(uint16_t v) {
        if (ok) put(klp_encode_u16(out + off, room - off, v));
    }
    void u32(uint32_t v) {
        if (ok) put(klp_encode_u32(out + off, room - off, v));
    }
    void str(const char *s, size_t max) {
        if (ok) put(klp_encode_string(out + off, room - off, s, max));
    }
};

} // namespace

int64_t parse_iso_timestamp(const char *text) {
    if (!text || !text[0]) return 0;
    int year, month, day, hour, minute, second;
    if (sscanf(text, "%d-%d-%dT%d:%d:%d", &year, &month, &day, &hour, &minute, &second) != 6)
        return 0;
    // Out-of-range numbers would overflow the broken-down time below.
    for (int v : {year, month, day, hour, minute, second})
        if (v < -1000000 || v > 1000000) return 0;
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return static_cast<int64_t>(timegm(&tm));
}

void resolve_mentions_in_place(char *text, size_t text_size, const cJSON *mentions, client *c) {
    if (!text || text_size == 0) return;
    const size_t cap = TEXT_BUF_SIZE - 1;
    std::string out;
    const char *p = text;
    while (*p && out.size() < cap) {
        if (p[0] == '<' && (p[1] == '@' || p[1] == '#')) {
            bool user = p[1] == '@';
            size_t skip = (user && p[2] == '!') ? 3 : 2;
            size_t digits = mention_digits(p + skip);
            if (digits > 0) {
                std::string id(p + skip, digits);
                const char *name =
                    user ? mentioned_user_name(mentions, id) : cached_channel_name(c, id);
                if (!name) name = id.c_str();
                if (append_bounded(out, user ? "@" : "#", 1, cap))
                    append_bounded(out, name, strlen(name), cap);
                p += skip + digits + 1;
                continue;
            }
        }
        out.push_back(*p++);
    }
    safe_strcpy(text, out.c_str(), text_size);
}

void process_text(char *text, size_t text_size, const cJSON *mentions, client *c) {
    if (!text || text_size == 0) return;
    resolve_mentions_in_place(text, text_size, mentions, c);
    std::vector<char> scratch(TEXT_BUF_SIZE);
    strip_emoji_text(text, scratch.data(), scratch.size());
    safe_strcpy(text, scratch.data(), text_size);
    vl_format_markdown(text, strlen(text), text_size);
}

size_t encode_record_room(const cJSON *message) {
    return KLP_RECORD_MAX +
           static_cast<size_t>(attachment_count(message)) * KLP_RECORD_ATTACHMENT_SIZE;
}

size_t encode_one_message(client *c, const cJSON *message, uint8_t *out, size_t out_size,
                          const cJSON *batch) {
    const char *id = json_string(message, "id");
    if (!c || !id || !out) return 0;

    uint16_t msg_sid = short_of(&c->message_map, id);
    const cJSON *author = json_object(message, "author");
    const char *author_id = json_string(author, "id");
    if (!author_id) author_id = "0";
    uint16_t author_sid = short_of(&c->user_map, author_id);
    const char *raw_name = display_name(author);
    char author_name[64];
    strip_emoji_text(raw_name ? raw_name : "Unknown", author_name, sizeof author_name);

    int64_t ts = parse_iso_timestamp(json_string(message, "timestamp"));
    uint32_t timestamp = (ts > 0 && ts <= 0xFFFFFFFFll) ? static_cast<uint32_t>(ts) : 0;
    uint8_t flags = 0;
    if (cJSON_IsString(cJSON_GetObjectItem(message, "edited_timestamp"))) flags |= KLP_MSGF_EDITED;
    if (json_bool_true(author, "bot")) flags |= KLP_MSGF_BOT;
    const char *reply_id = json_string(json_object(message, "message_reference"), "message_id");
    uint16_t reply_sid = KLP_ID_NONE;
    if (reply_id) {
        flags |= KLP_MSGF_REPLY;
        reply_sid = short_of(&c->message_map, reply_id);
    }

    uint16_t avatar_id = KLP_ID_NONE;
    if (strcmp(author_id, "0") != 0) {
        char url[512];
        build_avatar_url(url, sizeof url, author_id, json_string(author, "avatar"), avatar_size(c));
        if (!avatar_was_sent(c, author_id)) {
            avatar_mark_sent(c, author_id);
            image_cache_put(c, url, next_image_id(c), VL_IMAGE_ORIGIN_AVATAR);
        }
        int cached = image_cache_lookup_url(c, url);
        if (cached >= 0) avatar_id = static_cast<uint16_t>(cached);
    }

    std::vector<char> text(TEXT_BUF_SIZE);
    safe_strcpy(text.data(), json_string(message, "content"), text.size());
    process_text(text.data(), text.size(), json_array(message, "mentions"), c);

    int type = json_int(message, "type", 0);
    if (type == 7 || (type >= 8 && type <= 11)) {
        flags |= KLP_MSGF_SYSTEM;
        snprintf(text.data(), text.size(),
                 type == 7 ? "%s joined the server" : "%s boosted the server!", author_name);
    } else if (type != 0 && !(type >= 19 && type <= 22)) {
        return 0;
    }

    char reply_author[64] = "";
    char reply_text[128] = "";
    if (reply_id) {
        const cJSON *ref = json_object(message, "referenced_message");
        if (!ref) ref = find_in_batch(batch, reply_id);
        if (ref) {
            strip_emoji_text(display_name(json_object(ref, "author")), reply_author,
                             sizeof reply_author);
            const char *content = json_string(ref, "content");
            if (content) {
                char raw[256];
                safe_strcpy(raw, content, sizeof raw);
                strip_emoji_text(raw, reply_text, sizeof reply_text);
                if (strlen(reply_text) > KLP_MAX_REPLY_EXCERPT)
                    reply_text[KLP_MAX_REPLY_EXCERPT] = '\0';
            }
        }
    }

    const cJSON *attachments = json_array(message, "attachments");
    int n_attach = attachment_count(message);
    if (n_attach > 0) flags |= KLP_MSGF_ATTACHMENTS;

    if (out_size < encode_record_room(message)) return 0;
    record_writer w{out, out_size};
    w.u16(msg_sid);
    w.u16(author_sid);
    w.u32(timestamp);
    w.u8(flags);
    w.u16(reply_sid);
    w.str(author_name, KLP_MAX_NAME);
    w.str(text.data(), KLP_MAX_TEXT);
    if (n_attach > 0) {
        w.u8(static_cast<uint8_t>(n_attach));
        int i = 0;
        const cJSON *a = nullptr;
        cJSON_ArrayForEach(a, attachments) {
            if (i++ >= n_attach) break;
            const char *filename = json_string(a, "filename");
            uint16_t image_id = KLP_ID_NONE;
            bool image = is_image(a);
            const char *url = image ? attachment_url(a) : nullptr;
            if (url) {
                image_id = image_cache_put(c, url, next_image_id(c), VL_IMAGE_ORIGIN_ATTACHMENT);
                vlr_log_info("ATTACH ENCODE: id=%u file=%s", image_id, filename ? filename : "?");
            }
            w.str(filename ? filename : "file", KLP_MAX_FILENAME);
            w.u8(image ? 0 : 1);
            w.u16(image_id);
        }
    }
    w.u16(avatar_id);
    if (reply_id) {
        w.str(reply_author, KLP_MAX_REPLY_AUTHOR);
        w.str(reply_text, KLP_MAX_REPLY_EXCERPT);
    }
    return w.ok ? w.off : 0;
}

void reverse_message_page(cJSON *page) {
    // Detach everything first: rebuilding the list avoids leaning on the
    // library's insert-at-index bookkeeping of the list tail.
    std::vector<cJSON *> items;
    while (cJSON_GetArraySize(page) > 0)
        items.push_back(cJSON_DetachItemFromArray(page, 0));
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        cJSON_AddItemToArray(page, *it);
}

void send_messages(client *c, uint16_t channel_short_id, const cJSON *messages, int is_history,
                   int has_more) {
    if (!c) return;
    const cJSON *list = cJSON_IsArray(messages) ? messages : nullptr;
    size_t room = 5;
    const cJSON *m = nullptr;
    cJSON_ArrayForEach(m, list) room += encode_record_room(m);

    std::vector<uint8_t> body;
    body.resize(room);
    size_t off = 0;
    off += klp_encode_u16(body.data() + off, room - off, channel_short_id);
    uint8_t flags = static_cast<uint8_t>((is_history ? KLP_BATCH_HISTORY : 0) |
                                         (has_more ? KLP_BATCH_MORE : 0));
    off += klp_encode_u8(body.data() + off, room - off, flags);
    size_t count_at = off;
    off += 2;
    int count = 0;
    cJSON_ArrayForEach(m, list) {
        if (count == 0xFFFF) break;
        size_t n = encode_one_message(c, m, body.data() + off, room - off, list);
        if (n == 0) continue;
        off += n;
        count++;
    }
    klp_encode_u16(body.data() + count_at, 2, static_cast<uint16_t>(count));

    uint8_t *frame = nullptr;
    size_t len = klp_build_message(&frame, KLP_MSG_MESSAGE_BATCH, body.data(), off);
    if (len == 0) return;
    client_send_frame(c, frame, len);

    if (!c->history_loading) {
        send_pending_avatars(c, list);
        send_pending_attachments(c, list);
    }
}
