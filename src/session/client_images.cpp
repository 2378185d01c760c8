// Image delivery: fetch pictures by URL, convert them for the Mac's screen
// depth and send them under the image IDs an earlier message announced.
//
// After a message batch the relay pushes the batch's avatars and picture
// attachments without being asked, each at most once per image-cache entry
// (the entry's `sent` flag); after the server list it pushes the icons the Mac
// lacks. Everything else, including an attachment in a larger size, is sent
// when the Mac asks for its image ID.
//
// A push fetches its pictures side by side (the REST client keeps a few
// transfers in flight) and converts each as it arrives, but the Mac gets them
// strictly in list order: a picture that is ready waits until every earlier
// one has been sent or has failed. So the frames and their order are those of
// fetching one picture after the other, only sooner.
//
// A Mac whose send queue is full (it stopped reading) gets no pictures until
// it has drained it; whatever it asked for meanwhile is dropped.
//
// Fetches block the main loop (bounded by the REST client's limits). A server
// selection made while a fetch was outstanding is noticed by the generation
// counter and the late picture is dropped, since its image ID may already name
// something else.
//
// A picture served by the media proxy (an attachment's "proxy_url") is asked
// for at the Mac's box, so the proxy resizes it before it travels: a phone
// photo of several megabytes comes as a few kilobytes. The answer is
// converted like any other, so a proxy that ignores the size still works.
//
// Conversions of all sessions draw their memory from one decode budget: each
// takes what its picture will need before decoding and gives it back after,
// waiting a bounded time (and only while its Mac is still there) when other
// sessions hold the room. A picture needing more than the whole budget is not
// converted at all.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "content/converter.h"
#include "content/decode_budget.h"
#include "core/log.h"
#include "core/util.h"
#include "discord/rest.h"
#include "mac/tcp_server.h"
#include "session/client_internal.h"

namespace {

// One picture's way through a push, from its fetch to the Mac.
struct picture_slot {
    enum state_t { WAITING, NOT_FETCHED, NOT_CONVERTED, READY } state = WAITING;
    vl_image_result img{};
    picture_slot() = default;
    picture_slot(const picture_slot &) = delete;
    picture_slot &operator=(const picture_slot &) = delete;
    ~picture_slot() { vl_image_result_free(&img); }
};

// Memory all sessions' picture conversions may hold at once. Four Macs (the
// relay's slots) each converting the costliest picture a Mac screen can ask
// for, shrunk while decoding (about 30 MB with the allowances), fit in it
// together, so ordinary pictures never wait on one another; it leaves the
// relay far inside the 1 GB of the smallest machine it runs on; and a picture
// that would need more (a BMP or a JPEG of over 30 megapixels decoded whole)
// is larger than any Mac could show.
const size_t PICTURE_DECODE_BUDGET = 128u * 1024 * 1024;
// How long a conversion waits for room: longer than a few large conversions
// take, shorter than a Mac waits for a picture before giving up on it.
const int PICTURE_DECODE_WAIT_MS = 10000;

vl_decode_budget &picture_budget() {
    static vl_decode_budget budget{{}, {}, PICTURE_DECODE_BUDGET, 0};
    return budget;
}

bool picture_still_wanted(void *ctx) {
    return !((const client *)ctx)->closing.load();
}

// Converts fetched bytes (NULL or empty when the fetch failed) into `slot`.
void picture_convert(const client *c, const picture_push_item &item, const uint8_t *bytes,
                     size_t len, picture_slot *slot) {
    if (!bytes || len == 0) {
        slot->state = picture_slot::NOT_FETCHED;
        return;
    }
    size_t cost = 0;
    vl_result rc = vl_decode_budget_convert(
        &picture_budget(), PICTURE_DECODE_WAIT_MS, picture_still_wanted, (void *)c, bytes, len,
        item.max_width, item.max_height, c->screen_depth, &slot->img, &cost);
    if (rc == VL_ERR_NOMEM)
        vlr_log_debug("Image %u needs %zu bytes to convert, beyond the decode budget",
                      item.image_id, cost);
    slot->state = rc == VL_OK ? picture_slot::READY : picture_slot::NOT_CONVERTED;
}

vl_result send_picture_frame(client *c, const picture_push_item &item, const vl_image_result &r,
                             bool log_line) {
    if (log_line)
        vlr_log_debug("Sending image %u: %ux%u, %u-bit, %u bytes of pixels", item.image_id, r.width,
                      r.height, r.depth, r.data_len);
    size_t frame_len = 0;
    uint8_t *frame =
        klp_build_image_data(&frame_len, item.image_id, item.kind, r.depth, r.compressed, r.width,
                             r.height, r.row_bytes, r.data, r.data_len);
    return client_send_frame(c, frame, frame_len);
}

// Sends (or reports the failure of) one finished picture by the push's rules.
// `generation` is the server generation the push started in.
void picture_deliver(client *c, const picture_push_item &item, const picture_slot &slot,
                     picture_push_rules rules, int generation) {
    if (rules == PICTURE_PUSH_ICONS) {
        // Icons fail silently (the REST client logs a failed fetch) and count
        // as sent only once they went out.
        if (slot.state == picture_slot::READY &&
            send_picture_frame(c, item, slot.img, false) == VL_OK)
            image_mark_sent(c, item.image_id);
        return;
    }
    char shown[81]; // signed CDN addresses lose their query in the log
    vl_url_for_log(shown, sizeof shown, item.url);
    if (slot.state == picture_slot::NOT_FETCHED) {
        vlr_log_warn("Failed to fetch image: %s", shown);
    } else if (c->guild_generation != generation) {
        // dropped: the image ID may already name another picture
    } else if (slot.state == picture_slot::NOT_CONVERTED) {
        vlr_log_warn("Failed to convert image: %s", shown);
    } else {
        send_picture_frame(c, item, slot.img, true);
    }
    // A batch's picture counts as sent whatever came of the attempt.
    if (rules == PICTURE_PUSH_BATCH) image_mark_sent(c, item.image_id);
}

// Whether a push goes on to its next picture.
enum class gate { go, stop };

// A push in progress: the items, their slots and the next one the Mac gets.
struct picture_push {
    client *c;
    const std::vector<picture_push_item> *items;
    std::vector<picture_slot> slots;
    picture_push_rules rules;
    int generation;
    size_t next = 0;

