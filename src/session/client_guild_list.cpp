// The Mac's server list and the server icons.
//
// Every guild gets a short ID and, when it has an icon hash, an image ID bound
// to the icon URL in the image cache (origin 2, so channel changes keep it).
// The list goes out first; the icons follow as separate image messages under
// the IDs the list announced, each once per image ID (the entry's `sent`
// flag): a GUILD_CREATE resends the list but only the icons the Mac lacks.
// Icons are fetched side by side on the main loop (each bounded by the REST
// client's time limits) and sent in list order.
#include <array>
#include <cstring>
#include <vector>

#include "session/client_internal.h"

void send_guild_list(client *c) {
    if (!c || !cJSON_IsArray(c->guilds)) return;
    int icon_size = client_guild_icon_size(c);
    int total = cJSON_GetArraySize(c->guilds);
    std::vector<klp_guild_entry> entries;
    std::vector<std::array<char, 64>> names;
    entries.reserve(total);
    names.reserve(total);

    const cJSON *g = nullptr;
    cJSON_ArrayForEach(g, c->guilds) {
        const char *id = json_string(g, "id");
        if (!id) continue;
        names.emplace_back();
        char *name = names.back().data();
        const char *raw = json_string(g, "name");
        strip_emoji_text(raw ? raw : "Unknown", name, 64);

        uint16_t icon_id = KLP_ID_NONE;
        const char *icon = json_string(g, "icon");
        if (icon) {
            char url[512];
            build_guild_icon_url(url, sizeof url, id, icon, icon_size);
            int cached = image_cache_lookup_url(c, url);
            icon_id = cached >= 0
                          ? (uint16_t)cached
                          : image_cache_put(c, url, next_image_id(c), VL_IMAGE_ORIGIN_GUILD_ICON);
        }
        entries.push_back({idmap_short_id(&c->guild_map, id), name, 0, icon_id});
    }
    size_t len = 0;
    uint8_t *frame = klp_build_guild_list(&len, entries.data(), (int)entries.size());
    client_send_frame(c, frame, len);
}

void send_guild_icons(client *c) {
    if (!c || !cJSON_IsArray(c->guilds) || !c->rest || c->closing) return;
    int icon_size = client_guild_icon_size(c);
    std::vector<picture_push_item> items;
    const cJSON *g = nullptr;
    cJSON_ArrayForEach(g, c->guilds) {
        const char *id = json_string(g, "id");
        const char *icon = json_string(g, "icon");
        if (!id || !icon) continue;
        picture_push_item item{};
        build_guild_icon_url(item.url, sizeof item.url, id, icon, icon_size);
        int image_id = image_cache_lookup_url(c, item.url);
        // The Mac keeps a picture under its ID until a server selection
        // renumbers the cache, so an icon it holds is not sent again.
        if (image_id < 0 || image_was_sent(c, static_cast<uint16_t>(image_id))) continue;
        item.image_id = static_cast<uint16_t>(image_id);
        if (picture_push_has(items, item.image_id)) continue;
        item.kind = KLP_IMAGE_GUILD_ICON;
        item.max_width = item.max_height = icon_size;
        items.push_back(item);
    }
    // Unsent icons go with a later list once a backlogged Mac has drained.
    push_pictures(c, items, PICTURE_PUSH_ICONS);
}
