// Where vlmirror's log file lives, and that opening it makes its folders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/vlmirror/log_file.h"
#include "common/vl_log.h"

namespace {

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
        SCOPED_TRACE(std::string(c.stateHome ? c.stateHome : "(unset)") + " " +
                     (c.home ? c.home : "(unset)"));
        EXPECT_EQ(vlmirror_logPath(c.stateHome, c.home), c.path);
    }
}

TEST(LogPath, OpeningCreatesPrivateFoldersAndTheFile)
{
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
    EXPECT_NE(std::fgets(line, sizeof line, file), nullptr);
    std::fclose(file);
    EXPECT_STREQ(line, "Starting server:\n");

    // A file where a folder should be: the reason names it.
    const std::string blocked = home + "/plain";
    std::fclose(std::fopen(blocked.c_str(), "w"));
    EXPECT_EQ(vlmirror_openLog(blocked + "/vlmirror/vlmirror.log", &error), 0);
    EXPECT_NE(error.find(blocked), std::string::npos) << error;
    std::system(("rm -rf " + home).c_str());
}

}  // namespace