    // Whether the push may go on to item `next`. A backlogged Mac takes no
    // pictures until the loop has drained its queue, which cannot happen
    // during the push: the icons stop, the batch's pictures are all passed
    // over (and count as sent).
    gate check() {
        if (c->closing || !c->rest) return gate::stop;
        if (!tcp_client_backlogged(c)) return gate::go;
        if (rules == PICTURE_PUSH_BATCH) {
            for (; next < items->size(); next++) {
                uint16_t id = (*items)[next].image_id;
                vlr_log_debug("Mac's send queue is full, picture id=%u not sent", id);
                image_mark_sent(c, id);
            }
        }
        return gate::stop;
    }

    // Sends every finished picture up to the first one still on its way.
    gate flush() {
        while (next < items->size()) {
            if (check() == gate::stop) return gate::stop;
            if (slots[next].state == picture_slot::WAITING) return gate::go;
            picture_deliver(c, (*items)[next], slots[next], rules, generation);
            next++;
        }
        return gate::go;
    }
};

// The address a picture is fetched from: its cached URL, asking the media
// proxy for the Mac's box (room for the two parameters beyond the longest
// cached URL).
struct fetch_url {
    char text[sizeof(picture_push_item::url) + 64];
};

int on_picture_fetched(void *user_data, size_t index, vl_result result, const uint8_t *data,
                       size_t len) {
    auto *p = static_cast<picture_push *>(user_data);
    picture_convert(p->c, (*p->items)[index], result == VL_OK ? data : nullptr, len,
                    &p->slots[index]);
    return p->flush() == gate::stop;
}

} // namespace

void push_pictures(client *c, const std::vector<picture_push_item> &items,
                   picture_push_rules rules) {
    if (!c || items.empty()) return;
    picture_push p{c, &items, std::vector<picture_slot>(items.size()), rules, c->guild_generation};
    if (p.flush() == gate::stop) return; // nothing is fetched for a closing or backlogged Mac
    std::vector<fetch_url> sized(items.size());
    std::vector<const char *> urls;
    urls.reserve(items.size());
    for (size_t i = 0; i < items.size(); i++) {
        discord_media_sized_url(sized[i].text, sizeof sized[i].text, items[i].url,
                                items[i].max_width, items[i].max_height);
        urls.push_back(sized[i].text);
    }
    discord_rest_fetch_images(c->rest, urls.data(), urls.size(), on_picture_fetched, &p);
}

