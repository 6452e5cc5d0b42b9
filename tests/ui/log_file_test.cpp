// Where vlmirror's log file lives, and that opening it makes its folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/vlmirror/log_file.h"
#include "common/vl_log.h"
#include "tests/support/child_process.h"

namespace {

// Reads in binary mode, up to 4096 bytes at a time, and returns the whole content. A file that
// cannot be opened gives "<missing>", so a comparison can tell an absent file from an empty one.
std::string readFile(const std::string& path)
{
    std::string text;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return "<missing>";
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    std::fclose(file);
    return text;
}

// Replaces whatever the file held. It returns void because ASSERT_NE needs that, and a failed
// assert leaves only this helper: the calling test runs on.
void writeFile(const std::string& path, const std::string& text)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    std::fputs(text.c_str(), file);
    std::fclose(file);
}

// What the process writes on standard error while it is alive.
class StderrCapture {
public:
    // Redirects descriptor 2 itself, not just the stdio stream, so direct writes to the descriptor
    // are caught as well.
    StderrCapture()
    {
        // Text still buffered from before belongs to the real standard error and must leave before
        // the switch.
        std::fflush(stderr);
        saved_ = dup(2);
        file_ = std::tmpfile();
        dup2(fileno(file_), 2);
    }
    // The flush comes first, while descriptor 2 still leads to the temporary file; after the dup2
    // the captured text would reach the real standard error.
    ~StderrCapture()
    {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        std::fclose(file_);
    }
    // Descriptor 2 and file_ share one file offset. Rewinding and then reading to the end puts
    // that offset back at the end, so later output is appended and a second call returns the
    // earlier text too.
    std::string text()
    {
        std::fflush(stderr);
        std::string result;
        std::rewind(file_);
        char buffer[1024];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0)
            result.append(buffer, n);
        return result;
    }

private:
    int saved_ = -1;
    FILE* file_ = nullptr;
};

// An unset, empty or relative state folder falls back to .local/state under home. A trailing slash
// is not doubled, and with neither folder usable the path is empty.
TEST(LogPath, StateFolderFromTheEnvironment)
{
    struct Case {
        const char* stateHome;
        const char* home;
        const char* path;
    };
    const Case cases[] = {
        {nullptr, "/home/ann", "/home/ann/.local/state/vlmirror/vlmirror.log"},
        {"", "/home/ann", "/home/ann/.local/state/vlmirror/vlmirror.log"},
        {"/var/state/ann", "/home/ann", "/var/state/ann/vlmirror/vlmirror.log"},
        {"/var/state/ann/", "/home/ann", "/var/state/ann/vlmirror/vlmirror.log"},
        {"relative/state", "/home/ann", "/home/ann/.local/state/vlmirror/vlmirror.log"},
        {"/var/state/ann", nullptr, "/var/state/ann/vlmirror/vlmirror.log"},
        {nullptr, nullptr, ""},
        {"relative", "", ""},
    };
    for (const Case& c : cases) {
        // A std::string must not be built from a null pointer, so an unset variable gets a word of
        // its own.
        SCOPED_TRACE(std::string(c.stateHome ? c.stateHome : "(unset)") + " " +
                     (c.home ? c.home : "(unset)"));
        EXPECT_EQ(vlmirror_logPath(c.stateHome, c.home), c.path);
    }
}

