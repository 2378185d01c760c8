/*
 * Drives the logger through its three outputs, which are standard error, an optional log file and
 * a host callback, and compares what reaches each. Most tests put a stderr_capture in place, point
 * the callback at a local callback_record, log a few lines and then check both copies. The
 * logger's functions take no handle, so level, callback and file outlast a test and the fixture
 * resets them on both sides. A plain line is eight clock characters, a nine-character level tag
 * with its blanks, then the message, which is why many checks cut at 17.
 */
#include "core/log.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Holds the callback's calls in order, without a lock, so it suits tests that log from one thread.
// vlr_log_init is given its address: no line may be logged through that callback once the record
// is out of scope.
struct callback_record {
    std::vector<std::pair<int, std::string>> calls;
};

// `ctx` must be the callback_record passed to vlr_log_init. The message is copied into a
// std::string, so the record does not depend on how long the logger keeps its buffer.
void record_callback(void *ctx, int level, const char *message) {
    static_cast<callback_record *>(ctx)->calls.emplace_back(level, message);
}

// A final newline adds no empty entry, but an empty line in the middle does: "a\nb\n" gives two
// entries, "a\n\nb" three and "" none. A count of one therefore also shows that no raw newline got
// into the message.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Formats local time as the logger's lines do, so a test can read it before and after logging and
// compare the text directly.
std::string clock_text() {
    time_t now = time(nullptr);
    struct tm tm_local {};
    localtime_r(&now, &tm_local);
    char buf[16];
    snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm_local.tm_hour, tm_local.tm_min, tm_local.tm_sec);
    return buf;
}

// Gives each test the same start: level INFO, no callback, no file. The file limit is not among
// the things reset here, so a test that changes it has to set it back.
class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vlr_log_init(VLR_LOG_INFO, nullptr, nullptr);
        vlr_log_set_file(nullptr);
    }
    // Runs after the test body even when an ASSERT has left it early, so a file or callback set
    // there does not reach the next test.
    void TearDown() override {
        vlr_log_set_file(nullptr);
        vlr_log_init(VLR_LOG_INFO, nullptr, nullptr);
    }
};

TEST_F(LogTest, LineHasClockLevelNameAndMessage) {
    // The fixture's INFO level would drop the fourth line below.
    vlr_log_set_level(VLR_LOG_DEBUG);
    stderr_capture cap;
    // The second may change while the lines are written, so each line's clock may equal either
    // this reading or the one taken after the last call.
    std::string before = clock_text();
    vlr_log_error("disk %d", 1);
    vlr_log_warn("disk %d", 2);
    vlr_log_info("disk %d", 3);
    vlr_log_debug("disk %d", 4);
    // A level that is none of the four still passes the filter and is tagged "?".
    vlr_log(-1, "odd level");
    std::string after = clock_text();
    std::string out = cap.text();

    // Checked on the raw text, because split_lines gives the same result with or without the last
    // newline.
    ASSERT_EQ(out.back(), '\n');
    std::vector<std::string> lines = split_lines(out);
    // Tags are padded to five characters between the brackets, so messages start in the same
    // column at every level.
    const std::vector<std::string> expected_tails = {" [ERROR] disk 1", " [WARN ] disk 2",
                                                     " [INFO ] disk 3", " [DEBUG] disk 4",
                                                     " [?    ] odd level"};
    ASSERT_EQ(lines.size(), expected_tails.size()) << out;
    // The tens digit of the seconds may be 6, as tm_sec can be 60 in a leap second.
    const std::regex clock_re("^[0-2][0-9]:[0-5][0-9]:[0-6][0-9]$");
    for (size_t i = 0; i < lines.size(); i++) {
        // Stops here on a short line, where substr(8) could throw instead of reporting a failure.
        ASSERT_GE(lines[i].size(), 8u);
        std::string clock = lines[i].substr(0, 8);
        EXPECT_TRUE(std::regex_match(clock, clock_re)) << lines[i];
        EXPECT_TRUE(clock == before || clock == after) << clock << " vs " << before;
        EXPECT_EQ(lines[i].substr(8), expected_tails[i]);
    }
}

