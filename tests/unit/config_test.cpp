/*
 * Checks how relay settings are defaulted, saved and loaded, and how private files are written to
 * disk. Most Config tests start from a record filled by defaults(), pass it through a save or a
 * load in a temporary folder, and compare fields, bytes or file modes afterwards. The FileWrite
 * tests work one level lower, on the replace and move-aside calls, and look at what remains in the
 * folder after a failure. Environment variables, the umask and process limits are shared by the
 * whole test process, so a test that changes one either restores it or makes the change in a
 * forked child.
 */
#include "core/config.h"
#include "log_capture.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Restores one environment variable when the test ends.
class env_guard {
  public:
    // The value is copied into a string because the pointer from getenv may no longer be valid
    // once the test calls setenv or unsetenv on the same variable.
    explicit env_guard(const char *name) : name_(name) {
        const char *v = getenv(name);
        had_ = v != nullptr;
        if (had_) value_ = v;
    }
    // Runs on every way out of the test, including the early return of a failed ASSERT, so later
    // tests see the environment they would have had.
    ~env_guard() {
        if (had_)
            setenv(name_, value_.c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    // Only the pointer is kept, so the name must outlive the guard; the string literals passed
    // here do.
    const char *name_;
    // Tells a variable that was unset from one set to an empty string, as value_ is empty in both
    // cases.
    bool had_ = false;
    std::string value_;
};

vlrelay_config defaults() {
    vlrelay_config cfg;
    vlrelay_config_defaults(&cfg);
    return cfg;
}

TEST(Config, DefaultsAreTheDocumentedValues) {
    vlrelay_config cfg;
    // Filling the record with a junk byte first makes a field that the defaults call forgets show
    // up as a wrong value instead of a lucky zero.
    memset(&cfg, 0x5a, sizeof cfg);
    vlrelay_config_defaults(&cfg);
    EXPECT_STREQ(cfg.bind_host, "0.0.0.0");
    EXPECT_EQ(cfg.port, 2002);
    EXPECT_EQ(cfg.setup_port, 2003);
    EXPECT_EQ(cfg.max_clients, 4);
    EXPECT_EQ(cfg.log_level, 2);
    EXPECT_EQ(cfg.auto_start, 0);
    EXPECT_EQ(cfg.start_minimized, 0);
    EXPECT_EQ(cfg.run_on_boot, 0);
    EXPECT_EQ(cfg.avatar_size, 24);
    EXPECT_EQ(cfg.guild_icon_size, 32);
    EXPECT_EQ(cfg.max_attach_w, 200);
    EXPECT_EQ(cfg.max_attach_h, 200);
    EXPECT_EQ(cfg.max_msgs_per_fetch, 25);
    EXPECT_EQ(cfg.allow_public_clients, 0);
    // The paths depend on the environment of whoever runs the tests, so only their presence is
    // checked here; their exact form is pinned by the next test.
    EXPECT_GT(strlen(cfg.config_path), 0u);
    EXPECT_GT(strlen(cfg.token_path), 0u);
}

TEST(Config, DefaultPathsFollowXdgThenHome) {
    env_guard xdg("XDG_CONFIG_HOME");
    env_guard home("HOME");
    struct Case {
        const char *xdg;  // NULL: unset
        const char *home; // NULL: unset
        const char *config_path;
        const char *token_path;
    };
    // XDG_CONFIG_HOME wins when it has text, and an empty value counts as unset. HOME then gets
    // "/.config" added before the "vlrelay" folder. With neither, the files sit directly in the
    // current directory, without a "vlrelay" level.
    const Case cases[] = {
        {"/x", "/h", "/x/vlrelay/config.json", "/x/vlrelay/token.json"},
        {"", "/h", "/h/.config/vlrelay/config.json", "/h/.config/vlrelay/token.json"},
        {nullptr, "/h", "/h/.config/vlrelay/config.json", "/h/.config/vlrelay/token.json"},
        {nullptr, nullptr, "./config.json", "./token.json"},
        {"", nullptr, "./config.json", "./token.json"},
    };
    for (const Case &c : cases) {
        if (c.xdg)
            setenv("XDG_CONFIG_HOME", c.xdg, 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        if (c.home)
            setenv("HOME", c.home, 1);
        else
            unsetenv("HOME");
        // The paths are worked out from the environment on each call, so the variables must be set
        // before the record is filled.
        vlrelay_config cfg = defaults();
        EXPECT_STREQ(cfg.config_path, c.config_path) << (c.xdg ? c.xdg : "-");
        EXPECT_STREQ(cfg.token_path, c.token_path) << (c.xdg ? c.xdg : "-");
    }
}

TEST(Config, OverlongHomeIsCutTo255Bytes) {
    env_guard xdg("XDG_CONFIG_HOME");
    std::string long_dir = "/" + std::string(400, 'd');
    setenv("XDG_CONFIG_HOME", long_dir.c_str(), 1);
    vlrelay_config cfg = defaults();
    // The directory alone is 401 bytes, so the cut falls inside it and the file name never gets
    // in: both fields hold 255 bytes and a terminator.
    EXPECT_EQ(strlen(cfg.config_path), 255u);
    EXPECT_EQ(strlen(cfg.token_path), 255u);
    EXPECT_EQ(std::string(cfg.config_path), long_dir.substr(0, 255));
}

TEST(Config, SavedRecordLoadsBackIntoAFreshRecord) {
    temp_dir dir;
    std::string path = dir.file("config.json");
    // Nearly every field gets a value other than its default, so a key that is not written or not
    // read back shows up as the default in the loaded record. start_minimized stays 0 to cover a
    // false boolean beside the true ones.
    vlrelay_config saved = defaults();
    strcpy(saved.bind_host, "127.0.0.1");
    saved.port = 9999;
    saved.setup_port = 8888;
    saved.max_clients = 2;
    saved.log_level = 3;
    saved.avatar_size = 48;
    saved.guild_icon_size = 64;
    saved.max_attach_w = 320;
    saved.max_attach_h = 240;
    saved.max_msgs_per_fetch = 50;
    saved.auto_start = 1;
    saved.run_on_boot = 1;
    saved.allow_public_clients = 1;
    strcpy(saved.token_path, "/somewhere/token.json");
    strcpy(saved.setup_hosts[0], "relay.lan");
    strcpy(saved.setup_hosts[1], "mac-corner");
    saved.setup_host_count = 2;
    ASSERT_EQ(vlrelay_config_save(&saved, path.c_str()), VL_OK);

    vlrelay_config loaded = defaults();
    ASSERT_EQ(vlrelay_config_load(&loaded, path.c_str()), VL_OK);
    EXPECT_STREQ(loaded.bind_host, "127.0.0.1");
    EXPECT_EQ(loaded.port, 9999);
    EXPECT_EQ(loaded.setup_port, 8888);
    EXPECT_EQ(loaded.max_clients, 2);
    EXPECT_EQ(loaded.log_level, 3);
    EXPECT_EQ(loaded.avatar_size, 48);
    EXPECT_EQ(loaded.guild_icon_size, 64);
    EXPECT_EQ(loaded.max_attach_w, 320);
    EXPECT_EQ(loaded.max_attach_h, 240);
    EXPECT_EQ(loaded.max_msgs_per_fetch, 50);
    EXPECT_EQ(loaded.auto_start, 1);
    EXPECT_EQ(loaded.start_minimized, 0);
    EXPECT_EQ(loaded.run_on_boot, 1);
    EXPECT_EQ(loaded.allow_public_clients, 1);
    EXPECT_STREQ(loaded.token_path, "/somewhere/token.json");
    ASSERT_EQ(loaded.setup_host_count, 2);
    EXPECT_STREQ(loaded.setup_hosts[0], "relay.lan");
    EXPECT_STREQ(loaded.setup_hosts[1], "mac-corner");
    // Where the file lives is never taken from the file.
    EXPECT_STREQ(loaded.config_path, defaults().config_path);
}

TEST(Config, SavedFileListsEveryKeyInOrderWithTabs) {
    temp_dir dir;
    std::string path = dir.file("config.json");
    vlrelay_config cfg = defaults();
    strcpy(cfg.token_path, "/t/token.json");
    ASSERT_EQ(vlrelay_config_save(&cfg, path.c_str()), VL_OK);
    // Comparing the whole text pins key order, the tab after each colon, booleans written as true
    // or false, and the lack of a final newline. No hosts are set here and no setup_hosts key
    // appears, while the round trip above does bring its two hosts back.
    const std::string expected = "{\n"
                                 "\t\"bind_host\":\t\"0.0.0.0\",\n"
                                 "\t\"port\":\t2002,\n"
                                 "\t\"setup_port\":\t2003,\n"
                                 "\t\"max_clients\":\t4,\n"
                                 "\t\"log_level\":\t2,\n"
                                 "\t\"token_path\":\t\"/t/token.json\",\n"
                                 "\t\"auto_start\":\tfalse,\n"
                                 "\t\"start_minimized\":\tfalse,\n"
                                 "\t\"run_on_boot\":\tfalse,\n"
                                 "\t\"avatar_size\":\t24,\n"
                                 "\t\"guild_icon_size\":\t32,\n"
                                 "\t\"max_attach_w\":\t200,\n"
                                 "\t\"max_attach_h\":\t200,\n"
                                 "\t\"max_msgs_per_fetch\":\t25,\n"
                                 "\t\"allow_public_clients\":\tfalse\n"
                                 "}";
    EXPECT_EQ(read_text(path), expected);
}

TEST(Config, OnlyKeysOfTheRightKindAreTaken) {
    struct Case {
        // A plain function pointer, so the lambdas below cannot capture anything; a case that
        // needs the default paths calls defaults() itself.
        const char *json;
        void (*check)(const vlrelay_config &);
    };
    const Case cases[] = {
        {R"({"port": 5555})",
         [](const vlrelay_config &c) {
             EXPECT_EQ(c.port, 5555);
             EXPECT_EQ(c.setup_port, 2003);
             EXPECT_STREQ(c.bind_host, "0.0.0.0");
         }},
        {R"({"port": 70000, "setup_port": -1})",
         [](const vlrelay_config &c) {
             // Ports are not range checked but reduced to 16 bits: 70000 - 65536 = 4464, and -1
             // becomes 65535.
             EXPECT_EQ(c.port, 4464);
             EXPECT_EQ(c.setup_port, 65535);
         }},
        {R"({"PORT": 3000, "Bind_Host": "10.0.0.1"})",
         [](const vlrelay_config &c) {
             // Keys match whatever their letter case, so "PORT" sets port.
             EXPECT_EQ(c.port, 3000);
             EXPECT_STREQ(c.bind_host, "10.0.0.1");
         }},
        {R"({"bind_host": 5, "port": "3000", "token_path": null, "max_clients": true})",
         [](const vlrelay_config &c) {
             vlrelay_config d = defaults();
             // A value of the wrong JSON type leaves the field as it was, and the load as a whole
             // still succeeds. The text "3000" is not converted to a number.
             EXPECT_STREQ(c.bind_host, "0.0.0.0");
             EXPECT_EQ(c.port, 2002);
             EXPECT_STREQ(c.token_path, d.token_path);
             EXPECT_EQ(c.max_clients, 4);
         }},
        {R"({"max_clients": 2.9, "avatar_size": -3.7, "guild_icon_size": 1e12,
             "max_attach_w": -1e12})",
         [](const vlrelay_config &c) {
             // Fractions are cut toward zero, 2.9 to 2 and -3.7 to -3, while numbers beyond the
             // int range stop at its ends instead of wrapping. Negative sizes are accepted as they
             // are.
             EXPECT_EQ(c.max_clients, 2);
             EXPECT_EQ(c.avatar_size, -3);
             EXPECT_EQ(c.guild_icon_size, INT_MAX);
             EXPECT_EQ(c.max_attach_w, INT_MIN);
         }},
        {R"({"auto_start": true, "start_minimized": true, "run_on_boot": false,
             "allow_public_clients": true})",
         [](const vlrelay_config &c) {
             EXPECT_EQ(c.auto_start, 1);
             EXPECT_EQ(c.start_minimized, 1);
             EXPECT_EQ(c.run_on_boot, 0);
             EXPECT_EQ(c.allow_public_clients, 1);
         }},
        {R"({"auto_start": 1, "start_minimized": "yes", "allow_public_clients": null})",
         [](const vlrelay_config &c) {
             // Previously 1: anything but JSON true clears a boolean.
             EXPECT_EQ(c.auto_start, 0);
             EXPECT_EQ(c.start_minimized, 0);
             EXPECT_EQ(c.allow_public_clients, 0);
         }},
        {R"({"bind_host": "an-address-much-longer-than-the-sixty-three-bytes-that-the-field-keeps"})",
         [](const vlrelay_config &c) {
             EXPECT_EQ(std::string(c.bind_host),
                       std::string(
                           "an-address-much-longer-than-the-sixty-three-bytes-that-the-field-keeps")
                           .substr(0, 63));
         }},
    };
    temp_dir dir;
    std::string path = dir.file("config.json");
    for (const Case &c : cases) {
        write_text(path, c.json);
        vlrelay_config cfg = defaults();
        // Set to 1 beforehand so that a 0 after loading proves the file cleared the flag, and not
        // merely that the default was left alone.
        cfg.auto_start = 1;
        cfg.start_minimized = 1;
        cfg.allow_public_clients = 1;
        ASSERT_EQ(vlrelay_config_load(&cfg, path.c_str()), VL_OK) << c.json;
        // The check functions do not know which case they belong to; the trace adds the JSON text
        // to any failure inside them.
        SCOPED_TRACE(c.json);
        c.check(cfg);
    }
}

