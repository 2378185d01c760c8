// What a big READY costs, and where: on the main loop (reassembly of the
// frame's pieces, the field scan, the hand-off of the text) and on the
// session's thread (simdjson into the server records, against the whole cJSON
// tree the session used to build). Figures are per byte of message, so the
// cost per MiB is 1 MiB divided by the rate shown.
//
// The READY is built here from the captured GUILD_CREATE in
// ../shared/corpora/discord/ (read at run time): 100 servers of 50 roles and
// 200 channels, as the integration tests' accounts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/log.h"
#include "discord/gateway.h"
#include "relay/relay.h"
#include "session/client_internal.h"

namespace {

std::string read_file(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

// Copies of the template's items, cycled to `count`, each with a fresh ID.
cJSON *cycled(const cJSON *items, int count, long long id_base) {
    cJSON *out = cJSON_CreateArray();
    int n = cJSON_GetArraySize(items);
    for (int i = 0; n > 0 && i < count; i++) {
        cJSON *item = cJSON_Duplicate(cJSON_GetArrayItem(items, i % n), 1);
        cJSON_ReplaceItemInObject(item, "id",
                                  cJSON_CreateString(std::to_string(id_base + i).c_str()));
        cJSON_AddItemToArray(out, item);
    }
    return out;
}

// READY's "d" of `servers` servers; "" when the corpus is missing. `d_first`
// puts "d" before op, t and s, which the scan must then skip.
std::string ready_text(int servers, bool d_first) {
    std::string path = std::string(VL_TEST_DATA) + "/../../../shared/corpora/discord/" +
                       "discord4j/gateway/GuildCreate.json";
    json_ptr doc(cJSON_Parse(read_file(path).c_str()));
    const cJSON *tmpl = json_object(doc.get(), "d");
    if (!tmpl) return "";
    std::string guilds;
    for (int s = 0; s < servers; s++) {
        json_ptr g(cJSON_Duplicate(tmpl, 1));
        long long id = 300000000000000000LL + s;
        cJSON_ReplaceItemInObject(g.get(), "id", cJSON_CreateString(std::to_string(id).c_str()));
        cJSON_ReplaceItemInObject(g.get(), "roles",
                                  cycled(json_array(tmpl, "roles"), 50, 400000000000000000LL));
        cJSON_ReplaceItemInObject(g.get(), "channels",
                                  cycled(json_array(tmpl, "channels"), 200, 500000000000000000LL));
        char *text = cJSON_PrintUnformatted(g.get());
        if (!guilds.empty()) guilds += ",";
        guilds += text;
        cJSON_free(text);
    }
    std::string d = R"({"session_id":"bench","guilds":[)" + guilds + "]}";
    return d_first ? R"({"d":)" + d + R"(,"t":"READY","s":1,"op":0})"
                   : R"({"t":"READY","s":1,"op":0,"d":)" + d + "}";
}

void drop_text(void *, const char *, char *text, size_t) {
    free(text);
}

// The loop's part: the message arrives in 64 KiB pieces and is handed on.
void BM_GatewayLoopReady(benchmark::State &state) {
    vlr_log_init(VLR_LOG_ERROR, nullptr, nullptr);
    std::string text = ready_text(100, state.range(0) != 0);
    if (text.empty()) {
        state.SkipWithError("corpus not found");
        return;
    }
    uv_loop_t loop;
    uv_loop_init(&loop);
    auto *gw = static_cast<discord_gw *>(calloc(1, sizeof(discord_gw)));
    discord_gw_init(gw, &loop, "bench-token", drop_text, nullptr);
    const size_t piece = 64 * 1024;
    for (auto _ : state) {
        for (size_t at = 0; at < text.size(); at += piece) {
            size_t n = std::min(piece, text.size() - at);
            gw_recv_append(gw, text.data() + at, n, at + n == text.size());
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
    state.counters["MiB"] = (double)text.size() / (1024.0 * 1024.0);
    discord_gw_destroy(gw);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
}
BENCHMARK(BM_GatewayLoopReady)->Arg(0)->Arg(1)->ArgName("d_first")->Unit(benchmark::kMillisecond);

struct bench_session {
    uv_loop_t loop{};
    relay r{};
    client *c = nullptr;
    bench_session() {
        vlr_log_init(VLR_LOG_ERROR, nullptr, nullptr);
        uv_loop_init(&loop);
        r.loop = &loop;
        c = client_create(&r);
        if (c) c->closing = 1; // frames are built, none written
    }
    ~bench_session() {
        client_destroy(c);
        uv_run(&loop, UV_RUN_DEFAULT);
        uv_loop_close(&loop);
    }
};

// The session thread's part: READY's text into the server records.
void BM_ReadyRecordsSimdjson(benchmark::State &state) {
    std::string text = ready_text(100, false);
    if (text.empty()) {
        state.SkipWithError("corpus not found");
        return;
    }
    size_t len = text.size();
    text.append(1 + GW_TEXT_PADDING, '\0');
    bench_session s;
    for (auto _ : state)
        gw_on_ready_text(s.c, text.data(), len);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)len);
}
BENCHMARK(BM_ReadyRecordsSimdjson)->Unit(benchmark::kMillisecond);

// The same text as a whole cJSON tree, the way the session used to take it
// (parsed on the loop, then copied for the session's thread).
void BM_ReadyTreeCJSON(benchmark::State &state) {
    std::string text = ready_text(100, false);
    if (text.empty()) {
        state.SkipWithError("corpus not found");
        return;
    }
    for (auto _ : state) {
        json_ptr tree(cJSON_ParseWithLength(text.data(), text.size()));
        json_ptr copy(cJSON_Duplicate(tree.get(), 1));
        benchmark::DoNotOptimize(copy.get());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_ReadyTreeCJSON)->Unit(benchmark::kMillisecond);

} // namespace
