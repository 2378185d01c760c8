#include "relay/relay.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool file_exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

struct host_record {
    // Guards states while callbacks append to it. The tests read the vector without the lock, so
    // they must do that only when no run is in progress.
    std::mutex lock;
    std::vector<int> states;
    int auth_required = 0;
};

void record_state(void *user_data, int state) {
    auto *h = static_cast<host_record *>(user_data);
    std::lock_guard<std::mutex> g(h->lock);
    h->states.push_back(state);
}

void record_auth_required(void *user_data) {
    static_cast<host_record *>(user_data)->auth_required++;
}

// The zero initialisation leaves callbacks that are not set here null. Only the pointer to h is
// stored, so the record has to outlive the relay created with it.
vlrelay_callbacks host_callbacks(host_record *h) {
    vlrelay_callbacks cb{};
    cb.on_state_change = record_state;
    cb.on_auth_required = record_auth_required;
    cb.user_data = h;
    return cb;
}

// vlrelay_start installs process-wide signal dispositions; the test process
// gets its own back afterwards.
class saved_signals {
  public:
    // A null new action makes sigaction only report the current disposition. The object must exist
    // before anything changes a signal, because what it reads here is what the destructor puts
    // back.
    saved_signals() {
        for (size_t i = 0; i < kCount; i++)
            sigaction(kSignals[i], nullptr, &saved_[i]);
    }
    ~saved_signals() {
        for (size_t i = 0; i < kCount; i++)
            sigaction(kSignals[i], &saved_[i], nullptr);
    }

  private:
    static constexpr int kSignals[] = {SIGPIPE, SIGSEGV, SIGABRT, SIGBUS, SIGFPE};
    static constexpr size_t kCount = sizeof kSignals / sizeof kSignals[0];
    struct sigaction saved_[kCount];
};

