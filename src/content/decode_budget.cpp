// Decode budget: a counter under a mutex, and a condition variable that
// wakes the waiting takers whenever bytes come back. Waiting is done in short
// slices so that a caller whose session closes stops waiting within one
// slice rather than at the end of its whole wait.
#include "content/decode_budget.h"

#include <chrono>

namespace {

// How often a waiting taker asks whether its picture is still wanted.
const int WANTED_POLL_MS = 50;

} // namespace

void vl_decode_budget_init(vl_decode_budget *b, size_t capacity) {
    std::lock_guard<std::mutex> hold(b->lock);
    b->capacity = capacity;
    b->in_use = 0;
}

vl_result vl_decode_budget_take(vl_decode_budget *b, size_t bytes, int wait_ms,
                                vl_decode_budget_wanted wanted, void *ctx) {
    if (bytes > b->capacity) return VL_ERR_NOMEM; // no wait could make room for it
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    std::unique_lock<std::mutex> hold(b->lock);
    for (;;) {
        if (b->capacity - b->in_use >= bytes) {
            b->in_use += bytes;
            return VL_OK;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return VL_ERR;
        if (wanted) {
            // Asked without the lock: the callback may take locks of its own.
            hold.unlock();
            bool still = wanted(ctx);
            hold.lock();
            if (!still) return VL_ERR;
        }
        auto slice = std::min(deadline, now + std::chrono::milliseconds(WANTED_POLL_MS));
        b->freed.wait_until(hold, slice);
    }
}

void vl_decode_budget_give(vl_decode_budget *b, size_t bytes) {
    {
        std::lock_guard<std::mutex> hold(b->lock);
        b->in_use = bytes > b->in_use ? 0 : b->in_use - bytes;
    }
    b->freed.notify_all();
}

size_t vl_decode_budget_in_use(vl_decode_budget *b) {
    std::lock_guard<std::mutex> hold(b->lock);
    return b->in_use;
}

vl_result vl_decode_budget_convert(vl_decode_budget *b, int wait_ms, vl_decode_budget_wanted wanted,
                                   void *ctx, const uint8_t *data, size_t data_len,
                                   int32_t max_width, int32_t max_height, int depth,
                                   vl_image_result *out, size_t *cost) {
    size_t need = 0;
    if (cost) *cost = 0;
    if (vl_image_work_bytes(data, data_len, max_width, max_height, &need) != VL_OK) return VL_ERR;
    if (cost) *cost = need;
    vl_result held = vl_decode_budget_take(b, need, wait_ms, wanted, ctx);
    if (held != VL_OK) return held;
    vl_result rc = vl_image_convert(data, data_len, max_width, max_height, depth, out);
    vl_decode_budget_give(b, need);
    return rc;
}
