// Status page record and its JSON: what a published snapshot looks like at
// "/status", and that a cleared one reads as not running.
#include "relay/status_page.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/util.h"

namespace {

// Clears the module's record when a test ends, whatever it published.
struct cleared_after {
    // Being a destructor, this also runs when a failed ASSERT returns early from a test body, so a
    // published record cannot reach the next test. It does not undo status_page_set_mac_address.
    ~cleared_after() { status_page_clear(); }
};

std::string printed(const cJSON *item) {
    json_text_ptr text(cJSON_PrintUnformatted(item));
    return text ? text.get() : "<null>";
}

// An entry with nearly everything filled in. The server name mixes quotes, angle brackets and an
// ampersand to exercise JSON escaping, and the voice channel gets an id but no name, so its "name"
// is expected to print as null.
status_page_mac full_mac() {
    status_page_mac m{};
    safe_strcpy(m.address, "192.168.1.20:49152");
    m.has_handshake = 1;
    m.system_major = 7;
    m.system_minor = 5;
    m.screen_width = 640;
    m.screen_height = 480;
    m.screen_depth = 8;
    m.gateway = STATUS_GATEWAY_READY;
    safe_strcpy(m.server_id, "700000000000000001");
    safe_strcpy(m.server_name, "<b>\"Home\"</b> & co");
    safe_strcpy(m.channel_id, "710000000000000001");
    safe_strcpy(m.channel_name, "general");
    m.voice = STATUS_VOICE_CONNECTED;
    safe_strcpy(m.voice_channel_id, "710000000000000002");
    return m;
}

TEST(status_page, BeforeAnyRecordTheRelayIsStarting) {
    cleared_after clear;
    status_page_clear();
    EXPECT_EQ(status_page_running(), 0);
    // The clock value has no effect without a record: uptime stays 0 at 123456. The whole text is
    // compared, so key order counts too, and "mac_address" is empty only while no test has left an
    // address set.
    EXPECT_EQ(status_page_json(123456),
              R"({"version":"1.0.0-pre","state":"starting","uptime_s":0,"account":"",)"
              R"("mac_address":"","macs":[]})");
}

TEST(status_page, PublishedRecordAsJson) {
    cleared_after clear;
    status_page_record r{};
    safe_strcpy(r.account, "Mac Fan");
    r.started_ms = 10000;
    r.mac_count = 2;
    r.macs[0] = full_mac();
    safe_strcpy(r.macs[1].address, "10.0.0.7:5000"); // connected, nothing said yet
    status_page_publish(&r);
    EXPECT_EQ(status_page_running(), 1);

    // 15999 - 10000 is 5999 ms, which must show as 5 whole seconds: uptime is cut, not rounded.
    json_ptr o(cJSON_Parse(status_page_json(15999).c_str()));
    ASSERT_TRUE(o);
    EXPECT_STREQ(cJSON_GetObjectItem(o.get(), "state")->valuestring, "running");
    EXPECT_EQ(cJSON_GetObjectItem(o.get(), "uptime_s")->valueint, 5);
    EXPECT_STREQ(cJSON_GetObjectItem(o.get(), "account")->valuestring, "Mac Fan");
    const cJSON *macs = cJSON_GetObjectItem(o.get(), "macs");
    ASSERT_EQ(cJSON_GetArraySize(macs), 2);
    // In the raw string the backslashes are literal, so this expects the quotes in the server name
    // escaped but <, > and & left as they are. "7.5" is system_major 7 joined to system_minor 5.
    EXPECT_EQ(
        printed(cJSON_GetArrayItem(macs, 0)),
        R"({"address":"192.168.1.20:49152","system":"7.5",)"
        R"("screen":{"width":640,"height":480,"depth":8},"gateway":"ready",)"
        R"("server":{"id":"700000000000000001","name":"<b>\"Home\"</b> & co"},)"
        R"("channel":{"id":"710000000000000001","name":"general"},)"
        R"("voice":{"state":"connected","channel":{"id":"710000000000000002","name":null}}})");
    // Only the address was set here. The other parts print as null, except the gateway, which
    // still gets a name.
    EXPECT_EQ(printed(cJSON_GetArrayItem(macs, 1)),
              R"({"address":"10.0.0.7:5000","system":null,"screen":null,"gateway":"offline",)"
              R"("server":null,"channel":null,"voice":null})");

    // A clock that reads earlier than the start shows no negative uptime.
    o.reset(cJSON_Parse(status_page_json(5).c_str()));
    ASSERT_TRUE(o);
    EXPECT_EQ(cJSON_GetObjectItem(o.get(), "uptime_s")->valueint, 0);

    status_page_clear();
    EXPECT_EQ(status_page_running(), 0);
    o.reset(cJSON_Parse(status_page_json(15999).c_str()));
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(o.get(), "macs")), 0);
}

