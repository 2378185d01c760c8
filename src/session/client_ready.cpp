// READY and the records the session keeps of its servers.
//
// An account's READY carries every server it belongs to with all of its
// roles, channels, emojis and settings: 10 MiB for 100 servers, 40 MiB for 200
// big ones. A cJSON tree of that takes about twenty times the text, so READY
// is read without one: a walk that builds nothing (core/json_scan.h) finds
// the members of "d" and each server's text, and simdjson's On-Demand API
// reads one server at a time, so its index of the text is as large as one
// server, not the message; the few small members (DMs, session ID, the
// account's memberships) go through cJSON.
//
// Of each server the session keeps a small record (a cJSON object, so the
// rest of the session reads it as before): ID, name, icon, the roles' IDs,
// names and permissions, the members and presences a server may carry, the
// account's own roles there ("my_roles", from "merged_members"), and READY's
// channel list cut to what the lists read, kept as text (a cJSON raw item)
// and parsed only when the Mac opens that server. The message itself is
// freed by the caller once this returns.
//
// GUILD_CREATE carries one server and stays with cJSON (one server's text is
// small enough); guild_record_from makes the same record of it.
//
// Runs on the session's thread.
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_scan.h"
#include "core/log.h"
#include "discord/gateway.h"
#include "discord/rest.h"
#include "session/client_internal.h"

static_assert(GW_TEXT_PADDING + 1 >= simdjson::SIMDJSON_PADDING,
              "the gateway pads its texts as simdjson needs");

namespace sj = simdjson::ondemand;