void send_image(client *c, const char *url, uint16_t image_id, uint8_t image_kind, int max_width,
                int max_height) {
    if (!c || c->closing || !c->rest || !url || !url[0]) return;
    if (tcp_client_backlogged(c)) {
        vlr_log_debug("Mac's send queue is full, picture id=%u not sent", image_id);
        return;
    }
    int generation = c->guild_generation;
    picture_push_item item{};
    safe_strcpy(item.url, url);
    item.image_id = image_id;
    item.kind = image_kind;
    item.max_width = max_width;
    item.max_height = max_height;

    heap_ptr<uint8_t> bytes;
    uint8_t *raw = nullptr;
    size_t len = 0;
    fetch_url sized;
    discord_media_sized_url(sized.text, sizeof sized.text, url, max_width, max_height);
    vl_result rc = discord_rest_fetch_image(c->rest, sized.text, &raw, &len);
    bytes.reset(raw);
    picture_slot slot;
    picture_convert(c, item, rc == VL_OK ? bytes.get() : nullptr, len, &slot);
    picture_deliver(c, item, slot, PICTURE_PUSH_ON_DEMAND, generation);
}

// The avatars of a batch's authors that the Mac lacks, each once.
static void collect_pending_avatars(client *c, const cJSON *messages,
                                    std::vector<picture_push_item> *items) {
    int size = client_avatar_size(c);
    const cJSON *m = nullptr;
    cJSON_ArrayForEach(m, messages) {
        picture_push_item item{};
        if (!user_avatar_url(c, json_object(m, "author"), item.url, sizeof item.url)) continue;
        int id = image_cache_lookup_url(c, item.url);
        if (id < 0 || image_was_sent(c, static_cast<uint16_t>(id))) continue;
        item.image_id = static_cast<uint16_t>(id);
        if (picture_push_has(*items, item.image_id)) continue; // an author of several messages
        item.kind = KLP_IMAGE_AVATAR;
        item.max_width = item.max_height = size;
        items->push_back(item);
    }
}

// The picture attachments of a batch that the Mac lacks, in message order.
static void collect_pending_attachments(client *c, const cJSON *messages,
                                        std::vector<picture_push_item> *items) {
    int w = 0, h = 0;
    client_attachment_box(c, &w, &h);
    const cJSON *m = nullptr;
    cJSON_ArrayForEach(m, messages) {
        std::vector<const cJSON *> attachments;
        message_attachments(m, &attachments);
        for (const cJSON *a : attachments) {
            const char *url = attachment_picture_url(a);
            if (!url) continue;
            int id = image_cache_lookup_url(c, url);
            if (id < 0) {
                char shown[61];
                vl_url_for_log(shown, sizeof shown, url);
                vlr_log_warn("Attachment picture not in the image cache: %s", shown);
                continue;
            }
            uint16_t image_id = static_cast<uint16_t>(id);
            if (image_was_sent(c, image_id) || picture_push_has(*items, image_id)) {
                vlr_log_debug("Attachment picture id=%u already sent", image_id);
                continue;
            }
            vlr_log_debug("Sending attachment picture id=%u", image_id);
            picture_push_item item{};
            safe_strcpy(item.url, url);
            item.image_id = image_id;
            item.kind = KLP_IMAGE_ATTACHMENT;
            item.max_width = w;
            item.max_height = h;
            items->push_back(item);
        }
    }
}

bool picture_push_has(const std::vector<picture_push_item> &items, uint16_t image_id) {
    for (const picture_push_item &item : items)
        if (item.image_id == image_id) return true;
    return false;
}

void send_pending_pictures(client *c, const cJSON *messages) {
    if (!c || !messages || c->closing || !c->rest) return;
    std::vector<picture_push_item> items;
    collect_pending_avatars(c, messages, &items);
    collect_pending_attachments(c, messages, &items);
    push_pictures(c, items, PICTURE_PUSH_BATCH);
}

void handle_request_image(client *c, const uint8_t *payload, size_t len) {
    uint16_t id = 0;
    uint8_t kind = 0;
    klp_reader r{payload, len};
    if (!r.u16(&id) || !r.u8(&kind)) return;
    vlr_log_debug("Mac asks for image %u (kind %u)", id, kind);

    image_cache_entry *e = image_cache_entry_by_id(c, id);
    if (!e) {
        vlr_log_warn("Requested image id=%u not found in cache", id);
        return;
    }
    int w, h;
    if (kind == KLP_IMAGE_AVATAR) {
        w = h = client_avatar_size(c);
    } else if (kind == KLP_IMAGE_GUILD_ICON) {
        w = h = client_guild_icon_size(c);
    } else {
        w = 1024;
        h = 768;
        vlr_log_debug("Sending attachment %u at full size: %dx%d", id, w, h);
    }
    // send_image may run a long fetch; copy the URL so a table change during
    // it cannot pull the text away.
    char url[512];
    safe_strcpy(url, e->url, sizeof url);
    send_image(c, url, id, kind, w, h);
}
