// File upload from the Mac: one whole file inside one KLP frame, posted to a
// channel as the only content of a new message.
//
// Discord cannot show QuickDraw pictures, so PICT files are converted to PNG
// and renamed first; when the conversion fails the file goes up as it came.
// The new message reaches the Mac through the gateway like any other.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "content/pict_decode.h"
#include "core/log.h"
#include "discord/rest.h"
#include "session/client_internal.h"

#define UPLOAD_NAME_SIZE 256
#define UPLOAD_STEM_MAX 250

int is_pict_file(const char *name) {
    if (!name) return 0;
    const char *dot = strrchr(name, '.');
    if (!dot) return 0;
    return (strcasecmp(dot + 1, "pict") == 0 || strcasecmp(dot + 1, "pct") == 0) ? 1 : 0;
}

void handle_upload_file(client *c, const uint8_t *payload, size_t len) {
    uint16_t channel_sid = 0;
    char name[UPLOAD_NAME_SIZE];
    uint32_t data_len = 0;
    klp_reader r{payload, len};
    if (!r.u16(&channel_sid) || !r.str(name, sizeof name) || !r.u32(&data_len)) return;
    // Compared without adding, so a huge declared length cannot wrap around.
    if (data_len > r.left()) {
        vlr_log_warn("Upload: data extends past payload (%u + %zu > %zu)", data_len, r.pos, len);
        return;
    }
    const uint8_t *data = r.tail();

    const char *channel_id = idmap_get_snowflake(&c->channel_map, channel_sid);
    if (!channel_id || !c->rest) {
        vlr_log_warn("Upload: unknown channel");
        return;
    }
    vlr_log_info("Upload: %s (%u bytes) to channel %s", name, data_len, channel_id);

    uint8_t *png = nullptr;
    size_t size = data_len;
    if (is_pict_file(name)) {
        vlr_log_debug("Converting PICT to PNG for upload");
        size_t png_len = 0;
        png = pict_decode_to_png(data, data_len, &png_len);
        if (png && png_len > 0) {
            const char *dot = strrchr(name, '.');
            int stem = static_cast<int>(dot - name);
            if (stem > UPLOAD_STEM_MAX) stem = UPLOAD_STEM_MAX;
            char renamed[UPLOAD_NAME_SIZE];
            snprintf(renamed, sizeof renamed, "%.*s.png", stem, name);
            safe_strcpy(name, renamed, sizeof name);
            vlr_log_debug("Converted to PNG: %zu bytes", png_len);
            data = png;
            size = png_len;
        } else {
            free(png);
            png = nullptr;
            vlr_log_warn("PICT conversion failed, uploading original format");
        }
    }

    cJSON *answer =
        discord_rest_upload_file(c->rest, channel_id, name, data, size, nullptr, nullptr);
    free(png);
    if (answer) {
        vlr_log_info("Upload successful: %s", name);
        cJSON_Delete(answer);
        return;
    }
    vlr_log_error("Upload failed: %s", name);
    client_send_error(c, KLP_ERROR_SEND, "File upload failed");
}
