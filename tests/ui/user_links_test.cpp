// Links at vlmirror's per-user files: the settings, the log and the
// screen-sharing permission.  A link is followed only when the user the
// program runs as owns the link itself; one of another user, at the
// "vlmirror" folder or at the settings file, is refused with one line and
// nothing behind it is read or changed.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "app/vlmirror/log_file.h"
#include "capture/capture_source.h"
#include "common/vl_log.h"
#include "common/vl_user_files.h"
#include "tests/support/child_process.h"
#include "ui/dialog_settings.h"

namespace {

// The owner given to a planted link that is not the test's own.
constexpr uid_t OTHER_UID = 4242;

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

void writeFile(const std::string& path, const std::string& text)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    std::fputs(text.c_str(), file);
    std::fclose(file);
}

size_t countOf(const std::string& text, const std::string& piece)
{
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++count;
    return count;
}

struct LinkCase {
    const char* name;
    const char* file;  // "settings", "log" or "token"
    const char* at;    // the link stands at the "folder" or at the "file" itself
    bool foreign;      // the link is owned by OTHER_UID, not by the user the test runs as
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

const LinkCase linkCases[] = {
    {"OwnLinkAtTheSettingsFile", "settings", "file", false},
    {"ForeignLinkAtTheSettingsFile", "settings", "file", true},
    {"OwnLinkAtTheSettingsFolder", "settings", "folder", false},
    {"ForeignLinkAtTheSettingsFolder", "settings", "folder", true},
    {"OwnLinkAtTheLogFolder", "log", "folder", false},
    {"ForeignLinkAtTheLogFolder", "log", "folder", true},
    {"OwnLinkAtThePermissionFolder", "token", "folder", false},
    {"ForeignLinkAtThePermissionFolder", "token", "folder", true},
};

class PlantedLinks : public testing::TestWithParam<LinkCase> {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "a link of another user can only be made as root";
        char pattern[] = "/tmp/vlmirror_links_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home = pattern;
        setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
    }
    void TearDown() override
    {
        vl_logCloseFile();
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_STATE_HOME");
        if (!home.empty())
            vltest::runToEnd({"rm", "-rf", home});
    }
    std::string home;
};

TEST_P(PlantedLinks, OwnLinkIsFollowedAndAnotherUsersIsRefused)
{
    const LinkCase& c = GetParam();
    const std::string file = c.file;
    const bool followed = !c.foreign;
    const std::string base = home + (file == "settings" ? "/config" : "/state");
    const std::string name = file == "settings" ? "vlmirror.conf"
                             : file == "log"    ? "vlmirror.log"
                                                : "screencast-permission";
    const std::string before = file == "settings" ? "[General]\nreceiverAddress=10.9.9.9\n"
                               : file == "log"    ? "last run\n"
                                                  : "old-token\n";
    // Where the link leads: a folder elsewhere, holding the file as it was.
    const std::string outside = home + "/outside";
    const std::string target = outside + "/" + name;
    ASSERT_EQ(vltest::runToEnd({"mkdir", "-p", "-m", "700", base, outside}), 0);
    writeFile(target, before);
    const std::string link = std::string(c.at) == "folder" ? base + "/vlmirror"
                                                           : base + "/vlmirror/" + name;
    if (std::string(c.at) == "folder") {
        ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    } else {
        ASSERT_EQ(mkdir((base + "/vlmirror").c_str(), 0700), 0);
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    }
    if (c.foreign) {
        ASSERT_EQ(lchown(link.c_str(), OTHER_UID, OTHER_UID), 0);
    }
    const std::string refusal = link + " is a link of another user (uid 4242), not followed";

    VlLogCapture log;
    if (file == "settings") {
        EXPECT_EQ(dialog_rememberedAddress().toStdString(), followed ? "10.9.9.9" : "");
        EXPECT_EQ(dialog_rememberedPointer(), 1);
        EXPECT_EQ(dialog_rememberAddress("10.1.2.40"), followed ? 1 : 0);
        EXPECT_EQ(readFile(target), followed ? "[General]\nreceiverAddress=10.1.2.40\n" : before);
        if (!followed) {
            // The two reads name the link once, the write once more.
            EXPECT_EQ(countOf(log.text(), refusal), 2u) << log.text();
            EXPECT_NE(log.text().find(refusal + "; settings not read\n"), std::string::npos)
                << log.text();
            EXPECT_NE(log.text().find(refusal + ", receiver address not kept\n"), std::string::npos)
                << log.text();
        }
    } else if (file == "log") {
        const std::string path = vlmirror_logPath(getenv("XDG_STATE_HOME"), nullptr);
        std::string error;
        ASSERT_EQ(vlmirror_openLog(path, &error), followed ? 1 : 0) << error;
        vl_log("this run\n");
        vl_logCloseFile();
        EXPECT_EQ(readFile(target), followed ? "this run\n" : before);
        EXPECT_EQ(readFile(target + ".1"), followed ? before : "<missing>");
        EXPECT_EQ(error, followed ? "" : refusal);
    } else {
        const std::string path = capture_portalTokenPath();
        std::string token;
        errno = 0;
        EXPECT_EQ(vl_readUserFile(path, 64, &token), followed ? 1 : 0);
        EXPECT_EQ(token, followed ? before : "");
        if (!followed) {
            EXPECT_EQ(errno, EPERM);
        }
        const std::string error = vl_writeUserFile(path, "new-token\n");
        EXPECT_EQ(error, followed ? "" : refusal);
        EXPECT_EQ(readFile(target), followed ? "new-token\n" : before);
        if (!followed) {
            EXPECT_EQ(countOf(log.text(), refusal), 1u) << log.text();
            EXPECT_NE(log.text().find(refusal + "; " + path + " not read\n"), std::string::npos)
                << log.text();
        }
    }
    if (followed) {
        EXPECT_EQ(log.text().find("not followed"), std::string::npos) << log.text();
    }
    // The link itself stays as it was.
    struct stat info {};
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(info.st_uid, c.foreign ? OTHER_UID : geteuid());
}

INSTANTIATE_TEST_SUITE_P(Table, PlantedLinks, testing::ValuesIn(linkCases),
                         [](const testing::TestParamInfo<LinkCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

}  // namespace
