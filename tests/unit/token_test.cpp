#include "core/log.h"
#include "relay/token.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The log check searches for the part "SECRET", so that word has to stay in the value.
const char *const kSecret = "mfa.SECRET-token-value-0123456789";

TEST(Token, SaveThenLoadGivesTokenAndNameWithoutLoggingTheToken) {
    temp_dir dir;
    std::string path = dir.file("vlrelay/token.json");
    stderr_capture cap;
    vlr_log_set_level(VLR_LOG_DEBUG); // the load's line is a debug line
    ASSERT_EQ(vlr_token_save(path.c_str(), kSecret, "bob"), VL_OK);
    char token[512] = "junk";
    char name[64] = "junk";
    ASSERT_EQ(vlr_token_load(path.c_str(), token, sizeof token, name, sizeof name), VL_OK);
    std::string log = cap.text();
    EXPECT_STREQ(token, kSecret);
    EXPECT_STREQ(name, "bob");
    EXPECT_EQ(read_text(path),
              std::string("{\n\t\"token\":\t\"") + kSecret + "\",\n\t\"username\":\t\"bob\"\n}");
    EXPECT_NE(log.find("Token saved for bob"), std::string::npos) << log;
    EXPECT_NE(log.find("Token loaded for bob"), std::string::npos) << log;
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
    vlr_log_set_level(VLR_LOG_INFO);
}

TEST(Token, EmptyNameWritesOnlyTheToken) {
    temp_dir dir;
    std::string path = dir.file("token.json");
    stderr_capture cap;
    ASSERT_EQ(vlr_token_save(path.c_str(), "abc", ""), VL_OK);
    EXPECT_NE(cap.text().find("Token saved for \n"), std::string::npos);
    EXPECT_EQ(read_text(path), "{\n\t\"token\":\t\"abc\"\n}");

    char token[512];
    char name[64] = "junk";
    ASSERT_EQ(vlr_token_load(path.c_str(), token, sizeof token, name, sizeof name), VL_OK);
    EXPECT_STREQ(token, "abc");
    EXPECT_STREQ(name, "");
}

TEST(Token, LoadWithoutNameBufferReportsUnknown) {
    temp_dir dir;
    std::string path = dir.file("token.json");
    write_text(path, R"({"token": "abc", "username": "bob"})");
    char token[512];
    stderr_capture cap;
    vlr_log_set_level(VLR_LOG_DEBUG);
    ASSERT_EQ(vlr_token_load(path.c_str(), token, sizeof token, nullptr, 0), VL_OK);
    vlr_log_set_level(VLR_LOG_INFO);
    EXPECT_STREQ(token, "abc");
    EXPECT_NE(cap.text().find("Token loaded for (unknown)"), std::string::npos);
}

TEST(Token, UnusableFilesGiveTheirResultAndEmptyBuffers) {
    temp_dir dir;
    std::string at_limit = R"({"token": "abc"})";
    at_limit.resize(8192, ' ');
    struct Case {
        const char *name;
        bool exists;
        std::string content;
        vl_result rc;
        const char *username_after; // what the name buffer holds afterwards
    };
    const Case cases[] = {
        {"missing", false, "", VL_ERR_IO, ""},
        {"empty", true, "", VL_ERR_FORMAT, ""},
        {"not JSON", true, "token=abc", VL_ERR_FORMAT, ""},
        {"8193 bytes", true, at_limit + " ", VL_ERR_FORMAT, ""},
        {"empty token", true, R"({"token": "", "username": "bob"})", VL_ERR_AUTH, "bob"},
        {"no token", true, R"({"username": "bob"})", VL_ERR_AUTH, "bob"},
        {"number token", true, R"({"token": 12345, "username": 7})", VL_ERR_AUTH, ""},
        {"array", true, R"(["abc"])", VL_ERR_AUTH, ""},
        {"8192 bytes", true, at_limit, VL_OK, ""},
    };
    for (const Case &c : cases) {
        std::string path = dir.file(std::string(c.name) + ".json");
        if (c.exists) write_text(path, c.content);
        char token[512] = "stale";
        char name[64] = "stale";
        EXPECT_EQ(vlr_token_load(path.c_str(), token, sizeof token, name, sizeof name), c.rc)
            << c.name;
        if (c.rc == VL_OK)
            EXPECT_STREQ(token, "abc") << c.name;
        else
            EXPECT_STREQ(token, "") << c.name;
        EXPECT_STREQ(name, c.username_after) << c.name;
    }
}

