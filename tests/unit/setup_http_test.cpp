// Setup page over real sockets: the page runs on its own loop thread, as in
// the relay, and the tests speak raw HTTP to it.
#include "relay/setup_http.h"

#include "core/clock.h"
#include "log_capture.h"
#include "relay/status_page.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Binding to port 0 lets the kernel choose, and closing gives the number up again for the page to
// bind.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Returns a blocking socket that the caller must close, or -1 with nothing left open when the
// connection is refused.
int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// send may accept only part of the data, so the loop goes on from off. MSG_NOSIGNAL turns a write
// to a closed connection into an error instead of a SIGPIPE that would end the test process; this
// matters for requests the server drops early. Errors are not reported, and callers judge by the
// answer.
void send_all(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += (size_t)n;
    }
}

// Everything until the server closes (or 5 s pass).
std::string read_all(int fd) {
    std::string out;
    char buf[8192];
    for (;;) {
        // The 5 seconds apply to each wait, so every piece received starts them again. Timeout,
        // orderly close and reset all end the loop and return what has arrived so far.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    return out;
}

std::string request(int port, const std::string &raw) {
    int fd = connect_to(port);
    // The marker keeps a refused connection apart from one that was accepted and closed without an
    // answer, which gives an empty string and is the expected result for bad requests.
    if (fd < 0) return "<no connection>";
    send_all(fd, raw);
    std::string answer = read_all(fd);
    close(fd);
    return answer;
}

std::string get(int port, const std::string &target) {
    return request(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// Skips the four bytes of the blank line. An answer without a complete head gives the same empty
// string as an empty body.
std::string body_of(const std::string &answer) {
    size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

// Answers are compared byte for byte with this head, so an added, renamed or reordered header
// fails the tests.
std::string ok_head(const char *type, size_t len) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + type +
           "\r\nContent-Length: " + std::to_string(len) + "\r\nConnection: close\r\n\r\n";
}

const std::string NOT_FOUND = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: "
                              "close\r\n\r\nNot Found";

// The page on its own loop and thread, torn down the way the relay does it:
// wake the loop, stop the page on the loop's thread, join, close the loop.
struct page_runner {
    // The thread and the page both use this loop by address, so a runner must stay where it is
    // from start to stop.
    uv_loop_t loop;
    uv_async_t wake;
    std::thread thread;
    int port = 0;
    bool started = false;

    vl_result start(const char *bind = "127.0.0.1", int fixed_port = 0) {
        setup_http_set_qr_url(nullptr);
        setup_http_set_status(nullptr, nullptr);
        uv_loop_init(&loop);
        uv_async_init(&loop, &wake, [](uv_async_t *h) {
            setup_http_stop();
            uv_close((uv_handle_t *)h, nullptr);
        });
        port = fixed_port ? fixed_port : free_port();
        vl_result rc = setup_http_start(&loop, bind, port);
        started = true;
        thread = std::thread([this] { uv_run(&loop, UV_RUN_DEFAULT); });
        return rc;
    }

    // 0 when every handle of the loop was closed.
    int stop() {
        // Makes a second call harmless: the destructor runs after an explicit stop, when the
        // thread is already joined and the loop closed.
        if (!started) return 0;
        started = false;
        uv_async_send(&wake);
        thread.join();
        return uv_loop_close(&loop);
    }

    // Covers a fatal assertion that leaves the test early; destroying a thread that is still
    // joinable would terminate the process.
    ~page_runner() { stop(); }
};

TEST(setup_http, ExactAnswers) {
    page_runner page;
    ASSERT_EQ(page.start(), VL_OK);

    std::string html = get(page.port, "/");
    std::string page_body = body_of(html);
    ASSERT_EQ(html.substr(0, html.find("\r\n\r\n") + 4),
              ok_head("text/html; charset=utf-8", page_body.size()));
    EXPECT_NE(page_body.find("<title>Velloran Relay</title>"), std::string::npos);
    EXPECT_NE(page_body.find("Connecting..."), std::string::npos);
    EXPECT_EQ(get(page.port, "/index.html"), html);
    // The method is not looked at.
    EXPECT_EQ(request(page.port, "POST / HTTP/1.1\r\nContent-Length: 0\r\nhost: localhost\r\n\r\n"),
              html);

    // No URL yet: the empty 200 x 200 picture, its length exact.
    const std::string empty_svg =
        "<svg xmlns='http://www.w3.org/2000/svg' width='200' height='200'></svg>";
    EXPECT_EQ(get(page.port, "/qr.svg"), ok_head("image/svg+xml", empty_svg.size()) + empty_svg);

    const std::string waiting = R"({"status":"waiting","qr_url":"","username":""})";
    EXPECT_EQ(get(page.port, "/auth/status"),
              ok_head("application/json", waiting.size()) + waiting);

    const char *not_found_targets[] = {"/auth/status?x", "/index.htm", "/qr.svg/", "//",
                                       "/AUTH/STATUS",   "*"};
    for (const char *t : not_found_targets)
        EXPECT_EQ(get(page.port, t), NOT_FOUND) << t;
    // Without a second space the target runs to the end of the head.
    EXPECT_EQ(request(page.port, "GET /\r\nHost: 127.0.0.1\r\n\r\n"), NOT_FOUND);

    EXPECT_EQ(get(page.port, "/auth/done"), ok_head("text/plain", 2) + "ok");
    EXPECT_EQ(setup_http_auth_done(), 1);
    EXPECT_EQ(page.stop(), 0);
}

// The login page is filled in when it is asked for, so that its first paint
// shows what is known: the code and the seconds it has left once the QR URL
// exists, "Connecting..." before, and after the login neither.
TEST(setup_http, LoginPageFirstPaintShowsWhatIsKnown) {
    page_runner page;
    ASSERT_EQ(page.start(), VL_OK);
    struct paint_case {
        const char *name;
        const char *url;
        const char *status;
        long deadline_from_now_s; // 0: no deadline set
        bool shows_code;
        std::string left; // what the script counts down from
    };
    const paint_case cases[] = {
        {"before the URL", nullptr, nullptr, 180, false, "180"},
        {"code shown, full time", "https://discord.com/ra/abc", nullptr, 180, true, "180"},
        {"code shown, some time gone", "https://discord.com/ra/abc", nullptr, 61, true, "61"},
        {"code expired", "https://discord.com/ra/abc", nullptr, -5, true, "0"},
        {"no deadline known", "https://discord.com/ra/abc", nullptr, 0, true, "-1"},
        {"logged in", "https://discord.com/ra/abc", "success", 180, false, "180"},
    };
    for (const paint_case &c : cases) {
        setup_http_set_qr_url(c.url);
        setup_http_set_status(c.status, c.status ? "Ann" : nullptr);
        uint64_t now = vl_now_ms();
        setup_http_set_code_deadline(
            c.deadline_from_now_s ? (uint64_t)((int64_t)now + c.deadline_from_now_s * 1000) : 0);
        const std::string body = body_of(get(page.port, "/"));
        EXPECT_EQ(body.find('@'), std::string::npos) << c.name << ": a marker left unfilled";
        // The areas as filled in, not the script's copies of their markup.
        EXPECT_EQ(body.find("<div id=\"qr\"><div class=\"qr\"><img src=\"/qr.svg\"") !=
                      std::string::npos,
                  c.shows_code)
            << c.name;
        EXPECT_EQ(body.find("<div id=\"status\"><div class=\"st waiting\">Waiting for scan...") !=
                      std::string::npos,
                  c.shows_code)
            << c.name;
        EXPECT_EQ(body.find("<div id=\"qr\"><div class=\"st waiting\">Connecting...") !=
                      std::string::npos,
                  !c.shows_code)
            << c.name;
        EXPECT_EQ(body.find("<p id=\"expiry\" hidden>") == std::string::npos, c.shows_code)
            << c.name;
        EXPECT_NE(body.find("The code is valid for three minutes"), std::string::npos) << c.name;
        EXPECT_NE(body.find("lastQr=" + std::string(c.shows_code ? "true" : "false") + ","),
                  std::string::npos)
            << c.name;
        EXPECT_NE(body.find("until=" + c.left + "<0?0:Date.now()+" + c.left + "*1000"),
                  std::string::npos)
            << c.name;
    }
    setup_http_set_qr_url(nullptr);
    setup_http_set_status(nullptr, nullptr);
    setup_http_set_code_deadline(0);
    EXPECT_EQ(page.stop(), 0);
}

TEST(setup_http, StatusAfterLoginIsValidJsonWithTheNameAsGiven) {
    page_runner page;
    ASSERT_EQ(page.start(), VL_OK);
    const std::string url = "https://web.test/ra/abc-DEF_123";
    const std::string name = "<b>\"Quote\" \\ & 'x'</b>\xC3\xA9";
    setup_http_set_qr_url(url.c_str());
    setup_http_set_status("success", name.c_str());
    std::string answer = get(page.port, "/auth/status");
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", 0), 0u);
    std::string body = body_of(answer);
    EXPECT_NE(answer.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos);
    cJSON *o = cJSON_Parse(body.c_str());
    ASSERT_NE(o, nullptr) << body;
    EXPECT_STREQ(cJSON_GetObjectItem(o, "status")->valuestring, "success");
    EXPECT_EQ(cJSON_GetObjectItem(o, "qr_url")->valuestring, url);
    EXPECT_EQ(cJSON_GetObjectItem(o, "username")->valuestring, name);
    cJSON_Delete(o);

    // Texts are cut at their capacity minus one.
    setup_http_set_status(std::string(100, 's').c_str(), std::string(100, 'u').c_str());
    o = cJSON_Parse(body_of(get(page.port, "/auth/status")).c_str());
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(strlen(cJSON_GetObjectItem(o, "status")->valuestring), 63u);
    EXPECT_EQ(strlen(cJSON_GetObjectItem(o, "username")->valuestring), 63u);
    cJSON_Delete(o);
    EXPECT_EQ(page.stop(), 0);
}

// Turns the SVG's rects back into a picture and lets zbarimg read it.
std::string decode_svg_with_zbar(const std::string &svg) {
    std::smatch m;
    if (!std::regex_search(svg, m, std::regex("viewBox='0 0 (\\d+) (\\d+)'"))) return "";
    int size = std::stoi(m[1]);
    // Each QR module becomes 6 x 6 pixels, with a white border of 4 modules that readers need to
    // find the code. A size of 29 would give (29 + 8) * 6 = 222 pixels a side.
    const int scale = 6, margin = 4;
    int px = (size + 2 * margin) * scale;
    std::vector<unsigned char> img((size_t)px * px, 255);
    // Expects one unit square for each dark module; squares merged into wider rects would not
    // match and would stay white.
    std::regex rect("<rect x='(\\d+)' y='(\\d+)' width='1' height='1'/>");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), rect); it != std::sregex_iterator();
         ++it) {
        int x = std::stoi((*it)[1]) + margin, y = std::stoi((*it)[2]) + margin;
        // A rect at x 0, y 0 moves to module 4, 4 because of the border and blackens pixels 24 to
        // 29 in both directions.
        for (int dy = 0; dy < scale; dy++)
            for (int dx = 0; dx < scale; dx++)
                img[(size_t)(y * scale + dy) * px + x * scale + dx] = 0;
    }
    char path[] = "/tmp/vl-qr-XXXXXX.pgm";
    // Replaces the X characters in place, so path has to be a writable array; 4 is the length of
    // the .pgm suffix to keep.
    int fd = mkstemps(path, 4);
    std::string header = "P5\n" + std::to_string(px) + " " + std::to_string(px) + "\n255\n";
    write(fd, header.data(), header.size());
    write(fd, img.data(), img.size());
    close(fd);
    // Needs zbarimg on the path. If it is missing or finds no code, the output is empty and the
    // caller's comparison with the URL fails.
    std::string cmd = std::string("zbarimg --quiet --raw ") + path + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && fgets(buf, sizeof buf, p))
        out += buf;
    if (p) pclose(p);
    unlink(path);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

