// Message encoding: one chat message as the Mac's message record, and batches
// of them.
//
// Every message that reaches the Mac (first pages, history, direct messages,
// live events) goes through encode_one_message. Text passes mention
// resolution, then the emoji filter, then markdown styling, in that order:
// mentions must be resolved before the filter drops the characters of names it
// cannot show, and styling must come last because the filter would remove the
// style bytes' neighbours otherwise. A chat line's text is its content and
// the lines of its shapes (a forward, a poll, a sticker; see
// client_message_shapes.cpp), all on that one path; a system notice's line
// is resolved and filtered but not styled.
//
// Records are written with a klp_writer rather than the codec's record
// builder because a message can carry many attachments. The room a record
// needs is computed before it is written (encode_record_room), and the writer
// fails the whole record should a field not fit: a field left out would shift
// every later field and leave the Mac reading garbage. The attachment count is
// one byte on the wire, so at most 255 attachments are listed.
//
// Encoding has side effects on the session, and the Mac sees their order in
// the numbers it gets: short IDs for the message, its author and the message
// it replies to; the author's avatar in the image cache and the sent-avatar
// tracker; then each picture attachment's image ID, in list order. The text
// and the quoted reply are worked out in between and have no such effects.
// This also goes for a message type the Mac is not shown (its IDs are taken
// before the type is looked at).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "content/emoji.h"
#include "content/markdown.h"
#include "core/log.h"
#include "session/client_internal.h"

#define TEXT_BUF_SIZE 4096
#define MAX_RECORD_ATTACHMENTS 255

namespace {

int attachment_count(const cJSON *message) {
    std::vector<const cJSON *> list;
    message_attachments(message, &list);
    return static_cast<int>(std::min(list.size(), size_t{MAX_RECORD_ATTACHMENTS}));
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
        if (text_equal(json_string(u, "id"), id.c_str())) return user_display_name(u);
    }
    return nullptr;
}

// A channel the session has not cached may still be named by the message
// itself (its "mention_channels", sent for channels of other servers).
const char *mentioned_channel_name(client *c, const cJSON *mention_channels,
                                   const std::string &id) {
    const char *name = json_string(channel_cache_find(c, id.c_str(), nullptr), "name");
    if (name) return name;
    const cJSON *ch = nullptr;
    cJSON_ArrayForEach(ch, mention_channels) {
        if (text_equal(json_string(ch, "id"), id.c_str())) return json_string(ch, "name");
    }
    return nullptr;
}

// Role IDs are unique across servers, so every server the session knows
// (READY's and those a GUILD_CREATE brought) is searched.
const char *cached_role_name(client *c, const std::string &id) {
    const cJSON *g = nullptr;
    cJSON_ArrayForEach(g, c->guilds) {
        const cJSON *role = nullptr;
        cJSON_ArrayForEach(role, json_array(g, "roles")) {
            if (text_equal(json_string(role, "id"), id.c_str())) return json_string(role, "name");
        }
    }
    return nullptr;
}

// Length of a command mention "</name:id>", "</name sub:id>" or
// "</name group sub:id>" at p, or 0; `words` gets the length of the name part.
// Command names are 1 to 32 bytes each, without blanks, colons or brackets.
size_t command_mention(const char *p, size_t *words) {
    if (p[0] != '<' || p[1] != '/') return 0;
    size_t n = 2, word = 0, count = 1;
    for (;; n++) {
        char ch = p[n];
        if (ch == ' ' && word > 0 && count < 3) {
            word = 0;
            count++;
            continue;
        }
        if (ch == ':' && word > 0) break;
        if (ch == '\0' || ch == ' ' || ch == ':' || ch == '<' || ch == '>' || ch == '\n' ||
            ch == '\r' || ch == '\t' || ++word > 32)
            return 0;
    }
    size_t digits = mention_digits(p + n + 1);
    if (digits == 0) return 0;
    *words = n - 2;
    return n + 1 + digits + 1;
}

const cJSON *find_in_batch(const cJSON *batch, const char *id) {
    const cJSON *m = nullptr;
    cJSON_ArrayForEach(m, batch) {
        if (text_equal(json_string(m, "id"), id)) return m;
    }
    return nullptr;
}

// The fixed fields of a record, before its text.
struct record_head {
    uint16_t id = KLP_ID_NONE;
    uint16_t author_id = KLP_ID_NONE;
    uint32_t timestamp = 0;
    uint8_t flags = 0;
    uint16_t reply_to = KLP_ID_NONE;
    uint16_t avatar_id = KLP_ID_NONE;
    const char *reply_id = nullptr; // the replied-to message's snowflake
    char author_name[64] = "";
};