TEST(status_page, StateNames) {
    cleared_after clear;
    struct state_case {
        int gateway;
        int voice;
        const char *gateway_name;
        const char *voice_state; // nullptr: "voice" is null
    } cases[] = {
        {STATUS_GATEWAY_NONE, STATUS_VOICE_NONE, "offline", nullptr},
        {STATUS_GATEWAY_CONNECTING, STATUS_VOICE_JOINING, "connecting", "joining"},
        {STATUS_GATEWAY_READY, STATUS_VOICE_CONNECTED, "ready", "connected"},
        {STATUS_GATEWAY_RECONNECTING, STATUS_VOICE_JOINING, "reconnecting", "joining"},
        {42, STATUS_VOICE_NONE, "offline", nullptr},
    };
    // Each round publishes over the previous record without clearing it. The last case, gateway
    // 42, matches no known state and must fall back to "offline".
    for (const state_case &c : cases) {
        status_page_record r{};
        r.mac_count = 1;
        r.macs[0] = full_mac();
        // These replace the ready and connected states that full_mac sets.
        r.macs[0].gateway = c.gateway;
        r.macs[0].voice = c.voice;
        status_page_publish(&r);
        json_ptr o(cJSON_Parse(status_page_json(0).c_str()));
        const cJSON *mac = cJSON_GetArrayItem(cJSON_GetObjectItem(o.get(), "macs"), 0);
        // Stops the test here, since the checks below dereference items looked up in this entry.
        ASSERT_NE(mac, nullptr) << c.gateway_name;
        EXPECT_STREQ(cJSON_GetObjectItem(mac, "gateway")->valuestring, c.gateway_name)
            << "gateway " << c.gateway;
        const cJSON *voice = cJSON_GetObjectItem(mac, "voice");
        if (!c.voice_state)
            EXPECT_TRUE(cJSON_IsNull(voice)) << "voice " << c.voice;
        else
            EXPECT_STREQ(cJSON_GetObjectItem(voice, "state")->valuestring, c.voice_state)
                << "voice " << c.voice;
    }
}

TEST(status_page, MacCountIsKeptWithinTheTable) {
    cleared_after clear;
    status_page_record r{};
    // Three more than the limit. The entries are all zeroed, yet each one within the limit still
    // yields an array element, so the size equals the limit exactly.
    r.mac_count = STATUS_PAGE_MACS_MAX + 3;
    status_page_publish(&r);
    json_ptr o(cJSON_Parse(status_page_json(0).c_str()));
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(o.get(), "macs")), STATUS_PAGE_MACS_MAX);
    // A negative count is treated as no Macs.
    r.mac_count = -1;
    status_page_publish(&r);
    o.reset(cJSON_Parse(status_page_json(0).c_str()));
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(o.get(), "macs")), 0);
}

// The address Macs should use is known before the relay serves (a login page
// says it) and outlives a cleared record; it is cut to its field's size.
TEST(status_page, MacAddressOutlivesTheRecord) {
    cleared_after clear;
    status_page_set_mac_address("192.168.1.5:2002");
    json_ptr o(cJSON_Parse(status_page_json(0).c_str()));
    EXPECT_STREQ(cJSON_GetObjectItem(o.get(), "mac_address")->valuestring, "192.168.1.5:2002");
    status_page_record r{};
    // This record carries no address of its own, so neither publishing nor clearing it may disturb
    // the one set above.
    status_page_publish(&r);
    status_page_clear();
    o.reset(cJSON_Parse(status_page_json(0).c_str()));
    EXPECT_STREQ(cJSON_GetObjectItem(o.get(), "mac_address")->valuestring, "192.168.1.5:2002");
    // 100 characters go in and 63 must come back.
    status_page_set_mac_address(std::string(100, '9').c_str());
    o.reset(cJSON_Parse(status_page_json(0).c_str()));
    EXPECT_EQ(strlen(cJSON_GetObjectItem(o.get(), "mac_address")->valuestring), 63u);
    // Clearing the record keeps the address, so the guard cannot reset it. Without this call the
    // 63 nines would remain for BeforeAnyRecordTheRelayIsStarting, which expects an empty one, if
    // it ran later in the same process.
    status_page_set_mac_address(nullptr);
}

} // namespace