TEST(Config, UnusableFilesLeaveTheRecordUnchanged) {
    temp_dir dir;
    std::string padded_limit = R"({"port": 5555})";
    // Spaces after the closing brace keep the text valid JSON, so size is the only thing that
    // differs: 65536 bytes load, and the one extra space below makes 65537, which is refused.
    padded_limit.resize(65536, ' ');
    std::string padded_over = padded_limit + " ";
    struct Case {
        const char *name;
        const std::string *content; // NULL: no file
        vl_result expected;         // a missing file is told apart: only a bad one is set aside
    };
    const std::string not_json = "port = 5555";
    const std::string empty;
    const std::string array = "[5555]";
    const std::string truncated = R"({"port": 5555)";
    const Case cases[] = {
        {"missing", nullptr, VL_ERR_IO},          {"not JSON", &not_json, VL_ERR_FORMAT},
        {"empty", &empty, VL_ERR_FORMAT},         {"array", &array, VL_ERR_FORMAT},
        {"truncated", &truncated, VL_ERR_FORMAT}, {"65537 bytes", &padded_over, VL_ERR_FORMAT},
    };
    for (const Case &c : cases) {
        std::string path = dir.file(std::string(c.name) + ".json");
        if (c.content) write_text(path, *c.content);
        vlrelay_config cfg = defaults();
        // Comparing the full record with this copy catches a load that changes some field before
        // it finds the file unusable.
        vlrelay_config before = cfg;
        EXPECT_EQ(vlrelay_config_load(&cfg, path.c_str()), c.expected) << c.name;
        EXPECT_EQ(memcmp(&cfg, &before, sizeof cfg), 0) << c.name;
    }
    // Exactly at the size limit the file is still read.
    std::string path = dir.file("limit.json");
    write_text(path, padded_limit);
    vlrelay_config cfg = defaults();
    EXPECT_EQ(vlrelay_config_load(&cfg, path.c_str()), VL_OK);
    EXPECT_EQ(cfg.port, 5555);
}