// The quoted author and excerpt of a reply.
struct reply_quote {
    char author[64] = "";
    char excerpt[128] = "";
};

// Short IDs in this order: the message, its author, the message it replies
// to. A message without an author counts as the user "0".
void fill_record_head(client *c, const cJSON *message, const char *id, record_head *head) {
    // Every message the Mac is sent stays pinned in the message table while
    // its channel is the current one: the Mac may still reply to it, edit it
    // or page back from it. Pinned at once, so that the reply lookup below
    // cannot recycle it.
    head->id = idmap_short_id(&c->message_map, id);
    idmap_pin(&c->message_map, head->id);
    const cJSON *author = json_object(message, "author");
    const char *author_id = json_string(author, "id");
    head->author_id = idmap_short_id(&c->user_map, author_id ? author_id : "0");
    const char *raw_name = user_display_name(author);
    strip_emoji_text(raw_name ? raw_name : "Unknown", head->author_name, sizeof head->author_name);

    int64_t ts = parse_iso_timestamp(json_string(message, "timestamp"));
    head->timestamp = (ts > 0 && ts <= 0xFFFFFFFFll) ? static_cast<uint32_t>(ts) : 0;
    if (json_text(message, "edited_timestamp")) head->flags |= KLP_MSGF_EDITED;
    if (json_bool_true(author, "bot")) head->flags |= KLP_MSGF_BOT;
    if (message_is_reply(message))
        head->reply_id = json_string(json_object(message, "message_reference"), "message_id");
    if (head->reply_id) {
        head->flags |= KLP_MSGF_REPLY;
        head->reply_to = idmap_short_id(&c->message_map, head->reply_id);
        idmap_pin(&c->message_map, head->reply_to);
    }
}

// The author's avatar image ID, issued when the session first meets the
// author; KLP_ID_NONE for a message without a real author.
uint16_t author_avatar_id(client *c, const cJSON *author) {
    char url[512];
    if (!user_avatar_url(c, author, url, sizeof url)) return KLP_ID_NONE;
    const char *author_id = json_string(author, "id");
    if (!avatar_was_sent(c, author_id)) {
        avatar_mark_sent(c, author_id);
        image_cache_put(c, url, next_image_id(c), VL_IMAGE_ORIGIN_AVATAR);
    }
    int cached = image_cache_lookup_url(c, url);
    return cached >= 0 ? static_cast<uint16_t>(cached) : KLP_ID_NONE;
}

// A system notice's line: mentions in it (a channel) resolved and the filter
// applied, but no markdown styling, as a notice's names and titles are not
// markup.
void notice_text(client *c, const cJSON *message, const std::string &line, char *text,
                 size_t text_size) {
    safe_strcpy(text, line.c_str(), text_size);
    resolve_mentions_in_place(text, text_size, json_array(message, "mentions"), c,
                              json_array(message, "mention_channels"));
    std::vector<char> scratch(TEXT_BUF_SIZE);
    strip_emoji_text(text, scratch.data(), scratch.size());
    safe_strcpy(text, scratch.data(), text_size);
    if (text_size > KLP_MAX_TEXT) vl_mac_text_cut(text, KLP_MAX_TEXT, false);
}

// The text the Mac shows: the processed text of a chat line, or a sentence
// for a system notice (flagged as system). False for every other message
// type, which the Mac is not sent.
bool record_text(client *c, const cJSON *message, const char *author_name, uint8_t *flags,
                 char *text, size_t text_size) {
    int type = json_int(message, "type", DISCORD_MSG_DEFAULT);
    std::string notice;
    if (message_notice_text(c, message, &notice)) {
        *flags |= KLP_MSGF_SYSTEM;
        notice_text(c, message, notice, text, text_size);
        return true;
    }
    if (type == DISCORD_MSG_MEMBER_JOIN ||
        (type >= DISCORD_MSG_BOOST && type <= DISCORD_MSG_BOOST_TIER_3)) {
        *flags |= KLP_MSGF_SYSTEM;
        snprintf(text, text_size,
                 type == DISCORD_MSG_MEMBER_JOIN ? "%s joined the server"
                                                 : "%s boosted the server!",
                 author_name);
        return true;
    }
    // 19-23: replies, command answers (slash and context menu), thread
    // starters and invite reminders are chat lines like 0.
    if (type != DISCORD_MSG_DEFAULT &&
        (type < DISCORD_MSG_REPLY || type > DISCORD_MSG_CONTEXT_MENU_COMMAND))
        return false;
    chat_line_text(c, message, text, text_size);
    return true;
}

