// The host's log sink, installed process-wide before sessions are created.
#include "dave_internal.h"
#include "vldave.h"

#include <atomic>

namespace {
// Atomic, so one thread can log while another replaces the sink; while it is null, messages are
// dropped.
std::atomic<void (*)(int, const char *, int, const char *)> g_sink{nullptr};
}

namespace vldave {

void dave_log(int severity, const char *file, int line, const char *message) {
    // Loaded once, so the null check and the call use the same pointer.
    auto sink = g_sink.load(std::memory_order_acquire);
    if (sink) sink(severity, file, line, message);
}

} // namespace vldave

extern "C" void daveSetLogSinkCallback(void (*sink)(int severity, const char *file, int line,
                                                    const char *message)) {
    g_sink.store(sink, std::memory_order_release);
}