TEST(Config, SavedFileIsOwnerOnly) {
    temp_dir dir;
    vlrelay_config cfg = defaults();
    // With no umask in force, the 0600 seen afterwards must come from the save itself. The mask is
    // put back before the ASSERT, which would otherwise return from the test with it still
    // cleared.
    mode_t old_mask = umask(0);
    std::string fresh = dir.file("fresh.json");
    vl_result rc = vlrelay_config_save(&cfg, fresh.c_str());
    umask(old_mask);
    ASSERT_EQ(rc, VL_OK);
    EXPECT_EQ(file_mode(fresh), 0600);

    // A file left readable by others is narrowed and fully replaced.
    std::string existing = dir.file("existing.json");
    // Far longer than a saved record and above the 65536-byte load limit, so any old bytes left
    // behind the new text would make the load below fail.
    write_text(existing, std::string(100000, 'z'));
    chmod(existing.c_str(), 0644);
    ASSERT_EQ(vlrelay_config_save(&cfg, existing.c_str()), VL_OK);
    EXPECT_EQ(file_mode(existing), 0600);
    vlrelay_config loaded = defaults();
    EXPECT_EQ(vlrelay_config_load(&loaded, existing.c_str()), VL_OK);
}

TEST(Config, SaveCreatesMissingDirectoryLevels) {
    temp_dir dir;
    vlrelay_config cfg = defaults();
    std::string one_level = dir.file("vlrelay/config.json");
    EXPECT_EQ(vlrelay_config_save(&cfg, one_level.c_str()), VL_OK);
    // file_mode gives (mode_t)-1 for a path that does not exist, so any other value shows that the
    // folder was made.
    EXPECT_NE(file_mode(dir.file("vlrelay")), (mode_t)-1);
    EXPECT_EQ(file_mode(one_level), 0600);

    // A home without ~/.config still gets its files.
    std::string two_levels = dir.file("missing/vlrelay/config.json");
    EXPECT_EQ(vlrelay_config_save(&cfg, two_levels.c_str()), VL_OK);
    EXPECT_EQ(file_mode(two_levels), 0600);

    // A path whose parent is a regular file cannot be written.
    write_text(dir.file("plainfile"), "x");
    EXPECT_EQ(vlrelay_config_save(&cfg, dir.file("plainfile/sub/config.json").c_str()), VL_ERR_IO);
}

