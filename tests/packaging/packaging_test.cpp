// The manual pages and the installed documents: every option a program's
// --help lists is in its page's SYNOPSIS, and every file the installed
// README links is installed beside it.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>

#include "tests/support/child_process.h"

namespace {

// The long options ("--name") a text names, in the order of the set.
std::set<std::string> longOptionsIn(const std::string& text)
{
    static const std::regex option("--[a-z][a-z-]*");
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option);
         it != std::sregex_iterator(); ++it)
        found.insert(it->str());
    return found;
}

// The SYNOPSIS section of a manual page's source, with roff's escaped
// hyphens ("\-") made plain.
std::string synopsisOf(const std::string& page)
{
    const size_t start = page.find(".SH SYNOPSIS\n");
    if (start == std::string::npos)
        return "";
    const size_t end = page.find("\n.SH ", start + 1);
    std::string text = page.substr(start, end == std::string::npos ? end : end - start);
    for (size_t at = text.find("\\-"); at != std::string::npos; at = text.find("\\-", at))
        text.erase(at, 1);
    return text;
}

struct PageCase {
    const char* name;
    const char* program;
    const char* page;
};

void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

const PageCase pageCases[] = {
    {"Vlmirror", VLMIRROR_PATH, MAN_SOURCE_DIR "/vlmirror.1.in"},
    {"Vlserver", VLSERVER_PATH, MAN_SOURCE_DIR "/vlserver.1.in"},
};

class ManPage : public testing::TestWithParam<PageCase> {};

TEST_P(ManPage, SynopsisNamesEveryOptionTheUsageLists)
{
    const PageCase& c = GetParam();
    const std::string log = "/tmp/vlm_packaging_test_" + std::to_string(getpid()) + ".log";
    ASSERT_EQ(vltest::runToEnd({c.program, "--help"}, log), 0);
    const std::string usage = vltest::readFile(log);
    unlink(log.c_str());
    const std::set<std::string> options = longOptionsIn(usage);
    ASSERT_GE(options.size(), 8u) << usage;
    const std::set<std::string> named = longOptionsIn(synopsisOf(vltest::readFile(c.page)));
    for (const std::string& option : options)
        EXPECT_EQ(named.count(option), 1u) << option << " is not in the SYNOPSIS of " << c.page;
}

INSTANTIATE_TEST_SUITE_P(Pages, ManPage, testing::ValuesIn(pageCases),
                         [](const testing::TestParamInfo<PageCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

// The tree that `cmake --install` lays out (as the package holds it): every
// relative link of the installed README leads to an installed file.
TEST(InstalledDocs, EveryFileTheReadmeLinksIsInstalled)
{
    char pattern[] = "/tmp/vlm_install_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    setenv("DESTDIR", root.c_str(), 1);
    const int status = vltest::runToEnd({CMAKE_PROGRAM, "--install", BUILD_DIR, "--prefix", "/usr"},
                                        root + ".log", 120000);
    unsetenv("DESTDIR");
    ASSERT_EQ(status, 0) << vltest::readFile(root + ".log");
    unlink((root + ".log").c_str());
    const std::string docs = root + "/usr/share/doc/vlmirror";
    const std::string readme = vltest::readFile(docs + "/README.md");
    ASSERT_FALSE(readme.empty());
    static const std::regex link("\\]\\(([^)#:]+)\\)");
    int links = 0;
    for (auto it = std::sregex_iterator(readme.begin(), readme.end(), link);
         it != std::sregex_iterator(); ++it) {
        const std::string target = (*it)[1].str();
        ++links;
        EXPECT_EQ(access((docs + "/" + target).c_str(), R_OK), 0)
            << target << " is linked from the installed README but not installed";
    }
    EXPECT_GE(links, 1);
    vltest::runToEnd({"rm", "-rf", root});
}

}  // namespace