TEST(setup_http, QrPictureEncodesTheUrl) {
    page_runner page;
    ASSERT_EQ(page.start(), VL_OK);
    const std::string url = "https://web.test/ra/Zx9-kq_LmN0pQrStUvWxYz0123456789abcdefABCDE";
    setup_http_set_qr_url(url.c_str());
    std::string answer = get(page.port, "/qr.svg");
    std::string svg = body_of(answer);
    EXPECT_EQ(answer.substr(0, answer.size() - svg.size()), ok_head("image/svg+xml", svg.size()));
    EXPECT_EQ(svg.rfind("<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 ", 0), 0u);
    EXPECT_NE(svg.find("width='200' height='200'"), std::string::npos);
    EXPECT_EQ(svg.substr(svg.size() - 6), "</svg>");
    EXPECT_EQ(decode_svg_with_zbar(svg), url);
    EXPECT_EQ(page.stop(), 0);
}

TEST(setup_http, BadRequestsCloseOnlyTheirConnection) {
    page_runner page;
    ASSERT_EQ(page.start(), VL_OK);

    // A client that sends nothing holds its connection; others are served.
    int idle = connect_to(page.port);
    ASSERT_GE(idle, 0);

    struct bad_case {
        const char *name;
        std::string raw;
    };
    const bad_case cases[] = {
        {"5000-byte head", "GET / HTTP/1.1\r\nX-Pad: " + std::string(4970, 'a') + "\r\n\r\n"},
        {"4096 bytes without an end", std::string(4096, 'G')},
        {"head ending at byte 4096", "GET / HTTP/1.1\r\nX: " + std::string(4073, 'b') + "\r\n\r\n"},
        {"no space at all", "GARBAGE\r\n\r\n"},
    };
    for (const bad_case &c : cases)
        EXPECT_EQ(request(page.port, c.raw), "") << c.name;
    // Binary bytes in the target are just an unknown target.
    EXPECT_EQ(request(page.port, std::string("\0\xff\x01 /\x02 \r\nHost: [::1]\r\n\r\n", 24)),
              NOT_FOUND);
    // The largest head that fits is still answered.
    std::string fits = "GET /auth/done HTTP/1.1\r\nHost: 127.0.0.1\r\nX: ";
    fits += std::string(4095 - fits.size() - 4, 'c') + "\r\n\r\n";
    ASSERT_EQ(fits.size(), 4095u);
    EXPECT_EQ(request(page.port, fits), ok_head("text/plain", 2) + "ok");

    // A slow client: the head arrives in pieces.
    int slow = connect_to(page.port);
    send_all(slow, "GET /auth/st");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    send_all(slow, "atus HTTP/1.1\r\nHost: 127.0.0.1:80\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    send_all(slow, "\r\n");
    EXPECT_EQ(body_of(read_all(slow)), R"({"status":"waiting","qr_url":"","username":""})");
    close(slow);

    // A client that resets mid-request.
    int reset = connect_to(page.port);
    send_all(reset, "GET / HT");
    linger lg{1, 0};
    setsockopt(reset, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(reset);

    EXPECT_EQ(get(page.port, "/nope"), NOT_FOUND);
    // Stopping closes the idle connection too, so the loop runs dry.
    EXPECT_EQ(page.stop(), 0);
    EXPECT_EQ(read_all(idle), "");
    close(idle);
}

TEST(setup_http, StartFailuresLeaveNothingOpen) {
    log_capture logs;
    {
        page_runner page;
        EXPECT_EQ(page.start("not-an-address"), VL_ERR);
        EXPECT_EQ(page.stop(), 0);
        EXPECT_TRUE(logs.contains("Setup HTTP invalid address 'not-an-address': "));
    }
    {
        // The port is taken by another listener.
        int holder = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(holder, (sockaddr *)&a, sizeof a);
        listen(holder, 1);
        socklen_t len = sizeof a;
        getsockname(holder, (sockaddr *)&a, &len);
        int port = ntohs(a.sin_port);
        page_runner page;
        EXPECT_EQ(page.start("127.0.0.1", port), VL_ERR);
        EXPECT_EQ(page.stop(), 0);
        close(holder);
        EXPECT_TRUE(logs.contains("Setup HTTP bind failed on 127.0.0.1:" + std::to_string(port)) ||
                    logs.contains("Setup HTTP listen failed: "));
    }
    {
        page_runner page;
        EXPECT_EQ(page.start(), VL_OK);
        EXPECT_EQ(page.stop(), 0);
    }
    EXPECT_TRUE(logs.contains("Setup page: http://127.0.0.1:"));
}

// Once the relay publishes its status, "/" shows the status page and
// "/status" the record; before and after, "/" is the login page.
TEST(setup_http, StatusPageWhileTheRelayRuns) {
    page_runner page;
    ASSERT_EQ(page.start(), VL_OK);
    status_page_clear();
    const std::string login = body_of(get(page.port, "/"));
    EXPECT_NE(login.find("Connecting..."), std::string::npos);
    std::string json = get(page.port, "/status");
    EXPECT_EQ(body_of(json), status_page_json(0));
    EXPECT_EQ(json.rfind("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", 0), 0u);

    status_page_record r{};
    snprintf(r.account, sizeof r.account, "%s", "alice");
    r.mac_count = 1;
    snprintf(r.macs[0].address, sizeof r.macs[0].address, "%s", "127.0.0.1:4000");
    status_page_publish(&r);
    EXPECT_EQ(body_of(get(page.port, "/")), status_page_html());
    EXPECT_EQ(body_of(get(page.port, "/index.html")), status_page_html());
    cJSON *o = cJSON_Parse(body_of(get(page.port, "/status")).c_str());
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(o, "account")->valuestring, "alice");
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(o, "macs")), 1);
    cJSON_Delete(o);

    status_page_clear();
    EXPECT_EQ(body_of(get(page.port, "/")), login);
    EXPECT_EQ(page.stop(), 0);
}