TEST(Config, SetupHostsSkipNonTextAndStopAtTheCap) {
    temp_dir dir;
    std::string path = dir.file("config.json");
    // The number, the empty string and the null take no slot, so the usable entries are "a.lan"
    // and then "h0" to "h9", eleven in all.
    std::string list = "[\"a.lan\", 5, \"\", null";
    for (int i = 0; i < 10; i++)
        list += ", \"h" + std::to_string(i) + "\"";
    write_text(path, "{\"setup_hosts\": " + list + "]}");
    vlrelay_config cfg = defaults();
    ASSERT_EQ(vlrelay_config_load(&cfg, path.c_str()), VL_OK);
    ASSERT_EQ(cfg.setup_host_count, VLRELAY_SETUP_HOSTS_MAX);
    EXPECT_STREQ(cfg.setup_hosts[0], "a.lan");
    EXPECT_STREQ(cfg.setup_hosts[1], "h0");
    // "a.lan" fills slot 0 and "h0" to "h6" the next seven, which makes a cap of 8; "h7" to "h9"
    // are dropped without failing the load.
    EXPECT_STREQ(cfg.setup_hosts[VLRELAY_SETUP_HOSTS_MAX - 1], "h6");
}

// The names in `dir`, sorted: a failed save must leave no temporary file.
std::vector<std::string> dir_names(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // A directory iterator gives names in no fixed order, so they are sorted to compare with a
    // literal list.
    std::sort(names.begin(), names.end());
    return names;
}

