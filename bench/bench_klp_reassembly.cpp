// Frame reassembly and dispatch of the Mac TCP server, without sockets: bytes
// are copied into a session's receive buffer in read-sized pieces, as libuv
// would deliver them, and the buffer is processed after each piece. The frames
// are mark-read requests, whose handler does nothing, so the figures are the
// cost of cutting frames out of the stream and dispatching them.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/bytes.h"
#include "core/log.h"
#include "mac/tcp_server.h"
#include "relay/relay.h"
#include "session/client_internal.h"

// The tests' spelling of KLP frames.
#include "../tests/unit/klp_frames.h"

namespace {

// A frame of `payload_len` filler bytes.
std::vector<uint8_t> filler_frame(uint8_t type, size_t payload_len) {
    return mac_frame(type, std::vector<uint8_t>(payload_len, 0x5A));
}

struct bench_session {
    uv_loop_t loop{};
    relay r{};
    client *c = nullptr;
    bench_session() {
        vlr_log_init(VLR_LOG_ERROR, nullptr, nullptr);
        uv_loop_init(&loop);
        r.loop = &loop;
        c = client_create(&r);
    }
    ~bench_session() {
        client_destroy(c);
        uv_run(&loop, UV_RUN_DEFAULT);
        uv_loop_close(&loop);
    }
};

// Feeds `stream` in pieces of `read_size` bytes, processing after each piece.
void feed_stream(client *c, const std::vector<uint8_t> &stream, size_t read_size) {
    size_t at = 0;
    while (at < stream.size()) {
        size_t n = std::min(read_size, stream.size() - at);
        memcpy(c->recv_buf + c->recv_len, stream.data() + at, n);
        c->recv_len += n;
        at += n;
        tcp_client_process_recv_buffer(c);
    }
}

void BM_ReassembleSmallFrames(benchmark::State &state) {
    bench_session s;
    if (!s.c) {
        state.SkipWithError("no session");
        return;
    }
    // 4096 frames of 6 payload bytes, the size of a typical request.
    std::vector<uint8_t> stream;
    for (int i = 0; i < 4096; i++) {
        auto f = filler_frame(KLP_MSG_MARK_READ, 6);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    const size_t read_size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        feed_stream(s.c, stream, read_size);
        benchmark::DoNotOptimize(s.c->recv_len);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(stream.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_ReassembleSmallFrames)->Arg(1500)->Arg(65536);

void BM_ReassembleMaximalFrame(benchmark::State &state) {
    bench_session s;
    if (!s.c) {
        state.SkipWithError("no session");
        return;
    }
    auto stream = filler_frame(KLP_MSG_MARK_READ, KLP_MAX_PAYLOAD);
    const size_t read_size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        feed_stream(s.c, stream, read_size);
        benchmark::DoNotOptimize(s.c->recv_len);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_ReassembleMaximalFrame)->Arg(65536);

} // namespace