TEST(setup_http, HostMustNameThisMachine) {
    char own[256] = "";
    ASSERT_EQ(gethostname(own, sizeof own), 0);
    std::string me = own;
    std::string shouted = me;
    for (char &ch : shouted)
        ch = (char)toupper((unsigned char)ch);
    const char extra[2][64] = {"relay.lan", "Mac-Corner"};
    struct host_case {
        const char *name;
        std::string host;
        bool allowed;
    };
    const host_case cases[] = {
        {"IPv4", "192.168.1.20", true},
        {"IPv4 with port", "10.0.0.5:2003", true},
        {"bracketed IPv6", "[::1]", true},
        {"bracketed IPv6 with port", "[fe80::1]:2003", true},
        {"localhost in capitals", "LocalHost:2003", true},
        {"localhost, absolute", "localhost.", true},
        {"host name", me, true},
        {"host name without case", shouted + ":2003", true},
        {"mDNS name", me + ".local", true},
        {"allowed name", "relay.lan", true},
        {"allowed name without case", "mac-corner:80", true},
        {"foreign name", "attacker.example", false},
        {"host name as a prefix", me + ".attacker.example", false},
        {"allowed name as a suffix", "evil-relay.lan", false},
        {"bare IPv6", "::1", false},
        {"unclosed bracket", "[::1", false},
        {"bracket then junk", "[::1]x", false},
        {"not an IPv6 in brackets", "[localhost]", false},
        {"short IPv4", "10.1", false},
        {"empty", "", false},
        {"port only", ":2003", false},
    };
    for (const host_case &c : cases)
        EXPECT_EQ(setup_http_host_allowed(c.host.data(), c.host.size(), extra, 2), c.allowed)
            << c.name << ": " << c.host;
    EXPECT_FALSE(setup_http_host_allowed(nullptr, 0, extra, 2)) << "no Host header";
    EXPECT_FALSE(setup_http_host_allowed("relay.lan", 9, nullptr, 0)) << "names not configured";
}

TEST(setup_http, ForeignHostGetsMisdirectedWithoutContent) {
    page_runner page;
    ASSERT_EQ(page.start(), VL_OK);
    setup_http_set_qr_url("https://discord.com/ra/secret-fingerprint");
    const std::string misdirected =
        "HTTP/1.1 421 Misdirected Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    struct req_case {
        const char *name;
        std::string raw;
    };
    const req_case cases[] = {
        {"foreign name", "GET /auth/status HTTP/1.1\r\nHost: rebound.example\r\n\r\n"},
        {"no Host", "GET /auth/status HTTP/1.1\r\n\r\n"},
        {"two Hosts", "GET /auth/status HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n"},
        {"foreign name, /auth/done", "GET /auth/done HTTP/1.1\r\nHost: rebound.example\r\n\r\n"},
    };
    for (const req_case &c : cases)
        EXPECT_EQ(request(page.port, c.raw), misdirected) << c.name;
    std::string ok =
        request(page.port, "GET /auth/status HTTP/1.1\r\nHost:  127.0.0.1:2003 \r\n\r\n");
    EXPECT_NE(ok.find("secret-fingerprint"), std::string::npos) << ok;
}

} // namespace