// Runs `save` in a child that cannot write into `dir`: as root (which
// ignores permission bits) the child becomes nobody, otherwise the folder
// is made read-only. Returns the child's exit status (0: VL_ERR_IO seen).
template <typename Save> int save_in_unwritable_folder(const std::string &dir, Save save) {
    // The work is done in a child because dropped root rights cannot be regained, and the result
    // comes back as the exit status: 0 for VL_ERR_IO, 1 for any other result, 2 when the folder
    // could not be made unwritable.
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0) {
            // The group has to change first: after setuid the process no longer has the right to
            // call setgid.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        } else if (chmod(dir.c_str(), 0500) != 0) {
            _exit(2);
        }
        // _exit ends the child without running the exit handlers or flushing the output buffers it
        // inherited from the test process.
        _exit(save() == VL_ERR_IO ? 0 : 1);
    }
    // If no child could be waited for, this value does not read as a normal exit, so the function
    // returns -1 and the caller's comparison with 0 fails.
    int status = -1;
    waitpid(pid, &status, 0);
    // Gives the owner write permission again, which the steps after this call need in the same
    // folder.
    chmod(dir.c_str(), 0700);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FileWrite, FailuresKeepTheOldFileAndLeaveNoTemporaryFile) {
    temp_dir dir;
    std::string path = dir.file("config.json");
    write_text(path, "old settings");
    // Shuts out other users, so that the child which has become nobody cannot create files here
    // when the tests run as root.
    chmod(dir.path.c_str(), 0700);

    // A folder the writer may not create files in.
    EXPECT_EQ(save_in_unwritable_folder(
                  dir.path, [&] { return vlr_file_write_private(path.c_str(), "new"); }),
              0)
        << "unwritable folder: no VL_ERR_IO";
    EXPECT_EQ(read_text(path), "old settings") << "unwritable folder";

    // A write cut short (a full disk, here a file size limit of 16 bytes).
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal kills a process that writes past its file size limit. Ignored, it
        // lets the write fail with an error that the save can report.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {
            16, 16
        };
        // The limit holds for the whole process and the hard limit cannot be raised again without
        // privilege, so it is set in the child only. Of the 100 bytes, at most 16 fit.
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(vlr_file_write_private(path.c_str(), std::string(100, 'n').c_str()) == VL_ERR_IO ? 0
                                                                                               : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "cut write: no VL_ERR_IO";
    EXPECT_EQ(read_text(path), "old settings") << "cut write";
    // The child has already exited, so a temporary file would still be lying here if the failed
    // save had not removed it itself.
    EXPECT_EQ(dir_names(dir.path), std::vector<std::string>{"config.json"}) << "cut write";

    // A name that is a folder cannot be replaced; the error names the path
    // and the reason.
    std::string folder = dir.file("sub");
    mkdir(folder.c_str(), 0700);
    log_capture log;
    // Here the new text can be written in full and only the final rename fails, which is a later
    // point of failure than in the two cases above.
    EXPECT_EQ(vlr_file_write_private(folder.c_str(), "x"), VL_ERR_IO);
    EXPECT_TRUE(
        log.contains(VLR_LOG_ERROR, "Could not save " + folder + ": rename: Is a directory"))
        << "folder in the way";
    EXPECT_EQ(dir_names(dir.path), (std::vector<std::string>{"config.json", "sub"}))
        << "folder in the way";
}

