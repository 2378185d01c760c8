// The Mac's requests on one channel: select it (newest messages, or a forum's
// threads shown as pseudo-messages), page back through history, send, edit and
// delete messages, typing notices.
//
// Writes are not answered directly: the changed message comes back through
// the gateway like everyone else's. Texts from the Mac go to Discord as they
// are, cut to 2000 bytes.
//
// While a selection loads, `history_loading` holds back the batch's own
// picture push and the background avatar timer; the selection pushes the
// pictures itself after the member list has been asked for, so the Mac gets
// text first and pictures after.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "discord/rest.h"
#include "session/client_internal.h"

// Serves both as the page size asked of Discord and as the cap on forum entries in one batch;
// handle_fetch_history also clamps the Mac's own count to it.
#define PAGE_SIZE 25
// 2000 bytes of text and the closing NUL.
#define MAC_TEXT_SIZE 2001
// The first millisecond of 2015 in UTC, in Unix time. Snowflakes count their milliseconds from
// here.
#define DISCORD_EPOCH_MS 1420070400000ull

namespace {

// Each thread becomes a record whose ID comes from channel_map, not message_map, so the Mac can
// pass that ID straight back to handle_select_channel to open the thread. Without a REST client
// both lists stay null and an empty batch still goes out.
void send_forum_threads(client *c, const char *forum_id, uint16_t forum_sid) {
    cJSON *active = nullptr;
    cJSON *archived = nullptr;
    if (c->rest) {
        active = discord_rest_search_forum_threads(c->rest, forum_id, PAGE_SIZE);
        archived = discord_rest_get_archived_threads(c->rest, forum_id, PAGE_SIZE);
    }
    cJSON *list = json_array(active, "threads");
    cJSON *more = json_array(archived, "threads");
    // `list` and `more` only point into the two answers. Archived threads are moved behind the
    // active ones, which hands them to the `active` tree; with no active threads the archived list
    // is used as it is. Either way, deleting both roots at the end frees every thread once.
    if (cJSON_GetArraySize(more) > 0) {
        if (cJSON_GetArraySize(list) > 0) {
            while (cJSON_GetArraySize(more) > 0)
                cJSON_AddItemToArray(list, cJSON_DetachItemFromArray(more, 0));
        } else {
            list = more;
        }
    }

    std::vector<klp_message_record> records;
    std::vector<std::vector<char>> texts;
    const cJSON *t = nullptr;
    cJSON_ArrayForEach(t, list) {
        // The cap applies to the merged list, so active threads win: 20 active and 25 archived
        // ones give 20 active and 5 archived.
        if (records.size() >= PAGE_SIZE) break;
        const char *thread_id = json_string(t, "id");
        // Remembered for the later selection of this thread, when handle_select_channel looks up
        // the parent to address its batch.
        thread_parent_put(c, thread_id, forum_id);

        char name[128];
        const char *raw = json_string(t, "name");
        strip_emoji_text(raw ? raw : "Thread", name, sizeof name);
        texts.emplace_back(256);
        snprintf(texts.back().data(), 256, "[%s] - %d messages", name,
                 json_int(t, "message_count", 0));

        const char *owner = json_string(t, "owner_id");
        // The bits above the low 22 of a snowflake are its creation time. For example, 4194304000
        // >> 22 is 1000 ms, which gives 1420070401000 ms and a timestamp of 1420070401 seconds.
        uint64_t created_ms = (parse_snowflake(thread_id) >> 22) + DISCORD_EPOCH_MS;
        klp_message_record r{};
        r.id = idmap_short_id(&c->channel_map, thread_id);
        r.author_id = owner ? idmap_short_id(&c->user_map, owner) : 0;
        r.timestamp = static_cast<uint32_t>(created_ms / 1000);
        r.flags = 0;
        r.reply_to = KLP_ID_NONE;
        r.author_name = "Thread";
        r.attachment_name = nullptr;
        r.attachment_image_id = KLP_ID_NONE;
        r.avatar_id = KLP_ID_NONE;
        records.push_back(r);
    }
    // The text buffers have stopped moving.
    for (size_t i = 0; i < records.size(); i++)
        records[i].text = texts[i].data();

    size_t len = 0;
    uint8_t *frame = klp_build_message_batch(&len, forum_sid, records.data(),
                                             static_cast<int>(records.size()), 0, 0);
    client_send_frame(c, frame, len);
    if (list) vlr_log_debug("Forum: sent %d threads", static_cast<int>(records.size()));
    // The records point at texts in `texts`, so the frame is built before anything here is
    // released.
    cJSON_Delete(active);
    cJSON_Delete(archived);
}

} // namespace

