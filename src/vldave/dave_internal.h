// Library-internal glue shared by the DAVE source files: the log sink.
//
// Messages handed to the sink never contain key material; callers format
// only sizes, indices, epochs and user IDs.
#pragma once

namespace vldave {

// Severity as the host's sink expects: 1 info, 2 warning, 3 error, other debug.
void dave_log(int severity, const char *file, int line, const char *message);

} // namespace vldave