TEST(LogPath, OpeningCreatesPrivateFoldersAndTheFile)
{
    // mkdtemp writes the final name over the X characters, so this has to be a writable array, not
    // a pointer to a literal.
    char pattern[] = "/tmp/vlmirror_log_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string home = pattern;
    const std::string path = vlmirror_logPath(nullptr, home.c_str());
    std::string error;
    ASSERT_EQ(vlmirror_openLog(path, &error), 1) << error;
    vl_log("Starting server:\n");
    vl_logCloseFile();

    struct stat info {};
    ASSERT_EQ(stat((home + "/.local/state/vlmirror").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    FILE* file = std::fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    char line[64] = "";
    // fgets keeps the newline, and the comparison below is exact: in a folder that opening made
    // itself, the first line is the caller's, with no notice before it.
    EXPECT_NE(std::fgets(line, sizeof line, file), nullptr);
    std::fclose(file);
    EXPECT_STREQ(line, "Starting server:\n");

    // A file where a folder should be: the reason names it.
    const std::string blocked = home + "/plain";
    // An empty regular file now has the name that the next path uses as a folder, so the folders
    // below it cannot be made.
    std::fclose(std::fopen(blocked.c_str(), "w"));
    EXPECT_EQ(vlmirror_openLog(blocked + "/vlmirror/vlmirror.log", &error), 0);
    EXPECT_NE(error.find(blocked), std::string::npos) << error;
    vltest::runToEnd({"rm", "-rf", home});
}

// Entries planted where the log and its previous run live.  Whatever stands
// there, no file outside the log's own names changes, what happened is said
// (on standard error, or in the reason the terminal shows), and the run goes
// on: with a log file when one can be had without following a link, else on
// the terminal.
struct PlantedLogCase {
    // Names the test, and one value, FileWhereTheFolderShouldBe, also selects a different set-up
    // in the test body.
    const char* name;
    const char* log;       // what stands at vlmirror.log: "file", "link", "hardlink", "folder", ""
    const char* previous;  // the same for vlmirror.log.1
    bool opened;           // a log file is open
    const char* logText;   // what vlmirror.log holds afterwards (when it is a file)
    const char* reason;    // in the reason given when no log is open
    const char* said;      // on standard error ("" for nothing)
};

// The rows with a folder at vlmirror.log.1 show what happens when the old log cannot move. A plain
// file there is kept and appended to, giving "last run\nthis run\n"; a symbolic or hard link is
// given up, and no log is opened.
const PlantedLogCase plantedLogCases[] = {
    {"LinkAtTheLog", "link", "", true, "this run\n", "", ""},
    {"LinkAtThePreviousRun", "file", "link", true, "this run\n", "", ""},
    {"LinkAtTheLogThatCannotMoveAside", "link", "folder", false, "", "symbolic links",
     "cannot move the log aside"},
    {"SecondNameThatCannotMoveAside", "hardlink", "folder", false, "",
     "vlmirror.log: ", "cannot move the log aside"},
    {"FolderAtThePreviousRun", "file", "folder", true, "last run\nthis run\n", "",
     "cannot move the log aside"},
    {"FolderAtTheLog", "folder", "", false, "", "Is a directory", ""},
    {"FileWhereTheFolderShouldBe", "", "", false, "", "Not a directory", ""},
};

// GoogleTest finds this by argument type and prints the row's name instead of the bytes of the
// struct.
void PrintTo(const PlantedLogCase& c, std::ostream* os) { *os << c.name; }

class PlantedLogEntries : public testing::TestWithParam<PlantedLogCase> {};

TEST_P(PlantedLogEntries, NoOtherFileChangesAndTheRunGoesOn)
{
    const PlantedLogCase& c = GetParam();
    char pattern[] = "/tmp/vlmirror_log_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string home = pattern;
    const std::string victim = home + "/victim";
    writeFile(victim, "precious\n");
    // Set explicitly because the umask shapes a new file's mode. 0644 also differs from the 0600
    // of a new log, so a mode change made through a link would show.
    chmod(victim.c_str(), 0644);
    const std::string stateHome = home + "/state";
    // The other rows get a 0700 folder, because one open to others would add a notice to the log
    // and break the exact logText comparison.
    if (std::string(c.name) == "FileWhereTheFolderShouldBe")
        writeFile(stateHome, "");
    else
        ASSERT_EQ(vltest::runToEnd({"mkdir", "-p", "-m", "700", stateHome + "/vlmirror"}), 0);
    const std::string path = vlmirror_logPath(stateHome.c_str(), home.c_str());
    // An empty kind plants nothing. The asserts inside return from the lambda only.
    auto plant = [&](const std::string& at, const std::string& what) {
        if (what == "file") {
            writeFile(at, "last run\n");
        } else if (what == "link") {
            ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0);
        } else if (what == "hardlink") {
            ASSERT_EQ(link(victim.c_str(), at.c_str()), 0);
        } else if (what == "folder") {
            ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
            writeFile(at + "/kept", "kept\n");
        }
    };
    plant(path, c.log);
    plant(path + ".1", c.previous);

    std::string error;
    int32_t opened = 0;
    std::string said;
    {
        // The inner block ends the capture before any expectation runs, so failure messages reach
        // the real standard error. The text is copied out first, as the temporary file closes with
        // the block.
        StderrCapture stderrText;
        opened = vlmirror_openLog(path, &error);
        vl_log("this run\n");
        vl_logCloseFile();
        said = stderrText.text();
    }
    EXPECT_EQ(opened, c.opened ? 1 : 0) << error;
    EXPECT_EQ(readFile(victim), "precious\n");
    struct stat info {};
    ASSERT_EQ(stat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    for (const std::string& kept : {path + "/kept", path + ".1/kept"}) {
        if (access(kept.c_str(), F_OK) == 0) {
            EXPECT_EQ(readFile(kept), "kept\n") << kept;
        }
    }
    if (c.opened) {
        // lstat does not follow links; stat would report a link left here as the regular file it
        // points to.
        ASSERT_EQ(lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(readFile(path), c.logText);
    } else {
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    // FolderAtTheLog opens no log and still expects silence here: its reason arrives through error
    // alone.
    if (c.said[0] == '\0') {
        EXPECT_EQ(said, "");
    } else {
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        // The first newline must be the last character, which makes it exactly one line. Empty
        // text would also pass, as npos equals 0 - 1, but the search above already fails on it.
        EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line: " << said;
    }
    vltest::runToEnd({"rm", "-rf", home});
}

INSTANTIATE_TEST_SUITE_P(Table, PlantedLogEntries, testing::ValuesIn(plantedLogCases),
                         [](const testing::TestParamInfo<PlantedLogCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

// The service loop's line for each pass is kept out of the log file unless
// the run is verbose; every other line goes there either way.
TEST(LogPath, PassLineReachesTheFileOnlyWhenVerbose)
{
    for (const int32_t verbose : {0, 1}) {
        SCOPED_TRACE(verbose);
        char pattern[] = "/tmp/vlmirror_log_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const std::string stateHome = pattern;
        setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
        FILE* terminal = std::tmpfile();
        ASSERT_NE(terminal, nullptr);
        vl_logSetTerminalStream(terminal);
        vlmirror_setUpLogging(verbose);
        vl_log("Starting server:\n");
        vl_log("accept() %d \n", 3);
        vl_log("Starting server:\n");
        vl_logCloseFile();
        vl_logSetTerminalStream(nullptr);
        vl_logSetTerminal(1);
        vl_logHideInFile(nullptr);
        std::fclose(terminal);
        unsetenv("XDG_STATE_HOME");
        EXPECT_EQ(readFile(stateHome + "/vlmirror/vlmirror.log"),
                  verbose ? "Starting server:\naccept() 3 \nStarting server:\n" : "accept() 3 \n");
        vltest::runToEnd({"rm", "-rf", stateHome});
    }
}

// A new log file is the user's alone; a folder of the log that is open to
// others stays so, and is named in the log once in a run.
TEST(LogPath, NewFileIsPrivateAndAnOpenFolderIsNamedOnce)
{
    char pattern[] = "/tmp/vlmirror_log_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string home = pattern;
    const std::string folder = home + "/.local/state/vlmirror";
    ASSERT_EQ(vltest::runToEnd({"mkdir", "-p", folder}), 0);
    // mkdir leaves the mode to the umask, so 755 is set by hand to match the notice expected
    // below.
    ASSERT_EQ(vltest::runToEnd({"chmod", "755", folder}), 0);
    const std::string path = vlmirror_logPath(nullptr, home.c_str());
    std::string error;
    std::string both;
    // Both opens happen in one process, which counts as one run for the notice. The second open
    // has to start a fresh file without the notice; if it appended or repeated it, the joined text
    // would hold the line twice.
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(vlmirror_openLog(path, &error), 1) << error;
        vl_logCloseFile();
        both += readFile(path);
    }
    const std::string line = folder + " is open to other users (mode 755), left as it is; "
                                      "chmod 700 makes it private\n";
    EXPECT_EQ(both, line);
    struct stat info {};
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    vltest::runToEnd({"rm", "-rf", home});
}

}  // namespace
