// The relay's side of the status page: a snapshot of the running relay and
// its Mac sessions, taken on the main loop thread and published to the status
// page (status_page.h), which the setup page's thread renders.
//
// A one-second timer on the main loop takes the snapshot, so the page trails
// the sessions by at most a second and never touches a session itself.
#pragma once

#include "core/util.h" // vl_result codes named below

#include "relay/status_page.h"

struct relay;

// Main loop thread. Publishes a first snapshot at once and starts the timer
// on the relay's loop. VL_OK, or VL_ERR when the timer could not be set up
// (the page then keeps the first snapshot).
vl_result relay_status_start(relay *r);
// Main loop thread. Closes the timer (the loop finishes the close) and takes
// the status page back to "not running". Safe when not started.
void relay_status_stop(void);
// Main loop thread. Fills `out` from the relay and the Mac server's table.
void relay_status_collect(const relay *r, status_page_record *out);