// The cut applies to the message alone: the clock and tag come on top of the 2047 bytes on
// standard error, and the callback gets the same shortened text.
TEST_F(LogTest, LongMessageIsCutTo2047Bytes) {
    std::string long_text(3000, 'x');
    callback_record rec;
    vlr_log_init(VLR_LOG_INFO, record_callback, &rec);
    stderr_capture cap;
    vlr_log_info("%s", long_text.c_str());
    std::vector<std::string> lines = split_lines(cap.text());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(17), std::string(2047, 'x'));
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].second.size(), 2047u);
}

// The threshold is inclusive and holds for both outputs alike. Comparing the sequence of levels,
// not just its length, also catches a line delivered out of order or under the wrong level.
TEST_F(LogTest, LevelFilterSilencesOutputAndCallback) {
    struct Case {
        int level;
        std::vector<int> written; // levels that reach stderr, in call order
    };
    const Case cases[] = {
        {VLR_LOG_ERROR, {VLR_LOG_ERROR}},
        {VLR_LOG_WARN, {VLR_LOG_ERROR, VLR_LOG_WARN}},
        {VLR_LOG_INFO, {VLR_LOG_ERROR, VLR_LOG_WARN, VLR_LOG_INFO}},
        {VLR_LOG_DEBUG, {VLR_LOG_ERROR, VLR_LOG_WARN, VLR_LOG_INFO, VLR_LOG_DEBUG}},
    };
    for (const Case &c : cases) {
        callback_record rec;
        vlr_log_init(c.level, record_callback, &rec);
        EXPECT_EQ(vlr_log_get_level(), c.level);
        stderr_capture cap;
        vlr_log_error("e");
        vlr_log_warn("w");
        vlr_log_info("i");
        vlr_log_debug("d");
        // The general call has to obey the same filter as the named ones. It passes only in the
        // DEBUG case, which therefore expects five lines where the table lists four.
        vlr_log(VLR_LOG_DEBUG, "core %s", "d");
        std::vector<std::string> lines = split_lines(cap.text());
        std::vector<int> seen;
        for (const auto &call : rec.calls)
            seen.push_back(call.first);
        std::vector<int> expected = c.written;
        if (c.level == VLR_LOG_DEBUG) expected.push_back(VLR_LOG_DEBUG); // vlr_log's line
        EXPECT_EQ(seen, expected) << "level " << c.level;
        EXPECT_EQ(lines.size(), expected.size()) << "level " << c.level;
    }
}

TEST_F(LogTest, CallbackGetsMessageBeforeTheLineIsPrinted) {
    // The callback runs first: at its call nothing of the line is on stderr yet.
    static long stderr_size_at_callback = -1;
    // A lambda without captures converts to the plain function pointer vlr_log_init takes; the
    // size is handed out through a static variable for that reason.
    auto cb = [](void *, int level, const char *message) {
        EXPECT_EQ(level, VLR_LOG_WARN);
        EXPECT_STREQ(message, "low disk 5%");
        // Flushing first makes buffered bytes count too. Seeking to the end then returns the size
        // of the captured output so far, which works only while standard error is a seekable file;
        // on a pipe lseek returns -1.
        fflush(stderr);
        stderr_size_at_callback = lseek(STDERR_FILENO, 0, SEEK_END);
    };
    vlr_log_init(VLR_LOG_INFO, cb, nullptr);
    stderr_capture cap;
    vlr_log_warn("low disk %d%%", 5);
    // Zero proves two things: the callback ran, since the start value is -1, and nothing had been
    // printed by then.
    EXPECT_EQ(stderr_size_at_callback, 0);
    EXPECT_NE(cap.text().find("[WARN ] low disk 5%\n"), std::string::npos);
}

TEST_F(LogTest, PercentSignsInMessagesAreNeverReinterpreted) {
    callback_record rec;
    vlr_log_init(VLR_LOG_DEBUG, record_callback, &rec);
    // If a formatted message were used as a format again, %s and %n would take arguments that were
    // never passed, and "%%" would shrink to "%". The text has to come out byte for byte.
    const char *hostile = "user %s%s%s%n %d %x %%";
    stderr_capture cap;
    vlr_log_info("%s", hostile);
    vlr_log(VLR_LOG_WARN, "%s", hostile);
    vlr_log_debug("name=%s", hostile);
    std::vector<std::string> lines = split_lines(cap.text());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].substr(17), hostile);
    EXPECT_EQ(lines[1].substr(17), hostile);
    EXPECT_EQ(lines[2].substr(17), std::string("name=") + hostile);
    ASSERT_EQ(rec.calls.size(), 3u);
    EXPECT_EQ(rec.calls[0].second, hostile);
}