TEST(Token, LongFieldsAreCutToTheBuffers) {
    temp_dir dir;
    std::string path = dir.file("token.json");
    std::string long_token(600, 't');
    long_token[510] = 'E'; // the last byte that fits
    std::string long_name(100, 'n');
    write_text(path, "{\"token\": \"" + long_token + "\", \"username\": \"" + long_name + "\"}");
    char token[512];
    char name[64];
    ASSERT_EQ(vlr_token_load(path.c_str(), token, sizeof token, name, sizeof name), VL_OK);
    EXPECT_EQ(std::string(token), long_token.substr(0, 511));
    EXPECT_EQ(std::string(name), long_name.substr(0, 63));
}

TEST(Token, FailedSaveKeepsTheSavedLogin) {
    // In a child with no umask and a 16-byte file size limit (a full disk in
    // miniature) the save fails part way: there is still no file when there
    // was none, and the token saved before stays whole when there was one.
    temp_dir dir;
    std::string path = dir.file("token.json");
    auto save_cut_short = [&] {
        pid_t pid = fork();
        if (pid == 0) {
            umask(0);
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit {
                16, 16
            };
            setrlimit(RLIMIT_FSIZE, &limit);
            vl_result rc = vlr_token_save(path.c_str(), "a-token-longer-than-sixteen-bytes", "bob");
            _exit(rc == VL_ERR_IO ? 0 : 1);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(save_cut_short(), 0) << "no file before: save did not report the failed write";
    EXPECT_EQ(file_mode(path), (mode_t)-1) << "no file before: something was left";

    ASSERT_EQ(vlr_token_save(path.c_str(), "abc", "bob"), VL_OK);
    EXPECT_EQ(save_cut_short(), 0) << "saved login: save did not report the failed write";
    char token[64], name[16];
    ASSERT_EQ(vlr_token_load(path.c_str(), token, sizeof token, name, sizeof name), VL_OK);
    EXPECT_STREQ(token, "abc");
    EXPECT_EQ(file_mode(path), 0600);
}

TEST(Token, SaveOverAReadableFileIsOwnerOnly) {
    // The new file is created 0600, whatever mode and umask the old one had.
    temp_dir dir;
    std::string path = dir.file("token.json");
    write_text(path, "{}");
    chmod(path.c_str(), 0644);
    mode_t old_mask = umask(0);
    vl_result rc = vlr_token_save(path.c_str(), std::string(200000, 'k').c_str(), "bob");
    umask(old_mask);
    ASSERT_EQ(rc, VL_OK);
    EXPECT_EQ(file_mode(path), 0600);
}

TEST(Token, SaveCreatesMissingDirectoriesAndFailsUnderAFile) {
    temp_dir dir;
    std::string path = dir.file("missing/deeper/token.json");
    EXPECT_EQ(vlr_token_save(path.c_str(), "abc", "bob"), VL_OK);
    char token[16], name[16];
    EXPECT_EQ(vlr_token_load(path.c_str(), token, sizeof token, name, sizeof name), VL_OK);
    EXPECT_STREQ(token, "abc");

    write_text(dir.file("plainfile"), "x");
    EXPECT_EQ(vlr_token_save(dir.file("plainfile/token.json").c_str(), "abc", "bob"), VL_ERR_IO);
}

TEST(Token, DeleteRemovesTheFileAndIsQuietWhenThereIsNone) {
    temp_dir dir;
    std::string path = dir.file("token.json");
    write_text(path, R"({"token": "abc"})");
    {
        stderr_capture cap;
        EXPECT_EQ(vlr_token_delete(path.c_str()), VL_OK);
        EXPECT_NE(cap.text().find("Token deleted"), std::string::npos);
    }
    EXPECT_EQ(file_mode(path), (mode_t)-1);
    stderr_capture cap;
    EXPECT_EQ(vlr_token_delete(path.c_str()), VL_ERR_IO);
    EXPECT_EQ(cap.text(), "");
}

} // namespace