namespace {

// A NUL-terminated copy of a string_view for cJSON.
std::string text_of(std::string_view v) {
    return std::string(v);
}

// Adds `key` as a string when `value` is one, as null when it is null;
// anything else is left out, as a lookup of a string would ignore it.
void add_string_or_null(cJSON *obj, const char *key, sj::value value) {
    std::string_view s;
    if (!value.get_string().get(s)) {
        cJSON_AddStringToObject(obj, key, text_of(s).c_str());
        return;
    }
    bool is_null = false;
    if (!value.is_null().get(is_null) && is_null) cJSON_AddNullToObject(obj, key);
}

// The raw text of an array value, parsed with cJSON; NULL for anything else.
cJSON *parse_array(sj::value value) {
    sj::array arr;
    std::string_view raw;
    if (value.get_array().get(arr) || arr.raw_json().get(raw)) return nullptr;
    return cJSON_ParseWithLength(raw.data(), raw.size());
}

// Each role cut to what the session reads: "id", "name", "permissions".
cJSON *read_roles(sj::value value) {
    sj::array arr;
    if (value.get_array().get(arr)) return nullptr;
    cJSON *roles = cJSON_CreateArray();
    if (!roles) return nullptr;
    for (auto item : arr) {
        sj::object obj;
        if (item.get_object().get(obj)) continue;
        cJSON *role = cJSON_CreateObject();
        if (!role) break;
        for (auto field : obj) {
            std::string_view key;
            if (field.unescaped_key().get(key)) break;
            if (key == "id" || key == "name" || key == "permissions")
                add_string_or_null(role, text_of(key).c_str(), field.value());
        }
        cJSON_AddItemToArray(roles, role);
    }
    return roles;
}

// Appends `"key":` and the value's own text when its type is one of `want`;
// the text is the service's, escapes and all, so nothing is unescaped or
// printed again.
void append_token(std::string *out, std::string_view key, sj::value value,
                  std::initializer_list<sj::json_type> want) {
    sj::json_type type;
    if (value.type().get(type)) return;
    bool wanted = false;
    for (sj::json_type w : want)
        wanted = wanted || w == type;
    if (!wanted) return;
    std::string_view raw;
    if (type == sj::json_type::array) {
        sj::array arr;
        if (value.get_array().get(arr) || arr.raw_json().get(raw)) return;
    } else {
        raw = value.raw_json_token();
    }
    if (out->back() != '{') *out += ',';
    *out += '"';
    *out += key;
    *out += "\":";
    *out += raw;
}

// A server's channels cut to what the channel list and the session's lookups
// read (ID, name, type, position, parent, overwrites) as JSON text: what the
// record keeps until the Mac opens the server. Empty for anything but an
// array. A value the service escaped wrongly makes text that does not parse
// then, and the channels are asked of the service instead.
std::string read_channels(sj::value value) {
    sj::array arr;
    if (value.get_array().get(arr)) return "";
    using t = sj::json_type;
    std::string out = "[";
    for (auto item : arr) {
        sj::object obj;
        if (item.get_object().get(obj)) continue;
        if (out.size() > 1) out += ',';
        out += '{';
        for (auto field : obj) {
            std::string_view key;
            if (field.unescaped_key().get(key)) break;
            if (key == "id" || key == "name" || key == "parent_id")
                append_token(&out, key, field.value(), {t::string, t::null});
            else if (key == "type" || key == "position")
                append_token(&out, key, field.value(), {t::number});
            else if (key == "permission_overwrites")
                append_token(&out, key, field.value(), {t::array});
        }
        out += '}';
    }
    return out + "]";
}

// "name" and "icon" of a server's "properties".
void read_properties(cJSON *record, sj::value value) {
    sj::object obj;
    if (value.get_object().get(obj)) return;
    cJSON *props = cJSON_AddObjectToObject(record, "properties");
    if (!props) return;
    for (auto field : obj) {
        std::string_view key;
        if (field.unescaped_key().get(key)) break;
        if (key == "name" || key == "icon")
            add_string_or_null(props, text_of(key).c_str(), field.value());
    }
}

// The name and icon where the session reads them: a server that has no
// "name" of its own takes both from "properties" (where the capabilities the
// relay identifies with put them); "properties" itself goes.
void record_finish(cJSON *record) {
    cJSON *props = cJSON_DetachItemFromObjectCaseSensitive(record, "properties");
    if (props && !cJSON_GetObjectItemCaseSensitive(record, "name")) {
        const char *keys[] = {"name", "icon"};
        for (const char *key : keys) {
            const cJSON *v = cJSON_GetObjectItemCaseSensitive(props, key);
            if (v && !cJSON_GetObjectItemCaseSensitive(record, key))
                cJSON_AddItemToObject(record, key, cJSON_Duplicate(v, 1));
        }
    }
    cJSON_Delete(props);
}

// One server of READY's "guilds"; NULL for one without an ID.
cJSON *read_guild(sj::value value) {
    sj::object obj;
    if (value.get_object().get(obj)) return nullptr;
    cJSON *record = cJSON_CreateObject();
    if (!record) return nullptr;
    for (auto field : obj) {
        std::string_view key;
        if (field.unescaped_key().get(key)) break;
        if (key == "id" || key == "name" || key == "icon") {
            if (!cJSON_GetObjectItemCaseSensitive(record, text_of(key).c_str()))
                add_string_or_null(record, text_of(key).c_str(), field.value());
        } else if (key == "properties") {
            read_properties(record, field.value());
        } else if (key == "roles") {
            if (cJSON *roles = read_roles(field.value()))
                cJSON_AddItemToObject(record, "roles", roles);
        } else if (key == "members" || key == "presences") {
            if (cJSON *list = parse_array(field.value()))
                cJSON_AddItemToObject(record, text_of(key).c_str(), list);
        } else if (key == "channels") {
            std::string channels = read_channels(field.value());
            if (!channels.empty()) cJSON_AddRawToObject(record, "channels", channels.c_str());
        }
    }
    if (!json_string(record, "id")) {
        cJSON_Delete(record);
        return nullptr;
    }
    record_finish(record);
    return record;
}

// What READY says, gathered before anything of the session changes.
struct ready_contents {
    json_ptr guilds;
    json_ptr dms;
    std::string session_id;
    std::string resume_url;
    // By the position of the server in "guilds": its record (NULL for an
    // item that made none; the records belong to `guilds`) and the
    // account's roles there.
    std::vector<cJSON *> records;
    std::vector<json_ptr> own_roles;
};

// A small JSON value (a string, a short list) parsed with cJSON.
cJSON *parse_piece(std::string_view piece) {
    return cJSON_ParseWithLength(piece.data(), piece.size());
}

// The text of a JSON string value, unescaped; false for anything else.
bool piece_string(std::string_view piece, std::string *out) {
    json_ptr v(parse_piece(piece));
    if (!cJSON_IsString(v.get())) return false;
    *out = v->valuestring;
    return true;
}

// READY's servers one at a time: the walk finds each one's text, simdjson
// reads it. One parser serves them all, so its index is as large as the
// largest server, not the whole message. The text after a server (the rest
// of the message, then the padding) is what simdjson may read past its end.
bool read_guilds(json_cursor *c, const char *buf_end, ready_contents *out) {
    cJSON *guilds = out->guilds.get();
    if (!json_enter(c, '[')) return false;
    sj::parser parser;
    while (json_next_element(c)) {
        std::string_view piece;
        if (!json_skip(c, &piece)) return false;
        simdjson::padded_string_view view(piece.data(), piece.size(),
                                          (size_t)(buf_end - piece.data()));
        sj::document doc;
        sj::value g;
        if (parser.iterate(view).get(doc) || doc.get_value().get(g)) return false;
        cJSON *record = read_guild(g);
        if (record) cJSON_AddItemToArray(guilds, record);
        out->records.push_back(record);
    }
    return !c->bad;
}

// The account's own roles in each server from READY's "merged_members": one
// list of member objects per server, in the order of "guilds"; the account's
// entry is the one with its user ID (the only one, as the service sends it).
void read_own_roles(std::string_view piece, const char *user_id, ready_contents *out) {
    json_ptr merged(parse_piece(piece));
    if (!cJSON_IsArray(merged.get())) return;
    const cJSON *members = nullptr;
    cJSON_ArrayForEach(members, merged.get()) {
        const cJSON *roles = nullptr;
        const cJSON *m = nullptr;
        cJSON_ArrayForEach(m, members) {
            const char *uid = json_string(m, "user_id");
            if (!uid || text_equal(uid, user_id)) {
                roles = json_array(m, "roles");
                break;
            }
        }
        out->own_roles.emplace_back(roles ? cJSON_Duplicate(roles, 1) : nullptr);
    }
}

bool read_ready(const char *text, size_t len, const char *user_id, ready_contents *out) {
    // Where simdjson may read up to: the message, its NUL and the padding.
    const char *buf_end = text + len + 1 + GW_TEXT_PADDING;
    json_cursor c{text, text + len, false};
    std::string_view key;
    if (!json_enter(&c, '{')) return false;
    while (json_next_key(&c, &key) && key != "d") {
        if (!json_skip(&c)) return false;
    }
    if (key != "d" || !json_enter(&c, '{')) return false;
    while (json_next_key(&c, &key)) {
        std::string_view piece;
        if (key == "guilds") {
            out->guilds.reset(cJSON_CreateArray());
            out->records.clear();
            if (!out->guilds || !read_guilds(&c, buf_end, out)) return false;
            continue;
        }
        if (!json_skip(&c, &piece)) return false;
        if (key == "private_channels") {
            out->dms.reset(parse_piece(piece));
            if (!cJSON_IsArray(out->dms.get())) out->dms.reset();
        } else if (key == "session_id") {
            piece_string(piece, &out->session_id);
        } else if (key == "resume_gateway_url") {
            piece_string(piece, &out->resume_url);
        } else if (key == "merged_members") {
            read_own_roles(piece, user_id, out);
        }
    }
    // Each server's own roles go into its record, by position.
    for (size_t i = 0; i < out->records.size() && i < out->own_roles.size(); i++) {
        if (out->records[i] && out->own_roles[i])
            cJSON_AddItemToObject(out->records[i], "my_roles", out->own_roles[i].release());
    }
    return !c.bad;
}

void send_gateway_ready(client *c) {
    size_t len = 0;
    uint8_t *frame = klp_build_gateway_state(&len, KLP_GW_READY);
    client_send_frame(c, frame, len);
}

// "last_message_id" as a number; missing or unreadable counts as 0.
uint64_t last_message_id(const cJSON *ch) {
    return parse_snowflake(json_string(ch, "last_message_id"));
}

// Latest activity first; equal values keep their order.
void order_dm_channels(cJSON *channels) {
    std::vector<cJSON *> items;
    while (cJSON_GetArraySize(channels) > 0)
        items.push_back(cJSON_DetachItemFromArray(channels, 0));
    std::stable_sort(items.begin(), items.end(), [](const cJSON *a, const cJSON *b) {
        return last_message_id(a) > last_message_id(b);
    });
    for (cJSON *item : items)
        cJSON_AddItemToArray(channels, item);
}

} // namespace

