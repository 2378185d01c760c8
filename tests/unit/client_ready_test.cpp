// READY read straight from its text into the session's server records, the
// records GUILD_CREATE makes, and what the Mac hears either way.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "discord/gateway.h"
#include "session_fixture.h"

namespace {

// A message as the gateway hands it on: NUL-terminated and padded.
std::string padded(const std::string &text) {
    return text + std::string(1 + GW_TEXT_PADDING, '\0');
}

void ready(client *c, const std::string &d) {
    std::string text = R"({"t":"READY","s":1,"op":0,"d":)" + d + "}";
    std::string buf = padded(text);
    client_gateway_text(c, "READY", buf.data(), text.size());
}

// The printed record of the server with this ID, "" when there is none.
std::string record(client *c, const char *id) {
    const cJSON *g = client_find_guild(c, id);
    char *text = g ? cJSON_PrintUnformatted(g) : nullptr;
    std::string out = text ? text : "";
    cJSON_free(text);
    return out;
}

bool sent_ready_status(const std::vector<sent_frame> &frames) {
    for (const auto &f : frames)
        if (f.type == KLP_MSG_STATUS && f.payload.size() > 3 && f.payload[0] == KLP_STAGE_READY)
            return true;
    return false;
}

class ReadyTest : public SessionTest {};

TEST_F(ReadyTest, ServersKeepOnlyWhatTheSessionReads) {
    const struct {
        const char *name;
        const char *guild; // one server of READY
        const char *id;
        const char *want; // its record, "" when it is not kept
    } cases[] = {
        {"roles cut, settings gone",
         R"({"id":"1","name":"One","icon":"ab","features":["X"],"emojis":[{"id":"5"}],)"
         R"("roles":[{"id":"1","name":"@everyone","permissions":"1024","color":3,"tags":{}}],)"
         R"("afk_timeout":300})",
         "1",
         R"({"id":"1","name":"One","icon":"ab","roles":[{"id":"1","name":"@everyone",)"
         R"("permissions":"1024"}]})"},
        {"properties form", R"({"id":"2","properties":{"name":"Two","icon":"cd","x":1}})", "2",
         R"({"id":"2","name":"Two","icon":"cd"})"},
        {"own name wins over properties",
         R"({"id":"3","name":"Own","properties":{"name":"P","icon":"ef"}})", "3",
         R"({"id":"3","name":"Own"})"},
        {"escapes read", R"({"id":"4","name":"Caf\u00e9 \"quoted\""})", "4",
         R"({"id":"4","name":"Café \"quoted\""})"},
        {"unavailable server kept by ID", R"({"id":"6","unavailable":true})", "6", R"({"id":"6"})"},
        {"null icon", R"({"id":"7","name":"Seven","icon":null})", "7",
         R"({"id":"7","name":"Seven","icon":null})"},
        {"channels cut and kept as text",
         R"({"id":"8","name":"E","channels":[{"id":"81","name":"c","type":0,"position":2,)"
         R"("topic":"long","last_message_id":"9","parent_id":null,"nsfw":false,)"
         R"("permission_overwrites":[{"id":"8","type":0,"allow":"0","deny":"1024","x":1}]},)"
         R"(5,{"id":"82","type":"odd","position":1.5}]})",
         "8",
         // Values are kept as the service wrote them; a type that is not a
         // number goes, and so does an item that is not a channel.
         R"({"id":"8","name":"E","channels":[{"id":"81","name":"c","type":0,"position":2,)"
         R"("parent_id":null,"permission_overwrites":[{"id":"8","type":0,"allow":"0",)"
         R"("deny":"1024","x":1}]},{"id":"82","position":1.5}]})"},
        {"members and presences kept",
         R"({"id":"9","members":[{"user":{"id":"5"}}],"presences":[]})", "9",
         R"({"id":"9","members":[{"user":{"id":"5"}}],"presences":[]})"},
        {"wrong types left out", R"({"id":"10","name":5,"icon":[],"roles":{"a":1}})", "10",
         R"({"id":"10"})"},
        {"no ID", R"({"name":"nameless"})", "", ""},
        {"ID not a string", R"({"id":11,"name":"x"})", "11", ""},
    };
    for (const auto &k : cases) {
        ready(c, std::string(R"({"guilds":[)") + k.guild + "]}");
        EXPECT_EQ(record(c, k.id), k.want) << k.name;
        EXPECT_EQ(cJSON_GetArraySize(c->guilds), k.want[0] ? 1 : 0) << k.name;
    }
}

