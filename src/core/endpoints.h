// Service endpoints: where the relay finds the REST API, the gateway, the CDN,
// the remote-auth gateway and the CA bundle.
//
// Read once from the environment on first use (thread-safe); an unset or empty
// variable means the public service. Pointing these at a compatible test
// server is how the test doubles stand in for the real service; certificate
// verification stays on either way, against `ca_file`.
//
//   VLRELAY_API_BASE     REST base URL including "/api/v10"
//   VLRELAY_GATEWAY      gateway host[:port]
//   VLRELAY_CDN_BASE     CDN base URL (no trailing slash)
//   VLRELAY_MEDIA_BASE   media proxy base URL (no trailing slash): the host
//                        of attachments' "proxy_url", which resizes pictures
//   VLRELAY_REMOTE_AUTH  remote-auth gateway host[:port]
//   VLRELAY_WEB_ORIGIN   web origin sent by the QR login
//   VLRELAY_CA_FILE      CA bundle for every TLS client
//   VLRELAY_AUDIO_PORT   TCP port of the Mac audio link (tests run several
//                        relays side by side)
#pragma once

#include "core/util.h" // vl_result codes named below

#include <cstddef>

#define VL_VERSION "1.0.0-pre"
#define VL_USER_AGENT                                                                              \
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "            \
    "discord/1.0.9163 Chrome/124.0.6367.243 Electron/30.2.0 Safari/537.36"
#define VL_CA_FILE_DEFAULT "/etc/ssl/certs/ca-certificates.crt"

struct vl_endpoints {
    char api_base[256];         // "https://discord.com/api/v10"
    char gateway_host[256];     // "gateway.discord.gg"
    int gateway_port;           // 443
    char cdn_base[256];         // "https://cdn.discordapp.com"
    char media_base[256];       // "https://media.discordapp.net"
    char remote_auth_host[256]; // "remote-auth-gateway.discord.gg"
    int remote_auth_port;       // 443
    char web_origin[256];       // "https://discord.com"
    char ca_file[256];          // VL_CA_FILE_DEFAULT
    int audio_port;             // 0 when unset: the audio link's own port
};

// The process-wide endpoints, read from the environment on the first call.
const vl_endpoints *vl_endpoints_get(void);

// Fills `out` from the given environment lookup; used by vl_endpoints_get and
// by tests. `getenv_fn` returns NULL for an unset variable.
void vl_endpoints_read(vl_endpoints *out, const char *(*getenv_fn)(const char *name));

// Splits "host[:port]" into host and port; a missing or invalid port gives
// `default_port`. VL_OK, or VL_ERR when the host part is empty or too long.
[[nodiscard]] vl_result vl_split_host_port(const char *text, char *host, size_t host_cap, int *port,
                                           int default_port);