cJSON *guild_record_from(const cJSON *guild) {
    const char *id = json_string(guild, "id");
    if (!id) return nullptr;
    cJSON *record = cJSON_CreateObject();
    if (!record) return nullptr;
    const char *copied[] = {"id", "name", "icon", "members", "presences"};
    for (const char *key : copied) {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(guild, key);
        if (v) cJSON_AddItemToObject(record, key, cJSON_Duplicate(v, 1));
    }
    if (const cJSON *props = json_object(guild, "properties")) {
        cJSON *kept = cJSON_AddObjectToObject(record, "properties");
        const char *keys[] = {"name", "icon"};
        for (const char *key : keys) {
            const cJSON *v = cJSON_GetObjectItemCaseSensitive(props, key);
            if (kept && v) cJSON_AddItemToObject(kept, key, cJSON_Duplicate(v, 1));
        }
    }
    if (const cJSON *roles = json_array(guild, "roles")) {
        cJSON *kept = cJSON_AddArrayToObject(record, "roles");
        const cJSON *role = nullptr;
        cJSON_ArrayForEach(role, roles) {
            cJSON *slim = cJSON_CreateObject();
            if (!kept || !slim) {
                cJSON_Delete(slim);
                break;
            }
            const char *keys[] = {"id", "name", "permissions"};
            for (const char *key : keys) {
                const cJSON *v = cJSON_GetObjectItemCaseSensitive(role, key);
                if (cJSON_IsString(v) || cJSON_IsNull(v))
                    cJSON_AddItemToObject(slim, key, cJSON_Duplicate(v, 1));
            }
            cJSON_AddItemToArray(kept, slim);
        }
    }
    record_finish(record);
    return record;
}