void handle_select_channel(client *c, const uint8_t *payload, size_t len) {
    uint16_t sid = 0;
    klp_reader r{payload, len};
    if (!r.u16(&sid)) return;
    const char *channel_id = idmap_get_snowflake(&c->channel_map, sid);
    if (!channel_id) {
        client_send_error(c, KLP_ERROR_UNKNOWN, "Unknown channel");
        return;
    }
    // Compared before the copy below overwrites the old ID. Selecting the open channel again keeps
    // its transient pictures and pinned message IDs.
    if (strcmp(channel_id, c->current_channel_id) != 0) {
        image_cache_evict_transient(c);
        // The Mac drops the old channel's messages: their IDs may be recycled.
        idmap_unpin_all(&c->message_map);
    }
    safe_strcpy(c->current_channel_id, channel_id, sizeof c->current_channel_id);
    vlr_log_debug("Selected channel %s (image cache %d/%d, avatars sent %d/%d)",
                  c->current_channel_id, c->image_cache_count, VL_IMAGE_CACHE_MAX,
                  c->sent_avatar_count, VL_SENT_AVATARS_MAX);

    int type = get_channel_type(c, c->current_channel_id);
    // A forum has no messages of its own to page through, so it ends here without touching
    // `history_loading` or asking for members.
    if (type == DISCORD_CHANNEL_FORUM || type == DISCORD_CHANNEL_MEDIA) {
        send_forum_threads(c, c->current_channel_id, sid);
        return;
    }

    // A thread's messages are fetched by the thread's ID but sent under its parent's short ID:
    // with forum 7 and thread 12, the batch says 7. Channels with no recorded parent keep their
    // own ID.
    uint16_t batch_sid = sid;
    const char *parent = thread_parent_get(c, c->current_channel_id);
    if (parent) {
        batch_sid = idmap_short_id(&c->channel_map, parent);
        vlr_log_debug("Thread %s -> parent (sid=%u)", c->current_channel_id, batch_sid);
    }

    c->history_loading = 1;
    cJSON *page = nullptr;
    if (c->rest)
        page = discord_rest_get_messages(c->rest, c->current_channel_id, PAGE_SIZE, nullptr);
    // Anything but an array, such as an error object, counts as no page; the Mac then gets an
    // empty batch rather than no answer.
    if (!cJSON_IsArray(page)) {
        cJSON_Delete(page);
        page = nullptr;
    }
    if (page) {
        // True only for a full page of 25. A channel with exactly 25 messages also reports more,
        // and the next history request then finds none.
        int has_more = cJSON_GetArraySize(page) > PAGE_SIZE - 1;
        // Discord lists the newest message first; the selection sends them oldest first.
        reverse_message_page(page);
        send_messages(c, batch_sid, page, 0, has_more);
    } else {
        send_messages(c, batch_sid, nullptr, 0, 0);
    }
    request_member_list(c, c->current_channel_id);
    // Every path from where the flag was set must reach this line. A return added in between would
    // leave pictures and the avatar timer held back.
    c->history_loading = 0;
    if (page) {
        send_pending_pictures(c, page);
        cJSON_Delete(page);
    }
}

