// vlmirror's command line: which runs it selects and what it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/vlmirror/options.h"
#include "capture/capture_source.h"
#include "vnc/vnc_encoding.h"
#include "vnc/vnc_lossy.h"

namespace {

// Parses vlmirror's command line of args (the program's name put before
// them).
int32_t parseArgs(const std::vector<const char*>& args, VlmirrorOptions* options,
                  std::string* error)
{
    std::vector<const char*> argv = {"vlmirror"};
    argv.insert(argv.end(), args.begin(), args.end());
    return vlmirror_parseOptions(static_cast<int>(argv.size()), argv.data(), options, error);
}

// One command line and the result expected from it. The fields from mode on are compared only when
// ok is 1; in a refused row they are fillers.
struct OptionCase {
    const char* name;
    // The arguments after the program name, which the test puts in front itself.
    std::vector<const char*> args;
    int32_t ok;
    VlmirrorMode mode;
    const char* receiver;
    // -1 when no resolution was named, 0 for 4:3, 1 for 16:9 and 2 for pc.
    int32_t resolutionIndex;
    int32_t fit;
    // Both are 0 without --synthetic. The parse has to be strict: signs, spaces, a zero side and
    // trailing text are refused. So is overflow: 99999999999 cut to 32 bits would be 1215752191,
    // which looks like a valid width.
    int32_t syntheticWidth, syntheticHeight;
    // Accepted with the dialog and with a run, but refused together with --screenshot.
    int32_t allowAnyViewer;
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

// clang-format off
const OptionCase optionCases[] = {
    {"NoArgumentsShowsTheDialog", {}, 1, VLMIRROR_DIALOG, "", -1, 0, 0, 0, 0},
    {"Help", {"--help"}, 1, VLMIRROR_HELP, "", -1, 0, 0, 0, 0},
    {"HelpWins", {"--receiver", "10.0.0.1", "--help"}, 1, VLMIRROR_HELP, "10.0.0.1", -1, 0, 0, 0, 0},
    {"Receiver", {"--receiver", "127.0.0.1"}, 1, VLMIRROR_HEADLESS, "127.0.0.1", -1, 0, 0, 0, 0},
    {"Everything",
     {"--receiver", "192.168.1.20", "--resolution", "16:9", "--fit", "--synthetic", "800x600",
      "--allow-any-viewer"},
     1, VLMIRROR_HEADLESS, "192.168.1.20", 1, 1, 800, 600, 1},
    {"FourThree", {"--resolution", "4:3", "--receiver", "10.0.0.1"}, 1, VLMIRROR_HEADLESS,
     "10.0.0.1", 0, 0, 0, 0, 0},
    {"Pc", {"--receiver", "10.0.0.1", "--resolution", "pc"}, 1, VLMIRROR_HEADLESS, "10.0.0.1", 2, 0,
     0, 0, 0},
    {"Screenshot", {"--screenshot", "/tmp/d.png"}, 1, VLMIRROR_SCREENSHOT, "", -1, 0, 0, 0, 0},
    {"HostNameIsNoAddress", {"--receiver", "tv.local"}, 0, VLMIRROR_DIALOG, "", -1, 0, 0, 0, 0},
    {"ShortAddress", {"--receiver", "10.0.1"}, 0, VLMIRROR_DIALOG, "", -1, 0, 0, 0, 0},
    {"MissingValue", {"--receiver"}, 0, VLMIRROR_DIALOG, "", -1, 0, 0, 0, 0},
    {"UnknownResolution", {"--receiver", "10.0.0.1", "--resolution", "21:9"}, 0, VLMIRROR_DIALOG,
     "", -1, 0, 0, 0, 0},
    {"ZeroSynthetic", {"--receiver", "10.0.0.1", "--synthetic", "0x600"}, 0, VLMIRROR_DIALOG, "",
     -1, 0, 0, 0, 0},
    {"SyntheticTrailing", {"--receiver", "10.0.0.1", "--synthetic", "80x60x"}, 0, VLMIRROR_DIALOG,
     "", -1, 0, 0, 0, 0},
    {"DisplayAndSynthetic",
     {"--receiver", "10.0.0.1", "--display", ":1", "--synthetic", "80x60"}, 0, VLMIRROR_DIALOG, "",
     -1, 0, 0, 0, 0},
    {"RunOptionWithoutReceiver", {"--fit"}, 0, VLMIRROR_DIALOG, "", -1, 0, 0, 0, 0},
    {"ScreenshotWithRun", {"--screenshot", "x.png", "--receiver", "10.0.0.1"}, 0, VLMIRROR_DIALOG,
     "", -1, 0, 0, 0, 0},
    {"Unknown", {"--loud"}, 0, VLMIRROR_DIALOG, "", -1, 0, 0, 0, 0},
    {"AllowAnyViewerInTheDialog", {"--allow-any-viewer"}, 1, VLMIRROR_DIALOG, "", -1, 0, 0, 0, 1},
    {"ScreenshotWithAllowAnyViewer", {"--screenshot", "x.png", "--allow-any-viewer"}, 0,
     VLMIRROR_DIALOG, "", -1, 0, 0, 0, 0},
    {"WrappingSynthetic", {"--receiver", "10.0.0.1", "--synthetic", "99999999999x2"}, 0,
     VLMIRROR_DIALOG, "", -1, 0, 0, 0, 0},
    {"NegativeSynthetic", {"--receiver", "10.0.0.1", "--synthetic", "-80x60"}, 0,
     VLMIRROR_DIALOG, "", -1, 0, 0, 0, 0},
    {"SyntheticWithSpaces", {"--receiver", "10.0.0.1", "--synthetic", " 80x 60"}, 0,
     VLMIRROR_DIALOG, "", -1, 0, 0, 0, 0},
};
// clang-format on

class OptionsTest : public testing::TestWithParam<OptionCase> {};

TEST_P(OptionsTest, Parse)
{
    const OptionCase& c = GetParam();
    VlmirrorOptions options;
    std::string error;
    const int32_t ok = parseArgs(c.args, &options, &error);
    ASSERT_EQ(ok, c.ok) << error;
    if (!ok) {
        EXPECT_FALSE(error.empty());
        return;
    }
    EXPECT_EQ(options.mode, c.mode);
    EXPECT_EQ(options.receiver, c.receiver);
    EXPECT_EQ(options.resolutionIndex, c.resolutionIndex);
    EXPECT_EQ(options.fit, c.fit);
    EXPECT_EQ(options.syntheticWidth, c.syntheticWidth);
    EXPECT_EQ(options.syntheticHeight, c.syntheticHeight);
    EXPECT_EQ(options.allowAnyViewer, c.allowAnyViewer);
}

// The row's name becomes the last part of the test's name, so a new row needs a unique one made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, OptionsTest, testing::ValuesIn(optionCases),
                         [](const testing::TestParamInfo<OptionCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

// --encodings restricts what viewers may get, in the dialog and in a run;
// raw stays allowed, and a name the server does not know is refused.
TEST(OptionsEncodings, RestrictWhatViewersMayGet)
{
    struct Case {
        std::vector<const char*> args;
        int32_t ok;
        bool tight, zlib;
    };
    const Case cases[] = {
        {{"--encodings", "zlib,raw"}, 1, false, true},
        {{"--receiver", "10.0.0.1", "--encodings", "tight"}, 1, true, false},
        {{"--encodings", "raw"}, 1, false, false},
        {{"--encodings", "tight zlib"}, 1, true, true},
        {{"--encodings", "hextile"}, 0, true, true},
        {{"--encodings"}, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        ASSERT_TRUE(vnc_setAllowedEncodings("tight,zlib,raw"));
        VlmirrorOptions options;
        std::string error;
        EXPECT_EQ(parseArgs(c.args, &options, &error), c.ok) << error;
        EXPECT_EQ(vnc_encodingAllowed(7), c.tight);
        EXPECT_EQ(vnc_encodingAllowed(6), c.zlib);
        EXPECT_TRUE(vnc_encodingAllowed(0));
    }
    vnc_setAllowedEncodings("tight,zlib,raw");
}

// --lossless keeps every update exact, in the dialog and in a run; without
// it areas in motion may go reduced; it takes no value.
TEST(OptionsLossless, KeepsEveryUpdateExact)
{
    struct Case {
        std::vector<const char*> args;
        int32_t ok;
        bool lossyAllowed;
    };
    const Case cases[] = {
        {{}, 1, true},
        {{"--lossless"}, 1, false},
        {{"--receiver", "10.0.0.1", "--lossless"}, 1, false},
        {{"--lossless", "--screenshot", "x.png"}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        vnc_setLossyAllowed(true);
        VlmirrorOptions options;
        std::string error;
        EXPECT_EQ(parseArgs(c.args, &options, &error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(vnc_lossyAllowed(), c.lossyAllowed);
        }
    }
    vnc_setLossyAllowed(true);
}

// --source names the screen source of a run; --synthetic implies it.
TEST(OptionsSource, NamesTheSourceOfARun)
{
    struct Case {
        std::vector<const char*> args;
        int32_t ok;
        int32_t source;
    };
    const Case cases[] = {
        {{"--receiver", "10.0.0.1"}, 1, CAPTURE_SOURCE_AUTO},
        {{"--receiver", "10.0.0.1", "--source", "portal"}, 1, CAPTURE_SOURCE_PORTAL},
        {{"--receiver", "10.0.0.1", "--source", "x11"}, 1, CAPTURE_SOURCE_X11},
        {{"--receiver", "10.0.0.1", "--source", "auto"}, 1, CAPTURE_SOURCE_AUTO},
        {{"--receiver", "10.0.0.1", "--synthetic", "80x60"}, 1, CAPTURE_SOURCE_SYNTHETIC},
        {{"--receiver", "10.0.0.1", "--source", "synthetic", "--synthetic", "80x60"},
         1,
         CAPTURE_SOURCE_SYNTHETIC},
        {{"--receiver", "10.0.0.1", "--source", "pipewire"}, 0, 0},
        {{"--receiver", "10.0.0.1", "--source"}, 0, 0},
        {{"--receiver", "10.0.0.1", "--source", "portal", "--synthetic", "80x60"}, 0, 0},
        {{"--source", "portal"}, 0, 0},  // a run option without a run
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const char* arg : c.args)
            joined += std::string(arg) + " ";
        SCOPED_TRACE(joined);
        VlmirrorOptions options;
        std::string error;
        ASSERT_EQ(parseArgs(c.args, &options, &error), c.ok) << error;
        if (c.ok)
            EXPECT_EQ(options.source, c.source);
        else
            EXPECT_FALSE(error.empty());
    }
}

// --verbose goes with the dialog and with a run; --version ends the parse.
TEST(OptionsVerbose, TakenByEveryModeAndSetOnlyWhenGiven)
{
    struct Case {
        std::vector<const char*> args;
        VlmirrorMode mode;
        int32_t verbose;
    };
    const Case cases[] = {
        {{}, VLMIRROR_DIALOG, 0},
        {{"--verbose"}, VLMIRROR_DIALOG, 1},
        {{"--receiver", "10.0.0.1"}, VLMIRROR_HEADLESS, 0},
        {{"--receiver", "10.0.0.1", "--verbose"}, VLMIRROR_HEADLESS, 1},
        {{"--verbose", "--synthetic", "80x60", "--receiver", "10.0.0.1"}, VLMIRROR_HEADLESS, 1},
        {{"--version"}, VLMIRROR_VERSION, 0},
        {{"--receiver", "10.0.0.1", "--version"}, VLMIRROR_VERSION, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
        VlmirrorOptions options;
        std::string error;
        ASSERT_EQ(parseArgs(c.args, &options, &error), 1) << error;
        EXPECT_EQ(options.mode, c.mode);
        EXPECT_EQ(options.verbose, c.verbose);
    }
}

// Searches the help text for each string as one unbroken piece, so "4:3|16:9|pc" must appear
// exactly in that form. The log's file name has to be mentioned too.
TEST(OptionsUsage, NamesEveryOption)
{
    const std::string usage = vlmirror_usage();
    // This list is kept by hand and is not derived from the parser, so a new option is checked
    // only once it is added here.
    for (const char* option : {"--receiver", "--resolution", "4:3|16:9|pc", "--fit", "--display",
                               "--synthetic", "--allow-any-viewer", "--screenshot", "--help",
                               "--version", "--verbose", "vlmirror.log", "--source"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
}

// A refused command line says why in one line and points at --help in
// another, rather than printing the whole usage.
TEST(OptionsUsage, ARefusedCommandLineGetsItsLineAndAPointerToHelp)
{
    VlmirrorOptions options;
    std::string error;
    ASSERT_EQ(parseArgs({"--receiver", "tv.local"}, &options, &error), 0);
    EXPECT_EQ(vlmirror_badOptionText(error), "vlmirror: --receiver: not an IPv4 address: tv.local\n"
                                             "Try 'vlmirror --help' for more information.\n");
}

// The dialog needs a display, or a Qt platform chosen for it.
TEST(OptionsDisplay, AWindowNeedsADisplayOrAChosenPlatform)
{
    // A null pointer stands for a variable that is not set.
    struct Case {
        const char* display;
        const char* waylandDisplay;
        const char* qtPlatform;
        int32_t have;
    };
    // One value that is not empty is enough, whichever of the three it is. Empty strings count the
    // same as unset ones.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, 0},     {"", "", "", 0},
        {":0", nullptr, nullptr, 1},        {nullptr, "wayland-0", nullptr, 1},
        {nullptr, nullptr, "offscreen", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.display ? c.display : "(unset)") + " " +
                     (c.waylandDisplay ? c.waylandDisplay : "(unset)") + " " +
                     (c.qtPlatform ? c.qtPlatform : "(unset)"));
        // The values are passed in rather than read from the environment, so the result does not
        // depend on the desktop the test runs on.
        EXPECT_EQ(vlmirror_haveDisplay(c.display, c.waylandDisplay, c.qtPlatform), c.have);
    }
    const std::string text = vlmirror_noDisplayText();
    // The first newline is also the last character: the text is one complete line. It must also
    // point to --receiver, the way to run without a window.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    EXPECT_NE(text.find("--receiver IP"), std::string::npos);
}

}  // namespace

// --monitor names the X11 monitor of a run, --no-pointer leaves the pointer
// out; both need a run.
TEST(OptionsMonitor, NameTheMonitorAndThePointerOfARun)
{
    struct Case {
        std::vector<const char*> args;
        int32_t ok;
        const char* monitor;
        int32_t noPointer;
    };
    const Case cases[] = {
        {{"--receiver", "10.0.0.1"}, 1, "", 0},
        {{"--receiver", "10.0.0.1", "--monitor", "HDMI-1"}, 1, "HDMI-1", 0},
        {{"--receiver", "10.0.0.1", "--no-pointer"}, 1, "", 1},
        {{"--receiver", "10.0.0.1", "--monitor"}, 0, "", 0},
        {{"--receiver", "10.0.0.1", "--monitor", ""}, 0, "", 0},
        {{"--monitor", "DP-2"}, 0, "", 0},
        {{"--no-pointer"}, 0, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size() > 2 ? c.args[2] : "-");
        VlmirrorOptions options;
        std::string error;
        ASSERT_EQ(parseArgs(c.args, &options, &error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(options.monitor, c.monitor);
            EXPECT_EQ(options.noPointer, c.noPointer);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}
