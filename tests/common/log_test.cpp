#include "common/vl_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/child_process.h"

TEST(VlLog, CaptureTakesFormattedBytesWithoutAddingLineEnds)
{
    VlLogCapture capture;
    vl_log("socket() failed");
    vl_log("server socket %x(%d)\n", 0xffffffffu, 5901);
    // The two literals join into one string, so the expected text runs straight on after "failed".
    EXPECT_EQ(capture.text(), "socket() failed"
                              "server socket ffffffff(5901)\n");
}

TEST(VlLog, LongLinesAreNotTruncated)
{
    VlLogCapture capture;
    // Longer than the usual fixed formatting buffers of 1024 or 4096 bytes; the whole line comes
    // to 5003.
    std::string big(5000, 'x');
    vl_log("%s|%d\n", big.c_str(), 7);
    EXPECT_EQ(capture.text(), big + "|7\n");
}

TEST(VlLog, NestedCapturesRestoreTheOuterSink)
{
    VlLogCapture outer;
    {
        VlLogCapture inner;
        vl_log("inner\n");
        EXPECT_EQ(inner.text(), "inner\n");
    }
    // The inner capture is destroyed by now. This line reaches the outer one only if that
    // destructor put the previous sink back instead of clearing it.
    vl_log("outer\n");
    EXPECT_EQ(outer.text(), "outer\n");
}

namespace {

std::string readFile(const std::string& path)
{
    std::string text;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        // Differs from an empty file's text, so a failed comparison tells the two apart.
        return "<missing>";
    }
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, n);
    }
    std::fclose(file);
    return text;
}

std::string readStream(FILE* stream)
{
    // The stream was last used for writing, and C requires a flush or a reposition before reading
    // it. It stays open; the caller closes it.
    std::fflush(stream);
    std::rewind(stream);
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) {
        text.append(buffer, n);
    }
    return text;
}

// A temporary folder for log files, and a stream standing in for the
// terminal; the routing switches are put back afterwards.
class LogRouting : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vl_log_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        terminal = std::tmpfile();
        ASSERT_NE(terminal, nullptr);
        vl_logSetTerminalStream(terminal);
    }
    void TearDown() override
    {
        vl_logCloseFile();
        vl_logSetTerminalStream(nullptr);
        vl_logSetTerminal(1);
        vl_logHideOnTerminal(nullptr);
        vl_logHideInFile(nullptr);
        std::fclose(terminal);
        vltest::runToEnd({"rm", "-rf", dir});
    }
    std::string dir;
    FILE* terminal = nullptr;
};

struct RoutingCase {
    // Ends the generated test name, so it must be unique and made of letters and digits.
    const char* name;
    int32_t terminalDiagnostics;  // vl_logSetTerminal
    const char* hidden;           // vl_logHideOnTerminal
    const char* terminalText;     // what the terminal shows
};

// Every case logs the same three things; the file always holds all of them.
const RoutingCase routingCases[] = {
    {"Everything", 1, nullptr, "Starting server:\naccept() 3 \nCommunicating to server\n"},
    {"PassLineHidden", 1, "Starting server:\n", "accept() 3 \nCommunicating to server\n"},
    {"UserLinesOnly", 0, nullptr, "Communicating to server\n"},
    {"UserLinesOnlyWithHidden", 0, "Starting server:\n", "Communicating to server\n"},
};

// LogRouting is already a testing::Test, so just the parameter interface is added; TestWithParam
// would bring in a second Test base.
class LogRoutingTable : public LogRouting, public testing::WithParamInterface<RoutingCase> {};

TEST_P(LogRoutingTable, TerminalShowsItsShareAndTheFileEverything)
{
    const RoutingCase& c = GetParam();
    const std::string path = dir + "/run.log";
    ASSERT_EQ(vl_logOpenFile(path.c_str(), 1 << 20), 1);
    vl_logSetTerminal(c.terminalDiagnostics);
    vl_logHideOnTerminal(c.hidden);

    vl_log("Starting server:\n");
    // The line end comes as a piece of its own. With diagnostics off both pieces must be dropped,
    // or an empty line would show.
    vl_log("accept() %d ", 3);
    vl_log("\n");
    vl_logUser("%s\n", "Communicating to server");
    vl_logCloseFile();

    EXPECT_EQ(readStream(terminal), c.terminalText);
    EXPECT_EQ(readFile(path), "Starting server:\naccept() 3 \nCommunicating to server\n");
}