TEST_F(LogTest, FileIsAppendedAndMarkedOnEveryOpening) {
    temp_dir dir;
    std::string path = dir.file("vlrelay.log");
    {
        // The inner block closes the stream, so the earlier line is on disk before the logger
        // opens the same file.
        std::ofstream earlier(path);
        earlier << "earlier run\n";
    }
    stderr_capture cap;
    vlr_log_set_file(path.c_str());
    vlr_log_info("first %d", 1);
    // The line is on disk as soon as the call returns.
    EXPECT_NE(read_text(path).find("[INFO ] first 1\n"), std::string::npos);
    // Setting the same path again counts as a new opening and writes a second marker. With the
    // earlier line, the two markers and the two messages the file ends at five lines; "third"
    // comes after the file is detached.
    vlr_log_set_file(path.c_str());
    vlr_log_warn("second");
    vlr_log_set_file(nullptr);
    vlr_log_info("third");
    std::string err = cap.text();

    std::vector<std::string> lines = split_lines(read_text(path));
    ASSERT_EQ(lines.size(), 5u) << read_text(path);
    EXPECT_EQ(lines[0], "earlier run");
    EXPECT_EQ(lines[1], "--- Log opened ---");
    EXPECT_EQ(lines[2].substr(8), " [INFO ] first 1");
    EXPECT_EQ(lines[3], "--- Log opened ---");
    EXPECT_EQ(lines[4].substr(8), " [WARN ] second");
    // stderr gets every line but never the file marker.
    EXPECT_NE(err.find("[INFO ] third"), std::string::npos);
    EXPECT_EQ(err.find("Log opened"), std::string::npos);
}

TEST_F(LogTest, FileRotatesAtItsLimitKeepingTwoOldFiles) {
    temp_dir dir;
    std::string path = dir.file("vlrelay.log");
    stderr_capture cap;
    // The small limit forces rotation. Each line is 17 + 10 + 80 characters and a newline, 108
    // bytes, so 400 lines make 43200 bytes, more than ten times the limit.
    vlr_log_set_file_limit(4096);
    vlr_log_set_file(path.c_str());
    // 100-byte lines: about 40 per file, so 400 lines rotate many times.
    std::string filler(80, 'x');
    for (int i = 0; i < 400; i++)
        vlr_log_info("line %04d %s", i, filler.c_str());
    vlr_log_set_file(nullptr);
    // The fixture leaves the limit alone, so it is set to 0 here before other tests open files.
    vlr_log_set_file_limit(0);

    for (const char *suffix : {"", ".1", ".2"}) {
        std::string text = read_text(path + suffix);
        EXPECT_FALSE(text.empty()) << suffix;
        // A file may pass the limit by the one line that crossed it.
        EXPECT_LE(text.size(), 4096u + 200u) << suffix;
    }
    EXPECT_FALSE(std::filesystem::exists(path + ".3"));
    // The newest lines are in the live file, the ones before in ".1", and
    // nothing is lost between them.
    std::string live = read_text(path), one = read_text(path + ".1");
    EXPECT_NE(live.find("line 0399"), std::string::npos);
    EXPECT_EQ(live.find("line 0000"), std::string::npos);
    // The older file goes first, so the numbers must run on across the seam between the two files.
    std::vector<std::string> lines = split_lines(one + live);
    // -1 means no numbered line seen yet: which number ".1" starts with depends on where the
    // rotations fell. Lines without a number, such as the opening marker, are passed over.
    int expect = -1;
    for (const std::string &l : lines) {
        size_t at = l.find("line ");
        if (at == std::string::npos) continue;
        int n = std::stoi(l.substr(at + 5, 4));
        if (expect >= 0) {
            EXPECT_EQ(n, expect) << l;
        }
        expect = n + 1;
    }
    // The last line is 399, so the next expected number is 400. Had no numbered line been found,
    // this would still be -1.
    EXPECT_EQ(expect, 400);
    EXPECT_EQ(file_mode(path), 0600u);
}

