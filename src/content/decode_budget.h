// Decode budget: one counter of picture-decoding memory shared by every
// thread that converts pictures, so that the sessions' decodes together stay
// within a fixed amount however many large pictures arrive at once.
//
// A decode takes its bytes before it starts and gives them back when it
// ends. Taking waits while others hold the room it needs, for a bounded time
// and only while the caller still wants the picture; a request larger than
// the whole budget is refused at once, since no amount of waiting would make
// room for it. The record is explicit: the converter never sees it, and the
// owner decides how many budgets there are (the sessions share one).
#pragma once

#include "content/converter.h"
#include "core/util.h" // vl_result

#include <condition_variable>
#include <cstddef>
#include <mutex>

struct vl_decode_budget {
    std::mutex lock;
    std::condition_variable freed; // signalled whenever bytes are given back
    size_t capacity = 0;
    size_t in_use = 0; // guarded by lock
};

// Whether the caller still wants its picture; asked between waits.
typedef bool (*vl_decode_budget_wanted)(void *ctx);

void vl_decode_budget_init(vl_decode_budget *b, size_t capacity);

// Takes `bytes` from the budget. VL_OK once they are held (give them back
// with vl_decode_budget_give); VL_ERR_NOMEM when `bytes` is more than the
// whole budget; VL_ERR when no room came within wait_ms or `wanted` (may be
// NULL) said the picture is no longer needed. Thread-safe.
[[nodiscard]] vl_result vl_decode_budget_take(vl_decode_budget *b, size_t bytes, int wait_ms,
                                              vl_decode_budget_wanted wanted, void *ctx);

// Gives back bytes taken by vl_decode_budget_take. Thread-safe.
void vl_decode_budget_give(vl_decode_budget *b, size_t bytes);

// Bytes held right now (for the tests and the status of a caller).
size_t vl_decode_budget_in_use(vl_decode_budget *b);

// vl_image_convert with the memory the picture needs (vl_image_work_bytes)
// held from `b` for the length of the conversion and given back on every
// path. VL_OK with `out` filled; VL_ERR_NOMEM when the picture needs more
// than the whole budget; VL_ERR when it cannot be decoded, no room came in
// time or it is no longer wanted. `cost` (may be NULL) receives the bytes
// the picture needed, 0 when its header was not understood.
[[nodiscard]] vl_result vl_decode_budget_convert(vl_decode_budget *b, int wait_ms,
                                                 vl_decode_budget_wanted wanted, void *ctx,
                                                 const uint8_t *data, size_t data_len,
                                                 int32_t max_width, int32_t max_height, int depth,
                                                 vl_image_result *out, size_t *cost);