void handle_fetch_history(client *c, const uint8_t *payload, size_t len) {
    uint16_t channel_sid = 0, before_sid = 0;
    uint8_t count = 0;
    klp_reader r{payload, len};
    if (!r.u16(&channel_sid) || !r.u16(&before_sid) || !r.u8(&count)) return;

    const char *channel_id = idmap_get_snowflake(&c->channel_map, channel_sid);
    if (!channel_id || !c->rest) return;
    const char *before = nullptr;
    // With KLP_ID_NONE `before` stays null, which asks for the newest messages.
    if (before_sid != KLP_ID_NONE) before = idmap_get_snowflake(&c->message_map, before_sid);
    // A count of 0 or 40 becomes 25, while 10 stays 10.
    int limit = (count == 0 || count > PAGE_SIZE) ? PAGE_SIZE : count;

    cJSON *page = discord_rest_get_messages(c->rest, channel_id, limit, before);
    // Unlike a selection, a failed fetch sends nothing, so the Mac's list stays as it is.
    if (!cJSON_IsArray(page)) {
        cJSON_Delete(page);
        return;
    }
    // Measured against the clamped limit: 10 asked and 10 received means there may be more, 9
    // means the end. The page keeps Discord's newest-first order here.
    send_messages(c, channel_sid, page, 1, cJSON_GetArraySize(page) >= limit);
    cJSON_Delete(page);
}

void handle_send_message(client *c, const uint8_t *payload, size_t len) {
    uint16_t channel_sid = 0, reply_sid = KLP_ID_NONE;
    std::vector<char> text(MAC_TEXT_SIZE);
    klp_reader r{payload, len};
    if (!r.u16(&channel_sid) || !r.str(text.data(), text.size())) return;
    if (r.left() >= 2) r.u16(&reply_sid); // older clients send no reply field

    const char *channel_id = idmap_get_snowflake(&c->channel_map, channel_sid);
    if (!channel_id || !c->rest) return;
    const char *reply = nullptr;
    // A reply ID no longer in the map leaves `reply` null, and the text goes out as an ordinary
    // message.
    if (reply_sid != KLP_ID_NONE) reply = idmap_get_snowflake(&c->message_map, reply_sid);

    cJSON *answer = discord_rest_send_message(c->rest, channel_id, text.data(), reply);
    // Only a failure is reported here.
    if (!answer) {
        client_send_error(c, KLP_ERROR_SEND, "Failed to send message");
        return;
    }
    cJSON_Delete(answer);
}

void handle_edit_message(client *c, const uint8_t *payload, size_t len) {
    uint16_t channel_sid = 0, message_sid = 0;
    std::vector<char> text(MAC_TEXT_SIZE);
    klp_reader r{payload, len};
    if (!r.u16(&channel_sid) || !r.u16(&message_sid) || !r.str(text.data(), text.size())) return;
    const char *channel_id = idmap_get_snowflake(&c->channel_map, channel_sid);
    const char *message_id = idmap_get_snowflake(&c->message_map, message_sid);
    if (!channel_id || !message_id || !c->rest) return;
    // The answer is dropped unread; cJSON_Delete accepts null, so a failed edit needs no separate
    // branch.
    cJSON_Delete(discord_rest_edit_message(c->rest, channel_id, message_id, text.data()));
}

void handle_delete_message(client *c, const uint8_t *payload, size_t len) {
    uint16_t channel_sid = 0, message_sid = 0;
    klp_reader r{payload, len};
    if (!r.u16(&channel_sid) || !r.u16(&message_sid)) return;
    const char *channel_id = idmap_get_snowflake(&c->channel_map, channel_sid);
    const char *message_id = idmap_get_snowflake(&c->message_map, message_sid);
    // Both short IDs must still resolve, otherwise the request is dropped without an error frame.
    if (!channel_id || !message_id || !c->rest) return;
    discord_rest_delete_message(c->rest, channel_id, message_id);
}

void handle_typing(client *c, const uint8_t *payload, size_t len) {
    uint16_t sid = 0;
    klp_reader r{payload, len};
    if (!r.u16(&sid)) return;
    const char *channel_id = idmap_get_snowflake(&c->channel_map, sid);
    // An unknown channel is ignored, since a lost typing notice costs the user nothing.
    if (channel_id && c->rest) discord_rest_trigger_typing(c->rest, channel_id);
}

// No unread or mention state is kept; read state lives on Discord's side.
void handle_mark_read(client *, const uint8_t *, size_t) {}