TEST(FileWrite, ReplacesTheFileInsteadOfWritingIntoIt) {
    // A second name for the old file still shows the old bytes: the new
    // text went into a new file, so the old one is never seen half written.
    temp_dir dir;
    std::string path = dir.file("token.json");
    std::string other = dir.file("other-name");
    write_text(path, "old");
    chmod(path.c_str(), 0644);
    // Both names now refer to the same file, so writing in place would change what other-name
    // shows, while a rename over path leaves it alone.
    ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
    mode_t old_mask = umask(0);
    vl_result rc = vlr_file_write_private(path.c_str(), "new text");
    umask(old_mask);
    ASSERT_EQ(rc, VL_OK);
    EXPECT_EQ(read_text(path), "new text");
    EXPECT_EQ(read_text(other), "old");
    // The old file was 0644 and the umask is cleared, so the mode is neither inherited from the
    // replaced file nor narrowed by the process.
    EXPECT_EQ(file_mode(path), 0600);
    EXPECT_EQ(dir_names(dir.path), (std::vector<std::string>{"other-name", "token.json"}));
}

TEST(FileWrite, MoveAsideReplacesAnOlderBadFile) {
    temp_dir dir;
    std::string path = dir.file("config.json");
    // An earlier bad file already holds the target name; the move must overwrite it and not fail,
    // so only the latest bad file is kept.
    write_text(path + ".bad", "older");
    write_text(path, "{broken");
    char bad[300];
    ASSERT_EQ(vlr_file_move_aside(path.c_str(), bad, sizeof bad), VL_OK);
    EXPECT_EQ(std::string(bad), path + ".bad");
    EXPECT_EQ(read_text(path + ".bad"), "{broken");
    // The original name is free afterwards, which shows a move and not a copy, and is why the
    // second call below finds nothing and returns VL_ERR_IO.
    EXPECT_EQ(file_mode(path), (mode_t)-1);
    EXPECT_EQ(vlr_file_move_aside(path.c_str(), bad, sizeof bad), VL_ERR_IO) << "nothing to move";
}

} // namespace
