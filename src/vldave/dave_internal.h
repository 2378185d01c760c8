// Library-internal glue shared by the DAVE source files: the log sink.
// Severities are the DAVE_LOG_* values of vldave.h.
//
// Messages handed to the sink never contain key material; callers format
// only sizes, indices, epochs and user IDs.
#pragma once

namespace vldave {

void dave_log(int severity, const char *file, int line, const char *message);

} // namespace vldave
