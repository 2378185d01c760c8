// Feeds arbitrary JSON to the message encoder and the channel-list builder,
// the two places where the service's JSON turns into fixed-size KLP fields.
//
// The document is tried as one message (its record is decoded again here and
// must be well formed, within every field's maximum and exactly as long as the
// encoder said), as a page of messages, as a server whose "channels" are
// listed, as an edit and as a GUILD_CREATE. Every message shape (forwards,
// polls, stickers, embeds, components, voice messages, thread starters, system
// notices) is reached through the record. The session has no connection: it is marked closing, so
// every frame is built but none is written.
#include <cjson/cJSON.h>
#include <uv.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/bytes.h"
#include "core/config.h"
#include "core/log.h"
#include "relay/relay.h"
#include "session/client_internal.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

struct cursor {
    const uint8_t *p;
    size_t n;
    size_t off = 0;
    bool take(size_t k) {
        if (n - off < k) return false;
        off += k;
        return true;
    }
    bool str(size_t max) {
        if (n - off < 2) return false;
        size_t len = vl_load_be16(p + off);
        return len <= max && take(2 + len);
    }
};

// The record layout, read without the relay's codec.
void check_record(const uint8_t *rec, size_t len) {
    cursor r{rec, len};
    check(r.take(2 + 2 + 4));
    check(r.n - r.off >= 1);
    uint8_t flags = rec[r.off];
    check(r.take(1) && r.take(2));
    check(r.str(31) && r.str(2000));
    if (flags & 0x02) {
        check(r.n - r.off >= 1);
        uint8_t count = rec[r.off];
        check(r.take(1));
        for (int i = 0; i < count; i++) {
            check(r.str(63));
            check(r.n - r.off >= 1 && rec[r.off] <= 1);
            check(r.take(1) && r.take(2));
        }
    }
    check(r.take(2));
    if (flags & 0x04) check(r.str(31) && r.str(60));
    check(r.off == len);
}

client *session() {
    static uv_loop_t loop;
    static relay r;
    static client *c;
    if (!c) {
        vlr_log_set_level(-1);
        uv_loop_init(&loop);
        vlrelay_config_defaults(&r.config);
        r.loop = &loop;
        c = client_create(&r);
        c->closing = 1;
        safe_strcpy(c->user_id, "300000000000000001", sizeof c->user_id);
    }
    return c;
}

// Starts each input from empty tables, so no input depends on the last.
void reset(client *c) {
    idmap_clear(&c->channel_map);
    idmap_clear(&c->user_map);
    idmap_clear(&c->message_map);
    idmap_clear(&c->guild_map);
    c->image_cache_count = 0;
    c->sent_avatar_count = 0;
    c->role_cache_count = 0;
    channel_cache_clear(c); // the lists and their index by ID together
    cJSON_Delete(c->guilds);
    c->guilds = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    cJSON *doc = cJSON_ParseWithLength(reinterpret_cast<const char *>(data), size);
    if (!doc) return 0;
    client *c = session();
    reset(c);

    // One message, with itself as the batch its reply may be found in.
    std::vector<uint8_t> out(encode_record_room(doc));
    size_t n = encode_one_message(c, doc, out.data(), out.size(), doc);
    check(n <= out.size());
    if (n) check_record(out.data(), n);

    // A page of messages.
    send_messages(c, 1, doc, 0, 1);

    // A server: the document is the guild object, its "channels" (or the
    // document itself when it is an array) the cached channels.
    const cJSON *list = cJSON_IsArray(doc) ? doc : json_array(doc, "channels");
    cJSON *channels = list ? cJSON_Duplicate(list, 1) : cJSON_CreateArray();
    channel_cache_put(c, "42", channels);
    role_cache_put(c, "42", json_array(doc, "my_roles"));
    c->guilds = cJSON_CreateArray();
    if (cJSON_IsObject(doc)) {
        cJSON *g = cJSON_Duplicate(doc, 1);
        cJSON_DeleteItemFromObject(g, "id");
        cJSON_AddStringToObject(g, "id", "42");
        cJSON_AddItemToArray(c->guilds, g);
    }
    send_channel_list(c, "42");
    cJSON *probe = nullptr;
    cJSON_ArrayForEach(probe, channels)
        can_view_channel(c, probe, cJSON_GetArrayItem(c->guilds, 0));

    // An edit of a message in the channel the Mac looks at: the text of its
    // shapes again, without a record around it.
    const char *channel = json_string(doc, "channel_id");
    safe_strcpy(c->current_channel_id, channel ? channel : "", sizeof c->current_channel_id);
    gw_on_message_update(c, doc);

    // A server arriving during the session, the "properties" form included.
    gw_on_guild_create(c, doc);

    cJSON_Delete(doc);
    return 0;
}
