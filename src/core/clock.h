// The one monotonic clock of the relay, in milliseconds: voice deadlines,
// heartbeats, WebSocket time limits, the session's avatar ticks and the
// status page's uptime. It is CLOCK_MONOTONIC, the clock uv_hrtime reads, so
// times taken here and by libuv's high-resolution clock agree. It is not
// uv_now, which is a loop's time cached at the start of its iteration.
#pragma once

#include <cstdint>
#include <ctime>

// Milliseconds since an arbitrary start (boot); never goes back.
inline uint64_t vl_now_ms(void) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}
