// The relay's own work when the Mac opens a server or a channel, without the
// network: building a 25-message batch (mentions, emoji filter, markdown,
// short IDs, image IDs) and a channel list with permission overwrites. The
// session is marked closing, so frames are built but not written. Compare the
// figures with the service's round trips (tens of milliseconds each), which
// dominate opening a channel.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "relay/relay.h"
#include "session/client_internal.h"

namespace {

struct text_session {
    uv_loop_t loop{};
    relay r{};
    client *c = nullptr;
    text_session() {
        vlr_log_init(VLR_LOG_ERROR, nullptr, nullptr);
        uv_loop_init(&loop);
        vlrelay_config_defaults(&r.config);
        r.loop = &loop;
        c = client_create(&r);
        if (c) {
            c->closing = 1;
            safe_strcpy(c->user_id, "300000000000000001", sizeof c->user_id);
        }
    }
    ~text_session() {
        client_destroy(c);
        uv_run(&loop, UV_RUN_DEFAULT);
        uv_loop_close(&loop);
    }
};

cJSON *make_page() {
    std::string doc = "[";
    for (int i = 0; i < 25; i++) {
        char msg[1024];
        snprintf(
            msg, sizeof msg,
            R"(%s{"id":"9000000000000%05d","type":0,"timestamp":"2026-03-01T12:%02d:00.000+00:00",)"
            R"("author":{"id":"30000000000000%04d","global_name":"User %d","avatar":"h%d"},)"
            R"("content":"Hello <@30000000000000%04d>, see **this** and *that* in `code` )"
            R"(\ud83d\ude00 and <:party:123> -- a longer line of ordinary chat text follows here.",)"
            R"("mentions":[{"id":"30000000000000%04d","username":"friend"}],"attachments":[%s]})",
            i ? "," : "", i, i, i % 10, i % 10, i % 10, (i + 1) % 10, (i + 1) % 10,
            i % 5 == 0
                ? R"({"filename":"p.png","content_type":"image/png","url":"https://cdn.example/p.png"})"
                : "");
        doc += msg;
    }
    doc += "]";
    return cJSON_Parse(doc.c_str());
}

void BM_EncodeBatchOf25(benchmark::State &state) {
    text_session s;
    cJSON *page = make_page();
    if (!s.c || cJSON_GetArraySize(page) != 25) {
        state.SkipWithError("setup failed");
        cJSON_Delete(page);
        return;
    }
    for (auto _ : state) {
        // Every round registers the pictures afresh, as after a server selection.
        s.c->image_cache_count = 0;
        s.c->sent_avatar_count = 0;
        send_messages(s.c, 1, page, 0, 1);
    }
    state.SetItemsProcessed(state.iterations() * 25);
    cJSON_Delete(page);
}
BENCHMARK(BM_EncodeBatchOf25);

void BM_ChannelListOf200(benchmark::State &state) {
    text_session s;
    if (!s.c) {
        state.SkipWithError("no session");
        return;
    }
    const char *guild_id = "700000000000000001";
    std::string channels = "[";
    for (int i = 0; i < 200; i++) {
        char parent[64] = "";
        bool category = i % 10 == 0;
        if (!category)
            snprintf(parent, sizeof parent, R"(,"parent_id":"71000000000000%04d")", i / 10 * 10);
        char ch[512];
        snprintf(ch, sizeof ch,
                 R"(%s{"id":"71000000000000%04d","type":%d,"name":"channel-%d","position":%d%s,)"
                 R"("permission_overwrites":[{"id":"%s","type":0,"deny":"1024"},)"
                 R"({"id":"500","type":0,"allow":"1024"},{"id":"501","type":0,"deny":"%d"}]})",
                 i ? "," : "", i, category ? 4 : (i % 3 == 0 ? 2 : 0), i, 200 - i, parent, guild_id,
                 i % 7 == 0 ? 1024 : 0);
        channels += ch;
    }
    channels += "]";
    channel_cache_put(s.c, guild_id, cJSON_Parse(channels.c_str()));
    cJSON *roles = cJSON_Parse(R"(["500","501"])");
    role_cache_put(s.c, guild_id, roles);
    cJSON_Delete(roles);
    s.c->guilds =
        cJSON_Parse(R"([{"id":"700000000000000001","roles":[)"
                    R"({"id":"700000000000000001","permissions":"1024"},)"
                    R"({"id":"500","permissions":"0"},{"id":"501","permissions":"0"}]}])");
    for (auto _ : state)
        send_channel_list(s.c, guild_id);
    state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_ChannelListOf200);

// One message with 500 channel mentions while 100 servers of 100 channels
// each are cached: every mention is one channel look-up by ID.
void BM_ChannelMentions500(benchmark::State &state) {
    text_session s;
    if (!s.c) {
        state.SkipWithError("no session");
        return;
    }
    for (int g = 0; g < 100; g++) {
        std::string channels = "[";
        for (int i = 0; i < 100; i++) {
            char ch[128];
            snprintf(ch, sizeof ch, R"(%s{"id":"7100000000%04d%04d","type":0,"name":"c%d-%d"})",
                     i ? "," : "", g, i, g, i);
            channels += ch;
        }
        channels += "]";
        channel_cache_put(s.c, ("70000000000000" + std::to_string(1000 + g)).c_str(),
                          cJSON_Parse(channels.c_str()));
    }
    std::string text;
    for (int k = 0; k < 500; k++) {
        char m[40];
        // Spread over every server, the later ones (the longest scan) included.
        snprintf(m, sizeof m, "<#7100000000%04d%04d> ", (k * 37) % 100, (k * 53) % 100);
        text += m;
    }
    std::vector<char> buf(16384);
    for (auto _ : state) {
        safe_strcpy(buf.data(), text.c_str(), buf.size());
        resolve_mentions_in_place(buf.data(), buf.size(), nullptr, s.c);
        benchmark::DoNotOptimize(buf.data());
    }
    if (strncmp(buf.data(), "#c0-0 ", 6) != 0) state.SkipWithError("mentions not resolved");
    state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_ChannelMentions500)->Unit(benchmark::kMicrosecond);

// One 2 KB message through the whole text pipeline (mentions, emoji and Mac
// OS Roman conversion, markdown): accented words, emoji sequences of every
// kind (single, variation selector, skin tone, ZWJ family, flag, keycap) and
// markup, the mix today's chat carries. Reported in bytes per second of input.
void BM_TextPipeline2K(benchmark::State &state) {
    text_session s;
    cJSON *mentions = cJSON_Parse(R"([{"id":"300000000000000002","username":"friend"}])");
    const char *piece = "Ça va très bien, **merci** à vous <@300000000000000002> \xF0\x9F\x98\x82 "
                        "\xE2\x9D\xA4\xEF\xB8\x8F \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD "
                        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 "
                        "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7 1\xEF\xB8\x8F\xE2\x83\xA3 *Łódź* "
                        "Jürgen `code` Ólafur ș ő <:party:123> \xE2\x80\x9Cquoted\xE2\x80\x9D\n";
    std::string text;
    while (text.size() < 2048)
        text += piece;
    std::vector<char> buf(4096);
    for (auto _ : state) {
        safe_strcpy(buf.data(), text.c_str(), buf.size());
        process_text(buf.data(), buf.size(), mentions, s.c);
        benchmark::DoNotOptimize(buf.data());
    }
    if (strstr(buf.data(), "@friend") == nullptr) state.SkipWithError("mention not resolved");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    cJSON_Delete(mentions);
}
BENCHMARK(BM_TextPipeline2K)->Unit(benchmark::kMicrosecond);

} // namespace