INSTANTIATE_TEST_SUITE_P(All, LogRoutingTable, testing::ValuesIn(routingCases),
                         [](const testing::TestParamInfo<RoutingCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

TEST_F(LogRouting, HiddenTextMustMatchTheWholePiece)
{
    vl_logHideOnTerminal("Starting server:\n");
    vl_log("Starting server:\n");
    // This piece and the next share the hidden text's first 16 characters; a match that ignored
    // the line end would hide both.
    vl_log("Starting server: now\n");
    vl_log("Starting server:");
    EXPECT_EQ(readStream(terminal), "Starting server: now\nStarting server:");
}

// A piece kept out of the file still reaches the terminal and a sink; only
// the exact piece is kept out.
TEST_F(LogRouting, TextHiddenInTheFileStillReachesTheTerminalAndASink)
{
    const std::string path = dir + "/run.log";
    ASSERT_EQ(vl_logOpenFile(path.c_str(), 1 << 20), 1);
    vl_logHideInFile("Starting server:\n");
    vl_log("Starting server:\n");
    vl_log("Starting server: now\n");
    vl_logUser("Communicating to server\n");
    {
        VlLogCapture capture;
        vl_log("Starting server:\n");
        EXPECT_EQ(capture.text(), "Starting server:\n");
    }
    vl_logCloseFile();
    EXPECT_EQ(readFile(path), "Starting server: now\nCommunicating to server\n");
    EXPECT_EQ(readStream(terminal),
              "Starting server:\nStarting server: now\nCommunicating to server\n");
}

// A user line with a secret (the web address with its key) reaches the
// terminal, also with diagnostics kept off it, and never the file.
TEST_F(LogRouting, ASecretUserLineReachesTheTerminalButNotTheFile)
{
    const std::string path = dir + "/run.log";
    ASSERT_EQ(vl_logOpenFile(path.c_str(), 1 << 20), 1);
    vl_logSetTerminal(0);
    vl_logUser("Mirroring\n");
    vl_logUserSecret("Browsers watch at %s\n", "http://10.0.0.5:5801/#k=0123abcd");
    vl_log("web: listening\n");
    vl_logCloseFile();
    EXPECT_EQ(readFile(path), "Mirroring\nweb: listening\n");
    EXPECT_EQ(readStream(terminal),
              "Mirroring\nBrowsers watch at http://10.0.0.5:5801/#k=0123abcd\n");
}

TEST_F(LogRouting, SinkReceivesEveryLineAndTheTerminalNone)
{
    vl_logSetTerminal(0);
    vl_logHideOnTerminal("Starting server:\n");
    {
        VlLogCapture capture;
        vl_log("Starting server:\n");
        // User lines pass even with diagnostics off, so the empty terminal below is the capture's
        // doing.
        vl_logUser("Server Stopped !!\n");
        EXPECT_EQ(capture.text(), "Starting server:\nServer Stopped !!\n");
    }
    EXPECT_EQ(readStream(terminal), "");
}

TEST_F(LogRouting, OpeningKeepsThePreviousRunAsDotOne)
{
    const std::string path = dir + "/vlmirror.log";
    ASSERT_EQ(vl_logOpenFile(path.c_str(), 1 << 20), 1);
    vl_log("first run\n");
    // Opened again without a close, so opening must itself finish the earlier run's file.
    ASSERT_EQ(vl_logOpenFile(path.c_str(), 1 << 20), 1);
    vl_log("second run\n");
    ASSERT_EQ(vl_logOpenFile(path.c_str(), 1 << 20), 1);
    vl_log("third run\n");
    vl_logCloseFile();
    EXPECT_EQ(readFile(path), "third run\n");
    EXPECT_EQ(readFile(path + ".1"), "second run\n");
}

TEST_F(LogRouting, AFullFileMovesAsideAtALineEnd)
{
    const std::string path = dir + "/vlmirror.log";
    ASSERT_EQ(vl_logOpenFile(path.c_str(), 20), 1);
    std::string all;
    for (int i = 0; i < 10; ++i) {
        // Each line is written in two pieces, as some engine lines are.
        vl_log("line %d ", i);
        vl_log("end\n");
        all += "line " + std::to_string(i) + " end\n";
    }
    vl_logCloseFile();
    const std::string current = readFile(path);
    const std::string previous = readFile(path + ".1");
    // 11-byte lines: two fill a file past 20 bytes, then it moves aside.
    EXPECT_EQ(current, "line 8 end\nline 9 end\n");
    EXPECT_EQ(previous, "line 6 end\nline 7 end\n");
    // Together they must equal the last 44 of the 110 bytes logged, so nothing is lost or doubled
    // where the files meet.
    EXPECT_EQ(all.substr(all.size() - previous.size() - current.size()), previous + current);
}

TEST_F(LogRouting, AnUnwritableFileIsReported)
{
    // A missing folder makes the open fail even for root, which a write-protected one would not.
    const std::string path = dir + "/no/such/folder/vlmirror.log";
    EXPECT_EQ(vl_logOpenFile(path.c_str(), 1 << 20), 0);
    vl_log("still on the terminal\n");
    EXPECT_EQ(readStream(terminal), "still on the terminal\n");
}

// A full file whose previous name is taken by a folder: the lines go on to
// the same file, one line on standard error says why, once.
TEST_F(LogRouting, AFullFileThatCannotMoveAsideIsAppendedTo)
{
    const std::string path = dir + "/vlmirror.log";
    ASSERT_EQ(mkdir((path + ".1").c_str(), 0700), 0);
    // A folder with something in it cannot be removed like an empty one, and the content shows
    // later that it was left alone.
    ASSERT_EQ(vltest::runToEnd({"sh", "-c", "echo kept > " + path + ".1/kept"}), 0);
    // Flushed before descriptor 2 is redirected, so earlier text does not land in the temporary
    // file.
    std::fflush(stderr);
    const int savedStderr = dup(2);
    FILE* errors = std::tmpfile();
    dup2(fileno(errors), 2);
    ASSERT_EQ(vl_logOpenFile(path.c_str(), 20), 1);
    std::string all;
    // The file is over the limit after two lines, so each of the other eight finds it full, yet
    // one message is expected.
    for (int i = 0; i < 10; ++i) {
        vl_log("line %d end\n", i);
        all += "line " + std::to_string(i) + " end\n";
    }
    vl_logCloseFile();
    // Must come before descriptor 2 is restored, or buffered text would miss the temporary file.
    std::fflush(stderr);
    dup2(savedStderr, 2);
    close(savedStderr);
    const std::string said = readStream(errors);
    std::fclose(errors);
    EXPECT_EQ(readFile(path), all);
    EXPECT_EQ(readFile(path + ".1/kept"), "kept\n");
    EXPECT_EQ(said, path + ": cannot move the log aside to " + path +
                        ".1 (Is a directory); appending to it\n");
}

}  // namespace