// A port on 127.0.0.1 that nothing listens on right now.
int free_port() {
    // sin_port is still 0, so bind lets the kernel choose an unused port and getsockname reads the
    // choice back. The socket neither listens nor connects, so closing it leaves nothing that
    // would block a later bind to the same number.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

vlrelay_config test_config(const temp_dir &dir) {
    vlrelay_config cfg;
    // The defaults have to come first: they fill the uninitialised record, and calling this later
    // would overwrite the address, ports and token path set below.
    vlrelay_config_defaults(&cfg);
    strcpy(cfg.bind_host, "127.0.0.1");
    cfg.port = (uint16_t)free_port();
    cfg.setup_port = (uint16_t)free_port();
    snprintf(cfg.token_path, sizeof cfg.token_path, "%s", dir.file("token.json").c_str());
    return cfg;
}

// The stream is flushed and closed when the function returns, so a vlrelay_create that follows
// finds the complete JSON.
void write_token(const std::string &path) {
    std::ofstream out(path);
    out << R"({"token": "dummy-token", "username": "alice"})";
}

// Polls up to 500 times with 10 ms pauses, about 5 seconds. It looks for exactly this state, so
// one that comes and goes between two polls is missed, and a relay that fails early still costs
// the full wait.
bool wait_for_state(relay *r, int state) {
    for (int i = 0; i < 500; i++) {
        if (vlrelay_get_state(r) == state) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(Relay, NullRelayIsHarmless) {
    EXPECT_EQ(vlrelay_start(nullptr), VL_ERR);
    EXPECT_EQ(vlrelay_is_running(nullptr), 0);
    EXPECT_EQ(vlrelay_get_state(nullptr), 0);
    EXPECT_EQ(vlrelay_get_username(nullptr), nullptr);
    EXPECT_EQ(vlrelay_get_client_count(nullptr), 0);
    EXPECT_EQ(vlrelay_has_token(nullptr), 0);
    vlrelay_stop(nullptr);
    vlrelay_logout(nullptr);
    vlrelay_destroy(nullptr);
}

TEST(Relay, CreateLoadsTheSavedTokenAndCopiesTheSettings) {
    temp_dir dir;
    vlrelay_config cfg = test_config(dir);
    write_token(cfg.token_path);
    relay *r = vlrelay_create(&cfg, nullptr);
    ASSERT_NE(r, nullptr);
    cfg.port = 1; // later changes to the caller's record are not seen
    EXPECT_NE(r->config.port, 1);
    EXPECT_EQ(vlrelay_has_token(r), 1);
    EXPECT_STREQ(r->token, "dummy-token");
    EXPECT_STREQ(vlrelay_get_username(r), "alice");
    EXPECT_EQ(vlrelay_get_state(r), VLRELAY_STATE_STOPPED);
    EXPECT_EQ(vlrelay_start_auth(r), VL_ERR);
    vlrelay_destroy(r);
}

TEST(Relay, LogoutBeforeRunDeletesTokenAndOnlyMarksStopped) {
    temp_dir dir;
    vlrelay_config cfg = test_config(dir);
    write_token(cfg.token_path);
    host_record host;
    vlrelay_callbacks cb = host_callbacks(&host);
    relay *r = vlrelay_create(&cfg, &cb);
    ASSERT_NE(r, nullptr);
    // A fresh relay is already stopped, so the state is moved by hand to make the later STOPPED
    // check prove that logout wrote it.
    r->state = VLRELAY_STATE_STARTING;
    vlrelay_logout(r);
    EXPECT_FALSE(file_exists(cfg.token_path));
    EXPECT_EQ(vlrelay_has_token(r), 0);
    EXPECT_STREQ(r->token, "");
    EXPECT_EQ(vlrelay_get_username(r), nullptr);
    EXPECT_EQ(vlrelay_get_state(r), VLRELAY_STATE_STOPPED);
    EXPECT_TRUE(host.states.empty()); // no callback outside vlrelay_start
    vlrelay_destroy(r);
}

bool port_is_free(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // With this option, old connections in TIME_WAIT do not make the bind fail, while a socket
    // still listening on the port does. The result thus depends on the listener being gone.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

TEST(Relay, StartWithoutTokenEndsAfterTheFailedLogin) {
    // The login must fail quickly and locally: its gateway is a closed port.
    setenv("VLRELAY_REMOTE_AUTH", "127.0.0.1:1", 1);
    temp_dir dir;
    vlrelay_config cfg = test_config(dir);
    host_record host;
    vlrelay_callbacks cb = host_callbacks(&host);
    relay *r = vlrelay_create(&cfg, &cb);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(vlrelay_has_token(r), 0);
    saved_signals keep;
    signal(SIGPIPE, SIG_DFL);
    EXPECT_EQ(vlrelay_start(r), VL_ERR_AUTH);
    // A peer hanging up on the setup page or the login must not kill the
    // process, so SIGPIPE is ignored from the start.
    struct sigaction pipe_action {};
    sigaction(SIGPIPE, nullptr, &pipe_action);
    EXPECT_EQ(pipe_action.sa_handler, SIG_IGN);
    EXPECT_EQ(host.auth_required, 1);
    EXPECT_EQ(host.states, (std::vector<int>{VLRELAY_STATE_STARTING, VLRELAY_STATE_STOPPED}));
    EXPECT_EQ(r->loop, nullptr);
    EXPECT_FALSE(file_exists(cfg.token_path));
    // The setup page is gone with the failed login, its port free again.
    EXPECT_EQ(r->setup_page, nullptr);
    EXPECT_TRUE(port_is_free(cfg.setup_port));
    vlrelay_destroy(r);
}

TEST(Relay, StopFromAnotherThreadEndsTheRun) {
    temp_dir dir;
    vlrelay_config cfg = test_config(dir);
    write_token(cfg.token_path);
    host_record host;
    vlrelay_callbacks cb = host_callbacks(&host);
    relay *r = vlrelay_create(&cfg, &cb);
    ASSERT_NE(r, nullptr);
    saved_signals keep;
    std::atomic<bool> saw_running{false};
    std::thread stopper([&] {
        saw_running = wait_for_state(r, VLRELAY_STATE_RUNNING);
        if (saw_running) {
            // The relay really listens while it says it runs.
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(cfg.port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
            close(fd);
            EXPECT_EQ(vlrelay_is_running(r), 1);
        }
        vlrelay_stop(r);
    });
    vl_result rc = vlrelay_start(r);
    stopper.join();
    EXPECT_TRUE(saw_running);
    EXPECT_EQ(rc, VL_OK);
    EXPECT_EQ(r->running, 0);
    EXPECT_EQ(vlrelay_is_running(r), 0);
    EXPECT_EQ(host.states, (std::vector<int>{VLRELAY_STATE_STARTING, VLRELAY_STATE_RUNNING,
                                             VLRELAY_STATE_STOPPED}));
    EXPECT_EQ(host.auth_required, 0);
    // Once stopped, a late stop only marks the state.
    vlrelay_stop(r);
    EXPECT_EQ(vlrelay_get_state(r), VLRELAY_STATE_STOPPED);
    vlrelay_destroy(r);
}

TEST(Relay, LogoutWhileRunningStopsAndForgetsTheAccount) {
    temp_dir dir;
    vlrelay_config cfg = test_config(dir);
    write_token(cfg.token_path);
    relay *r = vlrelay_create(&cfg, nullptr);
    ASSERT_NE(r, nullptr);
    saved_signals keep;
    std::thread host([&] {
        if (wait_for_state(r, VLRELAY_STATE_RUNNING))
            vlrelay_logout(r);
        else
            vlrelay_stop(r);
    });
    EXPECT_EQ(vlrelay_start(r), VL_OK);
    host.join();
    EXPECT_FALSE(file_exists(cfg.token_path));
    EXPECT_EQ(vlrelay_has_token(r), 0);
    EXPECT_EQ(vlrelay_get_username(r), nullptr);
    vlrelay_destroy(r);
}

TEST(Relay, PortInUseFailsTheStartAndReleasesTheLoop) {
    temp_dir dir;
    vlrelay_config cfg = test_config(dir);
    write_token(cfg.token_path);
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(cfg.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(blocker, 1), 0);

    host_record host;
    vlrelay_callbacks cb = host_callbacks(&host);
    relay *r = vlrelay_create(&cfg, &cb);
    ASSERT_NE(r, nullptr);
    {
        saved_signals keep;
        EXPECT_EQ(vlrelay_start(r), VL_ERR);
    }
    close(blocker);
    EXPECT_EQ(host.states, (std::vector<int>{VLRELAY_STATE_STARTING, VLRELAY_STATE_STOPPED}));
    EXPECT_EQ(r->loop, nullptr);
    EXPECT_EQ(r->loop_initialized, 0);
    EXPECT_EQ(r->running, 0);
    vlrelay_destroy(r);
}

} // namespace