TEST_F(LogTest, SummaryLogsABurstThenOneLineAMinuteWithTheCount) {
    // Calls at the given times (ms) against a burst of 3; what each returns.
    struct row {
        uint64_t at;
        // -1 means do not log, 0 means log as it is, and a positive number means log and mention
        // that many calls left out.
        int expect;
    };
    // The third call, at 20 ms, ends the burst, so the next line is due at 60020. The calls at 30,
    // 40 and 59999 are held back and counted, giving 3; that line moves the due time to 120020,
    // where the two calls since give 2.
    const row rows[] = {
        {0, 0},      {10, 0},      {20, 0},     // the opening burst
        {30, -1},    {40, -1},     {59999, -1}, // within a minute of the burst's end
        {60020, 3},                             // a minute on: the three not logged
        {60030, -1}, {120019, -1}, {120020, 2}, // the next minute's two
        {500000, 0},                            // a quiet spell: nothing to count
    };
    vlr_log_summary s{};
    for (const row &r : rows)
        EXPECT_EQ(vlr_log_summary_take(s, 3, r.at), r.expect) << "call at " << r.at;
}

TEST_F(LogTest, SummarisedLinesSayHowManyWereNotLogged) {
    callback_record rec;
    vlr_log_init(VLR_LOG_INFO, record_callback, &rec);
    stderr_capture cap;
    vlr_log_summary s{};
    // Calls 0 to 3 use up the burst of 4, and the other 996 are only counted.
    for (int i = 0; i < 1000; i++)
        vlr_log_summarised(s, 4, VLR_LOG_WARN, "unknown frame %d", i);
    ASSERT_EQ(rec.calls.size(), 4u);
    EXPECT_EQ(rec.calls[3].second, "unknown frame 3");
    // A minute later (moved by hand) the next line carries the count.
    s.next_ms = 0;
    vlr_log_summarised(s, 4, VLR_LOG_WARN, "unknown frame %d", 1000);
    ASSERT_EQ(rec.calls.size(), 5u);
    EXPECT_EQ(rec.calls[4].second, "unknown frame 1000 (996 more like it not logged)");
}

// The directory does not exist, so the file cannot be opened; the failure must not cost the line
// on standard error.
TEST_F(LogTest, UnopenableFileLeavesStderrLogging) {
    stderr_capture cap;
    vlr_log_set_file("/nonexistent-dir-for-vl-test/vlrelay.log");
    vlr_log_error("still here");
    EXPECT_NE(cap.text().find("[ERROR] still here\n"), std::string::npos);
}

} // namespace

