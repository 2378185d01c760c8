// Mac TCP server: listener, connection table of four, KLP frame reassembly,
// send path and the silence sweep. Runs on the main loop thread only.
#pragma once

#include <uv.h>

#include <cstddef>
#include <cstdint>

struct relay;
struct client;

int tcp_server_init(relay *r, uv_loop_t *loop);
int tcp_server_start(relay *r);
void tcp_server_stop(relay *r);
