// Server selection: the channel list of one server. Filled in with the
// channel list and permissions; until then a selection has no effect (before
// authentication a session has no servers to select anyway).
#include "client.h"

void handle_select_guild(client *, const uint8_t *, size_t) {}