void gw_on_ready_text(client *c, const char *text, size_t len) {
    ready_contents ready;
    if (!text || !read_ready(text, len, c->user_id, &ready)) {
        // The Mac is still told it is ready, with the lists it had.
        vlr_log_warn("READY: a %zu-byte message that could not be read", len);
        ready = {};
    }
    if (!ready.session_id.empty())
        client_gw_call(c, CLIENT_GW_SESSION, nullptr, nullptr, nullptr, ready.session_id.c_str(),
                       ready.resume_url.c_str());
    send_gateway_ready(c);

    if (ready.guilds) {
        cJSON_Delete(c->guilds);
        c->guilds = ready.guilds.release();
    }
    send_guild_list(c);

    if (ready.dms) {
        cJSON_Delete(c->dm_channels);
        c->dm_channels = ready.dms.release();
    }
    if (c->dm_channels && c->rest) {
        const cJSON *first = cJSON_GetArrayItem(c->dm_channels, 0);
        if (!first || !json_array(first, "recipients")) {
            cJSON *fetched = discord_rest_get_dm_channels(c->rest);
            if (cJSON_IsArray(fetched)) {
                cJSON_Delete(c->dm_channels);
                c->dm_channels = fetched;
            } else {
                cJSON_Delete(fetched);
            }
        }
    }
    if (cJSON_IsArray(c->dm_channels)) order_dm_channels(c->dm_channels);
    send_dm_list(c, c->dm_channels);

    vlr_log_info("READY: %d guilds, %d DMs", c->guilds ? cJSON_GetArraySize(c->guilds) : 0,
                 c->dm_channels ? cJSON_GetArraySize(c->dm_channels) : 0);
    size_t frame_len = 0;
    uint8_t *frame = klp_build_status(&frame_len, KLP_STAGE_READY, KLP_PROGRESS_DONE, "Ready");
    client_send_frame(c, frame, frame_len);
    send_guild_icons(c);
}

cJSON *guild_ready_channels(const cJSON *record) {
    const cJSON *raw = cJSON_GetObjectItemCaseSensitive(record, "channels");
    if (!cJSON_IsRaw(raw) || !raw->valuestring) return nullptr;
    cJSON *channels = cJSON_Parse(raw->valuestring);
    if (cJSON_IsArray(channels)) return channels;
    cJSON_Delete(channels);
    return nullptr;
}