TEST_F(ReadyTest, ReadyChannelsOpenTheServerWithoutTheService) {
    ready(c, R"({"guilds":[{"id":"1","name":"One","roles":[{"id":"1","permissions":"1024"}],)"
             R"("channels":[{"id":"11","name":"general","type":0,"position":0},)"
             R"({"id":"12","name":"hidden","type":0,"position":1,"permission_overwrites":)"
             R"([{"id":"1","type":0,"allow":"0","deny":"1024"}]}]}]})");
    frames();
    cJSON *channels = guild_ready_channels(client_find_guild(c, "1"));
    ASSERT_TRUE(cJSON_IsArray(channels));
    EXPECT_EQ(cJSON_GetArraySize(channels), 2);
    cJSON_Delete(channels);

    uint16_t sid = idmap_short_id(&c->guild_map, "1");
    handle(KLP_MSG_SELECT_GUILD, {(uint8_t)(sid >> 8), (uint8_t)sid});
    bool listed = false;
    for (const auto &f : frames()) {
        if (f.type != KLP_MSG_CHANNEL_LIST) continue;
        listed = true;
        EXPECT_EQ(payload_u16(f.payload, 2), 1) << "only the visible channel";
        std::string names(f.payload.begin(), f.payload.end());
        EXPECT_NE(names.find("general"), std::string::npos);
        EXPECT_EQ(names.find("hidden"), std::string::npos);
    }
    EXPECT_TRUE(listed);
}

TEST_F(ReadyTest, OwnRolesFromMergedMembersDecideVisibility) {
    strcpy(c->user_id, "5");
    // @everyone may not view; role "9" may. The account has it in server 1
    // only: in server 2 the one entry is someone else's.
    const char *server = R"({"id":"%s","name":"S%s","roles":[{"id":"%s","permissions":"0"},)"
                         R"({"id":"9","permissions":"1024"}],"channels":[{"id":"%s1","name":)"
                         R"("seen","type":0}]})";
    char g1[512], g2[512];
    snprintf(g1, sizeof g1, server, "1", "1", "1", "1");
    snprintf(g2, sizeof g2, server, "2", "2", "2", "2");
    // An item that makes no record keeps its place: the pairing is by position.
    ready(c, std::string(R"({"merged_members":[[],[{"user_id":"5","roles":["9"]}],)") +
                 R"([{"user_id":"6","roles":["9"]}]],"guilds":[{"name":"no ID"},)" + g1 + "," + g2 +
                 "]}");
    frames();
    for (const char *id : {"1", "2"}) {
        uint16_t sid = idmap_short_id(&c->guild_map, id);
        handle(KLP_MSG_SELECT_GUILD, {(uint8_t)(sid >> 8), (uint8_t)sid});
        int count = -1;
        for (const auto &f : frames())
            if (f.type == KLP_MSG_CHANNEL_LIST) count = payload_u16(f.payload, 2);
        EXPECT_EQ(count, id[0] == '1' ? 1 : 0) << "server " << id;
    }
}

TEST_F(ReadyTest, UnreadableReadyKeepsTheServersAndStillSaysReady) {
    ready(c, R"({"guilds":[{"id":"1","name":"One"}]})");
    ASSERT_TRUE(sent_ready_status(frames()));
    const char *bad[] = {R"(null)", R"({"guilds":[{"id":"2","name":"Two"})", R"([1,2])",
                         R"({"guilds":[{"id":"2","name":"Tw)"};
    for (const char *d : bad) {
        ready(c, d);
        EXPECT_TRUE(sent_ready_status(frames())) << d;
        EXPECT_EQ(record(c, "1"), R"({"id":"1","name":"One"})") << d;
        EXPECT_EQ(record(c, "2"), "") << d;
    }
}

