/*
 * Checks how the service addresses are read from environment variables, with defaults for what is
 * not set, and how a "host:port" text is split. The reader takes its lookup function as a
 * parameter, so the tests pass fake_getenv and fill g_env first, leaving the real environment
 * alone.
 */
#include "core/endpoints.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {
std::map<std::string, std::string> g_env;
const char *fake_getenv(const char *name) {
    auto it = g_env.find(name);
    // Null stands for an unset variable, as with getenv; one set to "" gives an empty string. The
    // pointer is good only until g_env changes.
    return it == g_env.end() ? nullptr : it->second.c_str();
}
} // namespace

TEST(Endpoints, DefaultsArePublicService) {
    g_env.clear();
    vl_endpoints e;
    vl_endpoints_read(&e, fake_getenv);
    EXPECT_STREQ(e.api_base, "https://discord.com/api/v10");
    EXPECT_STREQ(e.gateway_host, "gateway.discord.gg");
    EXPECT_EQ(e.gateway_port, 443);
    EXPECT_STREQ(e.ca_file, "/etc/ssl/certs/ca-certificates.crt");
    EXPECT_STREQ(e.media_base, "https://media.discordapp.net");
    EXPECT_EQ(e.audio_port, 0);
}

// A trailing slash is removed from base addresses, a host without a port gets 443, and an empty
// variable counts as unset, so the CDN default stays.
TEST(Endpoints, EnvironmentOverridesAndHostPort) {
    g_env = {{"VLRELAY_API_BASE", "https://127.0.0.1:8443/api/v10/"},
             {"VLRELAY_GATEWAY", "127.0.0.1:9443"},
             {"VLRELAY_REMOTE_AUTH", "localhost"},
             {"VLRELAY_CDN_BASE", ""},
             {"VLRELAY_MEDIA_BASE", "https://127.0.0.1:8443/media/"},
             {"VLRELAY_AUDIO_PORT", "12004"}};
    vl_endpoints e;
    vl_endpoints_read(&e, fake_getenv);
    EXPECT_STREQ(e.api_base, "https://127.0.0.1:8443/api/v10");
    EXPECT_STREQ(e.gateway_host, "127.0.0.1");
    EXPECT_EQ(e.gateway_port, 9443);
    EXPECT_STREQ(e.remote_auth_host, "localhost");
    EXPECT_EQ(e.remote_auth_port, 443);
    EXPECT_STREQ(e.cdn_base, "https://cdn.discordapp.com");
    EXPECT_STREQ(e.media_base, "https://127.0.0.1:8443/media");
    EXPECT_EQ(e.audio_port, 12004);
    // The record still holds 12004 on the first pass, so the 0 shows that a bad value resets the
    // port.
    for (const char *bad : {"0", "65536", "20x", "-5"}) {
        g_env = {{"VLRELAY_AUDIO_PORT", bad}};
        vl_endpoints_read(&e, fake_getenv);
        EXPECT_EQ(e.audio_port, 0) << bad;
    }
}

// Only a missing host is an error. An empty, malformed or out-of-range port falls back to the
// default given, and the port is set even when the call fails.
TEST(Endpoints, SplitHostPortRejectsBadInput) {
    struct Case {
        const char *text;
        vl_result rc;
        const char *host;
        int port;
    };
    const Case cases[] = {
        {"example.org:8080", VL_OK, "example.org", 8080},
        {"example.org:", VL_OK, "example.org", 443},
        {"example.org:99999", VL_OK, "example.org", 443},
        {"example.org:12x", VL_OK, "example.org", 443},
        {":8080", VL_ERR, "", 443},
        {"", VL_ERR, "", 443},
    };
    for (const Case &c : cases) {
        char host[64] = "";
        int port = 0;
        EXPECT_EQ(vl_split_host_port(c.text, host, sizeof host, &port, 443), c.rc) << c.text;
        if (c.rc == VL_OK) {
            EXPECT_STREQ(host, c.host) << c.text;
        }
        EXPECT_EQ(port, c.port) << c.text;
    }
}
