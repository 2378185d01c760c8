// Status snapshot of the running relay. See relay_status.h.
//
// It walks the Mac server's table on the main loop thread; each session fills
// its own row (client_fill_status), so session fields stay inside the
// session files.
#include "relay/relay_status.h"

#include "core/clock.h"
#include "mac/tcp_server.h"
#include "relay/relay.h"
#include "session/client.h"

static_assert(TCP_SERVER_MAX_CLIENTS <= STATUS_PAGE_MACS_MAX, "a status row for every slot");

namespace {

constexpr uint64_t kRefreshMs = 1000;

uv_timer_t s_timer;
int s_timer_open;
uint64_t s_started_ms;

void publish(const relay *r) {
    status_page_record record{};
    relay_status_collect(r, &record);
    status_page_publish(&record);
}

void on_refresh(uv_timer_t *timer) {
    publish(static_cast<const relay *>(timer->data));
}

} // namespace

void relay_status_collect(const relay *r, status_page_record *out) {
    *out = status_page_record{};
    safe_strcpy(out->account, r->username);
    out->started_ms = s_started_ms;
    for (int i = 0; i < TCP_SERVER_MAX_CLIENTS; i++) {
        client *c = tcp_server_client_at(i);
        if (!c || c->closing) continue;
        client_fill_status(c, &out->macs[out->mac_count++]);
    }
}

vl_result relay_status_start(relay *r) {
    s_started_ms = vl_now_ms();
    publish(r);
    if (uv_timer_init(r->loop, &s_timer) != 0) return VL_ERR;
    s_timer.data = r;
    s_timer_open = 1;
    uv_timer_start(&s_timer, on_refresh, kRefreshMs, kRefreshMs);
    return VL_OK;
}

void relay_status_stop(void) {
    status_page_clear();
    if (!s_timer_open) return;
    s_timer_open = 0;
    uv_timer_stop(&s_timer);
    uv_close(reinterpret_cast<uv_handle_t *>(&s_timer), nullptr);
}