TEST_F(ReadyTest, SessionIdGoesBackToTheGatewayAndDmsComeNewestFirst) {
    auto *gw = static_cast<discord_gw *>(calloc(1, sizeof(discord_gw)));
    discord_gw_init(gw, &loop, "token", nullptr, nullptr);
    c->gw = gw;
    ready(c, R"({"session_id":"s\u0031","resume_gateway_url":"wss://resume:9",)"
             R"("private_channels":[{"id":"31","type":1,"last_message_id":"5","recipients":[]},)"
             R"({"id":"32","type":1,"last_message_id":"9","recipients":[]}]})");
    EXPECT_STREQ(gw->session_id, "s1");
    EXPECT_STREQ(gw->resume_gateway_url, "wss://resume:9");
    ASSERT_EQ(cJSON_GetArraySize(c->dm_channels), 2);
    EXPECT_STREQ(json_string(cJSON_GetArrayItem(c->dm_channels, 0), "id"), "32");
}

TEST_F(ReadyTest, TooLargeTellsTheMacWithTheSize) {
    client_gateway_text(c, "GATEWAY_TOO_LARGE", nullptr, 70u * 1024 * 1024 + 5);
    bool told = false, down = false;
    for (const auto &f : frames()) {
        std::string p(f.payload.begin(), f.payload.end());
        if (f.type == KLP_MSG_STATUS && p.find("Account data too large (70 MiB)") != p.npos)
            told = true;
        if (f.type == KLP_MSG_GATEWAY_STATE && f.payload.at(0) == KLP_GW_DISCONNECTED) down = true;
    }
    EXPECT_TRUE(told);
    EXPECT_TRUE(down);
}

TEST_F(ReadyTest, GuildUpdateAndDeleteChangeTheListInPlace) {
    ready(c, R"({"guilds":[{"id":"1","name":"One","icon":"a","roles":[{"id":"1"}],)"
             R"("channels":[{"id":"11"}]},{"id":"2","name":"Two"}]})");
    uint16_t sid2 = idmap_short_id(&c->guild_map, "2");
    const struct {
        const char *event;
        const char *data;
        const char *want_one; // the record of "1" afterwards
        int servers;
    } steps[] = {
        {"GUILD_UPDATE", R"({"id":"1","name":"Uno","icon":"b","roles":[{"id":"1","name":"e"}]})",
         R"({"id":"1","channels":[{"id":"11"}],"name":"Uno","icon":"b","roles":[{"id":"1",)"
         R"("name":"e"}]})",
         2},
        {"GUILD_UPDATE", R"({"id":"99","name":"Stranger"})",
         R"({"id":"1","channels":[{"id":"11"}],"name":"Uno","icon":"b","roles":[{"id":"1",)"
         R"("name":"e"}]})",
         2},
        {"GUILD_DELETE", R"({"id":"1","unavailable":true})",
         R"({"id":"1","channels":[{"id":"11"}],"name":"Uno","icon":"b","roles":[{"id":"1",)"
         R"("name":"e"}]})",
         2},
        {"GUILD_DELETE", R"({"id":"1"})", "", 1},
    };
    for (const auto &s : steps) {
        std::string text =
            std::string(R"({"op":0,"t":")") + s.event + R"(","s":2,"d":)" + s.data + "}";
        std::string buf = padded(text);
        client_gateway_text(c, s.event, buf.data(), text.size());
        EXPECT_EQ(record(c, "1"), s.want_one) << s.event << " " << s.data;
        EXPECT_EQ(cJSON_GetArraySize(c->guilds), s.servers) << s.event << " " << s.data;
    }
    EXPECT_EQ(idmap_short_id(&c->guild_map, "2"), sid2);
}

} // namespace
