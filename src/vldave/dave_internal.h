// Library-internal glue shared by the DAVE source files: the log sink.
//
// Messages handed to the sink never contain key material; callers format
// only sizes, indices, epochs and user IDs.
#pragma once

namespace vldave {

// Severity as the host's sink expects; any other value is debug.
constexpr int DAVE_LOG_DEBUG = 0, DAVE_LOG_INFO = 1, DAVE_LOG_WARNING = 2, DAVE_LOG_ERROR = 3;

void dave_log(int severity, const char *file, int line, const char *message);

} // namespace vldave