// The replied-to message comes inline, or else from the same batch; when it is
// in neither the quote stays empty. The service sends "referenced_message"
// as null when the message was deleted, and the quote says so.
void find_reply_quote(const cJSON *message, const cJSON *batch, const char *reply_id,
                      reply_quote *quote) {
    const cJSON *ref = json_object(message, "referenced_message");
    if (!ref && cJSON_IsNull(cJSON_GetObjectItemCaseSensitive(message, "referenced_message"))) {
        safe_strcpy(quote->excerpt, "Original message was deleted");
        return;
    }
    if (!ref) ref = find_in_batch(batch, reply_id);
    if (!ref) return;
    strip_emoji_text(user_display_name(json_object(ref, "author")), quote->author,
                     sizeof quote->author);
    // What the quoted message says, its shapes included (a sticker, a poll).
    std::string said;
    message_shape_text(ref, &said);
    if (said.empty()) return;
    char raw[256];
    safe_strcpy(raw, said.c_str(), sizeof raw);
    strip_emoji_text(raw, quote->excerpt, sizeof quote->excerpt);
    if (strlen(quote->excerpt) > KLP_MAX_REPLY_EXCERPT)
        quote->excerpt[KLP_MAX_REPLY_EXCERPT] = '\0';
}

// The first n attachments; each picture gets the next image ID, in list order.
void write_attachments(client *c, const std::vector<const cJSON *> &attachments, int n,
                       klp_writer *w) {
    w->u8(static_cast<uint8_t>(n));
    int i = 0;
    for (const cJSON *a : attachments) {
        if (i++ >= n) break;
        const char *filename = json_string(a, "filename");
        uint16_t image_id = KLP_ID_NONE;
        const char *url = attachment_picture_url(a);
        if (url) {
            image_id = image_cache_put(c, url, next_image_id(c), VL_IMAGE_ORIGIN_ATTACHMENT);
            vlr_log_debug("Attachment encoded: id=%u file=%s", image_id, filename ? filename : "?");
        }
        w->str(filename ? filename : "file", KLP_MAX_FILENAME);
        w->u8(attachment_is_image(a) ? 0 : 1); // "not a picture"
        w->u16(image_id);
    }
}

} // namespace

size_t strip_emoji_text(const char *text, char *out, size_t out_size) {
    if (!out || out_size == 0) return 0;
    out[0] = '\0';
    if (!text) return 0;
    return vl_strip_emoji(text, strlen(text), out, out_size);
}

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

void resolve_mentions_in_place(char *text, size_t text_size, const cJSON *mentions, client *c,
                               const cJSON *mention_channels) {
    if (!text || text_size == 0) return;
    const size_t cap = TEXT_BUF_SIZE - 1;
    const size_t len = strlen(text);
    std::string out;
    size_t i = 0;
    while (i < len && out.size() < cap) {
        const char *p = text + i;
        // Code shows what was written, and an escaped "<" is no mention: both
        // are left for the styling, which treats them the same way.
        size_t code_end = vl_markdown_code_end(text, len, i);
        if (code_end != i || (p[0] == '\\' && p[1] == '<')) {
            size_t end = code_end != i ? code_end : i + 2;
            append_bounded(out, p, end - i, cap);
            i = end;
            continue;
        }
        size_t words = 0;
        size_t command = command_mention(p, &words);
        if (command > 0) {
            if (append_bounded(out, "/", 1, cap)) append_bounded(out, p + 2, words, cap);
            i += command;
            continue;
        }
        if (p[0] == '<' && (p[1] == '@' || p[1] == '#')) {
            bool user = p[1] == '@';
            bool role = user && p[2] == '&';
            size_t skip = (user && (p[2] == '!' || role)) ? 3 : 2;
            size_t digits = mention_digits(p + skip);
            if (digits > 0) {
                std::string id(p + skip, digits);
                const char *name = role   ? cached_role_name(c, id)
                                   : user ? mentioned_user_name(mentions, id)
                                          : mentioned_channel_name(c, mention_channels, id);
                if (!name) name = id.c_str();
                // The everyone role is named "@everyone" already.
                bool has_sign = role && name[0] == '@';
                if (has_sign || append_bounded(out, user ? "@" : "#", 1, cap))
                    append_bounded(out, name, strlen(name), cap);
                i += skip + digits + 1;
                continue;
            }
        }
        out.push_back(*p);
        i++;
    }
    safe_strcpy(text, out.c_str(), text_size);
}

