// A Mac session over a real loopback TCP connection, for tests of the session
// core and the TCP server's connection code.
//
// The relay side is a `client` whose stream handle was opened on the accepted
// socket; the test holds the Mac's end as a plain blocking socket and reads
// the frames the session sent. Log lines are captured for assertions.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/log.h"
#include "klp_frames.h"
#include "log_capture.h"
#include "mac/tcp_server.h"
#include "relay/relay.h"
#include "session/client_internal.h"

namespace {

class SessionTest : public ::testing::Test {
  protected:
    uv_loop_t loop{};
    relay r{};
    client *c = nullptr;
    int mac_fd = -1;
    log_capture log;
    std::vector<uint8_t> pending; // bytes from the session not yet cut into frames

    void SetUp() override {
        ASSERT_EQ(uv_loop_init(&loop), 0);
        r.loop = &loop;

        int listen_fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listen_fd, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listen_fd, 1), 0);
        socklen_t len = sizeof addr;
        ASSERT_EQ(getsockname(listen_fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
        mac_fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(mac_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        int relay_fd = accept(listen_fd, nullptr, nullptr);
        close(listen_fd);
        ASSERT_GE(relay_fd, 0);

        c = client_create(&r);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(uv_tcp_init(&loop, &c->handle), 0);
        c->handle.data = c;
        ASSERT_EQ(uv_tcp_open(&c->handle, relay_fd), 0);
    }

    void TearDown() override {
        if (c) tcp_client_close(c); // the session is destroyed 100 ms after the close
        uv_run(&loop, UV_RUN_DEFAULT);
        EXPECT_EQ(uv_loop_close(&loop), 0);
        if (mac_fd >= 0) close(mac_fd);
    }

    void pump() {
        for (int i = 0; i < 5; i++)
            uv_run(&loop, UV_RUN_NOWAIT);
    }

    // Frames the session has sent so far, waiting up to `wait_ms` for the first
    // byte when nothing is pending.
    std::vector<sent_frame> frames(int wait_ms = 200) {
        pump();
        uint8_t buf[65536];
        pollfd pfd{mac_fd, POLLIN, 0};
        int timeout = wait_ms;
        while (poll(&pfd, 1, timeout) > 0) {
            ssize_t n = recv(mac_fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            pending.insert(pending.end(), buf, buf + n);
            timeout = 20;
        }
        std::vector<sent_frame> out;
        EXPECT_TRUE(cut_frames(pending, out)) << "a frame without DCRD and version 1";
        return out;
    }

    void handle(uint8_t type, const std::vector<uint8_t> &payload) {
        client_handle_message(c, type, payload.data(), payload.size());
    }
};

// The big-endian u16 at `at` of a frame's payload; .at() keeps the read
// inside the payload.
inline uint16_t payload_u16(const std::vector<uint8_t> &p, size_t at) {
    (void)p.at(at + 1);
    return vl_load_be16(p.data() + at);
}

} // namespace
