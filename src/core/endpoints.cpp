// Service endpoints read once from the environment. See endpoints.h.
#include "core/endpoints.h"

#include "core/util.h"

#include <cstdlib>
#include <cstring>

namespace {

const char *non_empty(const char *(*getenv_fn)(const char *), const char *name,
                      const char *fallback) {
    const char *v = getenv_fn(name);
    return (v && *v) ? v : fallback;
}

const char *process_getenv(const char *name) {
    return getenv(name);
}

void strip_trailing_slash(char *text) {
    size_t n = strlen(text);
    while (n > 0 && text[n - 1] == '/')
        text[--n] = '\0';
}

} // namespace

vl_result vl_split_host_port(const char *text, char *host, size_t host_cap, int *port,
                             int default_port) {
    *port = default_port;
    if (!text || host_cap == 0) return VL_ERR;
    const char *colon = strrchr(text, ':');
    size_t host_len = colon ? (size_t)(colon - text) : strlen(text);
    if (host_len == 0 || host_len >= host_cap) return VL_ERR;
    memcpy(host, text, host_len);
    host[host_len] = '\0';
    if (colon) {
        char *end = nullptr;
        long p = strtol(colon + 1, &end, 10);
        if (end != colon + 1 && *end == '\0' && p > 0 && p <= 65535) *port = (int)p;
    }
    return VL_OK;
}

void vl_endpoints_read(vl_endpoints *out, const char *(*getenv_fn)(const char *)) {
    memset(out, 0, sizeof *out);
    safe_strcpy(out->api_base,
                non_empty(getenv_fn, "VLRELAY_API_BASE", "https://discord.com/api/v10"));
    strip_trailing_slash(out->api_base);
    safe_strcpy(out->cdn_base,
                non_empty(getenv_fn, "VLRELAY_CDN_BASE", "https://cdn.discordapp.com"));
    strip_trailing_slash(out->cdn_base);
    safe_strcpy(out->media_base,
                non_empty(getenv_fn, "VLRELAY_MEDIA_BASE", "https://media.discordapp.net"));
    strip_trailing_slash(out->media_base);
    safe_strcpy(out->web_origin, non_empty(getenv_fn, "VLRELAY_WEB_ORIGIN", "https://discord.com"));
    safe_strcpy(out->ca_file, non_empty(getenv_fn, "VLRELAY_CA_FILE", VL_CA_FILE_DEFAULT));
    const char *audio = non_empty(getenv_fn, "VLRELAY_AUDIO_PORT", "");
    char *end = nullptr;
    long audio_port = strtol(audio, &end, 10);
    if (end != audio && *end == '\0' && audio_port > 0 && audio_port <= 65535)
        out->audio_port = (int)audio_port;
    // An unusable variable falls back to the built-in name, which always splits.
    if (vl_split_host_port(non_empty(getenv_fn, "VLRELAY_GATEWAY", "gateway.discord.gg"),
                           out->gateway_host, sizeof out->gateway_host, &out->gateway_port,
                           443) != VL_OK)
        (void)vl_split_host_port("gateway.discord.gg", out->gateway_host, sizeof out->gateway_host,
                                 &out->gateway_port, 443);
    if (vl_split_host_port(
            non_empty(getenv_fn, "VLRELAY_REMOTE_AUTH", "remote-auth-gateway.discord.gg"),
            out->remote_auth_host, sizeof out->remote_auth_host, &out->remote_auth_port,
            443) != VL_OK)
        (void)vl_split_host_port("remote-auth-gateway.discord.gg", out->remote_auth_host,
                                 sizeof out->remote_auth_host, &out->remote_auth_port, 443);
}

const vl_endpoints *vl_endpoints_get(void) {
    // A function-local static is initialised exactly once, even when the
    // voice thread and the main thread race for the first call.
    static const vl_endpoints endpoints = [] {
        vl_endpoints e;
        vl_endpoints_read(&e, process_getenv);
        return e;
    }();
    return &endpoints;
}