namespace {

// Bytes below 0x20 and 0x7F become a backslash, "x" and two lowercase hex digits, tab and newline
// included, so one call cannot produce two lines. Bytes from 0x80 up pass, which keeps UTF-8 text
// readable.
TEST_F(LogTest, ControlBytesAreWrittenAsHexEscapes) {
    callback_record rec;
    vlr_log_init(VLR_LOG_INFO, record_callback, &rec);
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"plain text", "plain text"},
        {"a\nfake line", "a\\x0afake line"},
        {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
        {"esc\x1b[2Jcls\r\t", "esc\\x1b[2Jcls\\x0d\\x09"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"}, // UTF-8 stays
    };
    for (const auto &c : cases) {
        // One record serves all the cases, so the previous case's call has to go first.
        rec.calls.clear();
        stderr_capture cap;
        vlr_log_info("%s", c.in);
        ASSERT_EQ(rec.calls.size(), 1u) << c.out;
        EXPECT_EQ(rec.calls[0].second, c.out);
        std::vector<std::string> lines = split_lines(cap.text());
        ASSERT_EQ(lines.size(), 1u) << c.out;
        EXPECT_EQ(lines[0].substr(17), c.out);
    }
}

// Under systemd each line on standard error carries the journal's priority,
// but only while standard error is the stream JOURNAL_STREAM names: a process
// that inherited the variable with its standard error sent elsewhere, the log
// file and the host callback keep plain lines.
TEST_F(LogTest, JournalStreamLinesCarryTheirPriority) {
    temp_dir dir;
    const std::string path = dir.file("journal.log");
    enum stream_kind { UNSET, STDERR_ITSELF, OTHER_FILE, GARBAGE };
    const struct {
        const char *name;
        stream_kind stream;
        bool prefixed;
    } cases[] = {
        {"no JOURNAL_STREAM", UNSET, false},
        {"JOURNAL_STREAM names stderr", STDERR_ITSELF, true},
        {"JOURNAL_STREAM names another file", OTHER_FILE, false},
        {"JOURNAL_STREAM unreadable", GARBAGE, false},
    };
    for (const auto &c : cases) {
        callback_record rec;
        std::string err;
        {
            stderr_capture cap;
            struct stat st {};
            // JOURNAL_STREAM holds the device and inode numbers as "device:inode" in decimal. For
            // OTHER_FILE the numbers come from standard input, so they are well formed but name a
            // different file than the captured standard error.
            ASSERT_EQ(fstat(c.stream == OTHER_FILE ? STDIN_FILENO : STDERR_FILENO, &st), 0);
            char value[64];
            snprintf(value, sizeof value, "%llu:%llu", (unsigned long long)st.st_dev,
                     (unsigned long long)st.st_ino);
            if (c.stream == UNSET)
                unsetenv("JOURNAL_STREAM");
            else
                setenv("JOURNAL_STREAM", c.stream == GARBAGE ? "journal" : value, 1);
            // The capture and the variable are both in place before this call, so the result does
            // not depend on whether the logger compares them here or when it writes a line.
            vlr_log_init(VLR_LOG_DEBUG, record_callback, &rec);
            vlr_log_set_file(path.c_str());
            vlr_log_error("e");
            vlr_log_warn("w");
            vlr_log_info("i");
            vlr_log_debug("d");
            const char crash[] = "crash banner";
            // The length leaves out the terminating NUL. This line goes to standard error and the
            // file as an ERROR line but not to the callback, hence four calls against five lines
            // below.
            vlr_log_crash_line(crash, sizeof crash - 1);
            vlr_log_set_file(nullptr);
            err = cap.text();
        }
        unsetenv("JOURNAL_STREAM");
        vlr_log_init(VLR_LOG_INFO, nullptr, nullptr);

        std::vector<std::string> lines = split_lines(err);
        ASSERT_EQ(lines.size(), 5u) << c.name << ": " << err;
        // The syslog priorities: 3 error, 4 warning, 6 informational, 7 debug. The crash line
        // shares the error's.
        const char *prefixes[] = {"<3>", "<4>", "<6>", "<7>", "<3>"};
        const char *tails[] = {" [ERROR] e", " [WARN ] w", " [INFO ] i", " [DEBUG] d",
                               " [ERROR] crash banner"};
        for (size_t i = 0; i < lines.size(); i++) {
            std::string want_start = c.prefixed ? prefixes[i] : "";
            EXPECT_EQ(lines[i].substr(0, want_start.size()), want_start)
                << c.name << ": " << lines[i];
            // With no prefix wanted, the check above compares two empty strings, so the length is
            // what shows a stray one: " [ERROR] e" makes 18 characters plain and 21 with "<3>".
            EXPECT_EQ(lines[i].size(), want_start.size() + 8 + strlen(tails[i]))
                << c.name << ": " << lines[i];
            EXPECT_EQ(lines[i].substr(want_start.size() + 8), tails[i]) << c.name;
        }
        for (const auto &call : rec.calls)
            EXPECT_EQ(call.second.find('<'), std::string::npos) << c.name << ": " << call.second;
        EXPECT_EQ(rec.calls.size(), 4u) << c.name;
        std::vector<std::string> file_lines = split_lines(read_text(path));
        EXPECT_EQ(file_lines.size(), 6u) << c.name; // the opening marker and five lines
        for (const auto &l : file_lines)
            EXPECT_NE(l.substr(0, 1), "<") << c.name << ": " << l;
        // The log file is appended to, so without this the next case would count this one's lines
        // as well.
        remove(path.c_str());
    }
}

} // namespace