void chat_line_text(client *c, const cJSON *message, char *text, size_t text_size) {
    if (!text || text_size == 0) return;
    std::string said;
    message_shape_text(message, &said);
    safe_strcpy(text, said.c_str(), text_size);
    process_text(text, text_size, json_array(message, "mentions"), c,
                 json_array(message, "mention_channels"));
}

void process_text(char *text, size_t text_size, const cJSON *mentions, client *c,
                  const cJSON *mention_channels) {
    if (!text || text_size == 0) return;
    // A buffer filled to its last byte was cut when the text was copied in
    // or its mentions written out; the conversion below may shorten it again
    // (several UTF-8 bytes become one Mac byte), so this is remembered here.
    bool cut = strlen(text) >= text_size - 1;
    resolve_mentions_in_place(text, text_size, mentions, c, mention_channels);
    cut = cut || strlen(text) >= text_size - 1;
    std::vector<char> scratch(TEXT_BUF_SIZE);
    strip_emoji_text(text, scratch.data(), scratch.size());
    safe_strcpy(text, scratch.data(), text_size);
    // Timestamps are shown in the relay's zone as of the moment the Mac is
    // sent the text.
    const vl_markup_clock clock = {static_cast<int64_t>(time(nullptr)), vl_markup_local_time};
    size_t len = vl_format_markdown(text, strlen(text), text_size, &clock);
    cut = cut || len >= text_size;
    if (text_size > KLP_MAX_TEXT) vl_mac_text_cut(text, KLP_MAX_TEXT, cut);
}

size_t encode_record_room(const cJSON *message) {
    return KLP_RECORD_MAX +
           static_cast<size_t>(attachment_count(message)) * KLP_RECORD_ATTACHMENT_SIZE;
}

size_t encode_one_message(client *c, const cJSON *message, uint8_t *out, size_t out_size,
                          const cJSON *batch) {
    const char *id = json_string(message, "id");
    if (!c || !id || !out) return 0;

    // Short IDs and the avatar's image ID are issued before the type is
    // checked: a message the Mac is not shown still takes its IDs, as it
    // always has, so the numbers of the messages after it stay the same.
    record_head head;
    fill_record_head(c, message, id, &head);
    head.avatar_id = author_avatar_id(c, json_object(message, "author"));

    std::vector<char> text(TEXT_BUF_SIZE);
    if (!record_text(c, message, head.author_name, &head.flags, text.data(), text.size())) return 0;

    reply_quote quote;
    if (head.reply_id) find_reply_quote(message, batch, head.reply_id, &quote);

    int n_attach = attachment_count(message);
    if (n_attach > 0) head.flags |= KLP_MSGF_ATTACHMENTS;
    if (out_size < encode_record_room(message)) return 0;

    klp_writer w{out, out_size};
    w.u16(head.id);
    w.u16(head.author_id);
    w.u32(head.timestamp);
    w.u8(head.flags);
    w.u16(head.reply_to);
    w.str(head.author_name, KLP_MAX_NAME);
    w.str(text.data(), KLP_MAX_TEXT);
    if (n_attach > 0) {
        std::vector<const cJSON *> attachments;
        message_attachments(message, &attachments);
        write_attachments(c, attachments, n_attach, &w);
    }
    w.u16(head.avatar_id);
    if (head.reply_id) {
        w.str(quote.author, KLP_MAX_REPLY_AUTHOR);
        w.str(quote.excerpt, KLP_MAX_REPLY_EXCERPT);
    }
    return w.ok() ? w.used : 0;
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

    std::vector<uint8_t> body(room);
    klp_writer w{body.data(), room};
    w.u16(channel_short_id);
    w.u8(static_cast<uint8_t>((is_history ? KLP_BATCH_HISTORY : 0) |
                              (has_more ? KLP_BATCH_MORE : 0)));
    size_t count_at = w.used;
    w.u16(0); // the count, written once the records are in
    int count = 0;
    cJSON_ArrayForEach(m, list) {
        if (count == 0xFFFF) break;
        // A message the Mac is not shown gives 0 and is left out.
        size_t n = encode_one_message(c, m, w.tail(), w.room(), list);
        if (n == 0) continue;
        w.advance(n);
        count++;
    }
    w.patch_u16(count_at, static_cast<uint16_t>(count));
    if (!w.ok()) return; // the room above is the sum of every record's bound

    uint8_t *frame = nullptr;
    size_t len = klp_build_message(&frame, KLP_MSG_MESSAGE_BATCH, body.data(), w.used);
    if (len == 0) return;
    client_send_frame(c, frame, len);

    if (!c->history_loading) {
        send_pending_pictures(c, list);
    }
}
