// Channel view and message requests from the Mac. Filled in with the message
// features; until then these requests have no effect.
#include "client.h"

void handle_select_channel(client *, const uint8_t *, size_t) {}
void handle_send_message(client *, const uint8_t *, size_t) {}
void handle_fetch_history(client *, const uint8_t *, size_t) {}
void handle_typing(client *, const uint8_t *, size_t) {}
void handle_delete_message(client *, const uint8_t *, size_t) {}
void handle_edit_message(client *, const uint8_t *, size_t) {}

// Read state lives on Discord's side; the Mac's notice needs no action.
void handle_mark_read(client *, const uint8_t *, size_t) {}
