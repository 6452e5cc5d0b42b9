// Start-up from the argument vector: the option cases as one table, the
// clamp, the usage text and the configuration lines, shutdown.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "common/vl_log.h"
#include "net/vl_net.h"
#include "tests/vnc/server/capture_without_reports.h"
#include "vnc/vnc_engine.h"
#include "vnc/vnc_server.h"

namespace {

// Size that capture_getSize reports. A test that depends on it sets both values before calling
// start; the fixture does not put them back afterwards, so the last values set stay in force.
int32_t captureWidth = 1920;
int32_t captureHeight = 1080;
// Tests compare the address of this buffer and not its content. Sixteen bytes do not cover the
// sizes reported above, so no pixels may be read through it.
std::vector<uint8_t> captureBuffer(16);

}  // namespace

// Stands outside the unnamed namespace to have external linkage, so the server code linked into
// the test takes its sizes from the two variables above.
void capture_getSize(int32_t* widthOut, int32_t* heightOut)
{
    *widthOut = captureWidth;
    *heightOut = captureHeight;
}

uint8_t* capture_grab() { return captureBuffer.data(); }

namespace {

// These buffers are globals that hold their text from one start to the next. Without this reset a
// path given in one case would still be there in the following one.
void restoreOptionBuffers()
{
    std::strcpy(fbDevice, "/dev/fb0");
    std::strcpy(keyboardDevice, "/dev/input/event0");
    std::strcpy(touchDevice, "/dev/input/event1");
    std::strcpy(resourceDir, "./resources");
}

// Fixture that runs the real start-up inside the test process. Each test begins with the default
// paths, and TearDown stops a server that the test left running.
class ServerStartTest : public testing::Test {
protected:
    void SetUp() override
    {
        restoreOptionBuffers();
        // Port 0 lets the kernel pick a free port, so a start cannot fail because a fixed port is
        // taken.
        vncServerPort = 0;
    }
    void TearDown() override
    {
        // The pointer is null after a refused start, after -h and after a shutdown in the test
        // body. It is still set when a test ends early, for example on a fatal assertion, and then
        // the server must be stopped here.
        if (pVncAppData != nullptr) {
            VlLogCapture quiet;
            vnc_serverShutdown();
        }
        restoreOptionBuffers();
    }

    // Runs vnc_serverMain with "vlserver" and the given options; returns
    // what it logged.
    std::string start(const std::vector<std::string>& options)
    {
        // Has to outlive the vnc_serverMain call, because argv points into the strings it owns.
        Command command(options);
        VlLogCapture log;
        // Must come before vnc_serverMain, since the start-up already grabs a first frame.
        vnc_setFrameSource(&testFrameSourceWithoutReports);
        vnc_serverMain(command.argc(), command.argv());
        return log.text();
    }

    // What vnc_checkOptions answers for "vlserver" and the options, and what
    // it logged.
    static VncOptionsResult check(const std::vector<std::string>& options, std::string* logged)
    {
        Command command(options);
        VlLogCapture log;
        const VncOptionsResult result = vnc_checkOptions(command.argc(), command.argv());
        *logged = log.text();
        // Unlike start, this leaves no server behind, so a caller has nothing to shut down.
        return result;
    }

    // An argument vector "vlserver" + options whose words stay alive with it.
    struct Command {
        // All words are in place before the first pointer is taken: a growing vector moves its
        // strings, and a short one such as "-p" can keep its characters inside the string object.
        // For the same reason words must not change later, and a copy of a Command would point
        // into the original.
        explicit Command(const std::vector<std::string>& options) : words{"vlserver"}
        {
            words.insert(words.end(), options.begin(), options.end());
            for (std::string& word : words) {
                pointers.push_back(word.data());
            }
        }
        int argc() const { return static_cast<int>(pointers.size()); }
        // The array holds argc entries with no null pointer after the last one, so a reader has to
        // stop at argc.
        char** argv() { return pointers.data(); }
        std::vector<std::string> words;
        std::vector<char*> pointers;
    };
};

struct OptionCase {
    const char* name;
    std::vector<std::string> options;
    int32_t captureWidth;
    int32_t captureHeight;
    int32_t virtualHeight;
    int32_t virtualWidth;
    int32_t mouseMode;
    int32_t pollTicks;  // the poll interval in ticks of VNC_TICK_MS
    // Idle minutes times 1200, so -w 5 gives 6000; 0 means no limit.
    int32_t idleLimit;
    // 1 when touch and keyboard both name /dev/uinput, 2 when touch alone does, otherwise 0. A
    // path such as /dev/input/uinput is expected to give 0.
    int32_t uinput;
    std::string line;  // a line the configuration or a diagnostic must hold
};

TEST_F(ServerStartTest, OptionTable)
{
    const std::string noLine;
    // clang-format off
    const OptionCase cases[] = {
        {"panel vector", {"-m", "0", "-s", "400x600"}, 600, 400, 400, 600, 0, 1, 0, 0,
         "\tvirtual display size 400x600\n"},
        {"smaller than capture", {"-m", "0", "-s", "768x1023"}, 1920, 1080, 768, 1023, 0, 1, 0, 0,
         noLine},
        {"height too large replaces both", {"-m", "0", "-s", "768x1023"}, 800, 600, 600, 800, 0,
         1, 0, 0, "\tvirtual display size 600x800\n"},
        {"width too large replaces both", {"-m", "0", "-s", "500x2000"}, 1920, 1080, 1080, 1920,
         0, 1, 0, 0, noLine},
        {"-s before -m 0 is ignored", {"-s", "300x400", "-m", "0"}, 1920, 1080, 600, 800, 0, 1, 0,
         0, noLine},
        {"-m 7", {"-m", "7"}, 1920, 1080, 600, 800, 0, 1, 0, 0, "\tenable mouse 0 \n"},
        {"-m x", {"-m", "x"}, 1920, 1080, 600, 800, 0, 1, 0, 0, noLine},
        {"-m 1 then -s ignored", {"-m", "1", "-s", "300x400"}, 1920, 1080, 600, 800, 1, 1, 0, 0,
         "\tenable mouse 1 420x640\n"},
        {"default mode 2", {}, 1920, 1080, 600, 800, 2, 1, 0, 0, "\tenable mouse 2 420x640\n"},
        {"-p 20", {"-p", "20"}, 1920, 1080, 600, 800, 2, 1, 0, 0,
         "\tpoll time for display 20\n"},
        {"-p 120", {"-p", "120"}, 1920, 1080, 600, 800, 2, 2, 0, 0, noLine},
        {"-p 0", {"-p", "0"}, 1920, 1080, 600, 800, 2, 1, 0, 0, "\tpoll time for display 0\n"},
        {"-p at its limit", {"-p", "60000"}, 1920, 1080, 600, 800, 2, 1200, 0, 0, noLine},
        {"-s at its limit", {"-m", "0", "-s", "16384x16384"}, 20000, 20000, 16384, 16384, 0, 1,
         0, 0, noLine},
        {"-w 5", {"-w", "5"}, 1920, 1080, 600, 800, 2, 1, 6000, 0,
         "\tvnc idle connection time 5 (min)\n"},
        {"-z takes no argument", {"-z", "-p", "120"}, 1920, 1080, 600, 800, 2, 2, 0, 0, noLine},
        {"-e takes no argument", {"-e", "-w", "5"}, 1920, 1080, 600, 800, 2, 1, 6000, 0, noLine},
        {"-n consumes its argument", {"-n", "-p", "120"}, 1920, 1080, 600, 800, 2, 1, 0, 0,
         noLine},
        {"-n x", {"-n", "x", "-p", "120"}, 1920, 1080, 600, 800, 2, 2, 0, 0, noLine},
        {"non-option words are skipped", {"word", "-p", "120"}, 1920, 1080, 600, 800, 2, 2, 0, 0,
         noLine},
        {"uinput both", {"-t", "/dev/uinput", "-k", "/dev/uinput"}, 1920, 1080, 600, 800, 2, 1,
         0, 1, "pVncAppData->uinput 1\n"},
        {"uinput touch only", {"-t", "/dev/uinput"}, 1920, 1080, 600, 800, 2, 1, 0, 2,
         "\ttouch device /dev/uinput\n"},
        {"first u not uinput", {"-t", "/dev/input/uinput"}, 1920, 1080, 600, 800, 2, 1, 0, 0,
         noLine},
        {"-r 1", {"-r", "1"}, 1920, 1080, 600, 800, 2, 1, 0, 0, "\tResolution high(1) (min)\n"},
        {"trailing -s ignored", {"-m", "0", "-s"}, 1920, 1080, 600, 800, 0, 1, 0, 0, noLine},
        {"trailing -p ignored", {"-p"}, 1920, 1080, 600, 800, 2, 1, 0, 0,
         "\tpoll time for display 50\n"},
        {"-f too long", {"-f", std::string(128, 'f')}, 1920, 1080, 600, 800, 2, 1, 0, 0,
         "Option -f ignored: argument longer than 127 characters\n"},
        {"-f at the limit", {"-f", std::string(127, 'f')}, 1920, 1080, 600, 800, 2, 1, 0, 0,
         "\tframbuffer " + std::string(127, 'f') + "\n"},
        {"-d too long", {"-d", std::string(2048, 'd')}, 1920, 1080, 600, 800, 2, 1, 0, 0,
         "Option -d ignored: argument longer than 2047 characters\n"},
    };
    // clang-format on
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        restoreOptionBuffers();
        captureWidth = c.captureWidth;
        captureHeight = c.captureHeight;
        std::string log = start(c.options);
        ASSERT_NE(pVncAppData, nullptr);
        EXPECT_EQ(pVncAppData->width, c.captureWidth);
        EXPECT_EQ(pVncAppData->height, c.captureHeight);
        EXPECT_EQ(pVncAppData->virtualHeight, c.virtualHeight);
        EXPECT_EQ(pVncAppData->virtualWidth, c.virtualWidth);
        EXPECT_EQ(pVncAppData->mouseMode, c.mouseMode);
        EXPECT_EQ(pVncAppData->uinput, c.uinput);
        // What reached the engine.
        EXPECT_EQ(vncEngine.screen.srcWidth, c.captureWidth);
        EXPECT_EQ(vncEngine.screen.srcHeight, c.captureHeight);
        EXPECT_EQ(vncEngine.screen.vHeight, c.virtualHeight);
        EXPECT_EQ(vncEngine.screen.vWidth, c.virtualWidth);
        EXPECT_EQ(vncEngine.pollMs, c.pollTicks * VNC_TICK_MS);
        EXPECT_EQ(vncEngine.idleLimit, c.idleLimit);
        EXPECT_EQ(vncEngine.screen.srcFrame, captureBuffer.data());
        if (!c.line.empty()) {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
        VlLogCapture quiet;
        vnc_serverShutdown();
    }
}

// Values that are not whole numbers in their range: one line naming the
// option and its range, and nothing is opened or configured.
struct RefusedCase {
    const char* name;
    std::vector<std::string> options;
    // The complete log of the refused start, not a part of it as in OptionCase. An overlong value
    // is cut: of the 107 characters in "size too long", the message repeats 99, which are 300x400
    // and 92 blanks.
    std::string line;
};

// clang-format off
const RefusedCase refusedCases[] = {
    {"poll past 32 bits", {"-p", "99999999999"},
     "Option -p refused: 99999999999 is not a whole number from 0 to 60000\n"},
    {"negative poll", {"-p", "-1000"},
     "Option -p refused: -1000 is not a whole number from 0 to 60000\n"},
    {"poll with a unit", {"-p", "50ms"},
     "Option -p refused: 50ms is not a whole number from 0 to 60000\n"},
    {"poll is the next option", {"-p", "-h"},
     "Option -p refused: -h is not a whole number from 0 to 60000\n"},
    {"negative idle limit", {"-w", "-1"},
     "Option -w refused: -1 is not a whole number from 0 to 10080\n"},
    {"idle limit past its range", {"-w", "10081"},
     "Option -w refused: 10081 is not a whole number from 0 to 10080\n"},
    {"size without x", {"-m", "0", "-s", "400"},
     "Option -s refused: 400 is not a size from 1x1 to 16384x16384 (heightxwidth)\n"},
    {"zero size", {"-m", "0", "-s", "0x300"},
     "Option -s refused: 0x300 is not a size from 1x1 to 16384x16384 (heightxwidth)\n"},
    {"negative size", {"-m", "0", "-s", "500x-3"},
     "Option -s refused: 500x-3 is not a size from 1x1 to 16384x16384 (heightxwidth)\n"},
    {"wrapping size", {"-m", "0", "-s", "99999999999x2"},
     "Option -s refused: 99999999999x2 is not a size from 1x1 to 16384x16384 (heightxwidth)\n"},
    {"size checked where ignored", {"-s", "-5x10"},
     "Option -s refused: -5x10 is not a size from 1x1 to 16384x16384 (heightxwidth)\n"},
    {"size too long", {"-m", "0", "-s", "300x400" + std::string(100, ' ')},
     "Option -s refused: 300x400" + std::string(92, ' ') +
         " is not a size from 1x1 to 16384x16384 (heightxwidth)\n"},
};
// clang-format on

TEST_F(ServerStartTest, RefusedValuesOpenNothing)
{
    for (const RefusedCase& c : refusedCases) {
        SCOPED_TRACE(c.name);
        // An exact match shows that start-up stops at the refused value, before its first
        // configuration line. This holds for -5x10 too, although without -m 0 the size would not
        // be used.
        EXPECT_EQ(start(c.options), c.line);
        EXPECT_EQ(pVncAppData, nullptr);
        EXPECT_EQ(pVlServerCleint, nullptr) << "nothing is opened";

        std::string logged;
        // The same vector goes through the check alone, which has to refuse it with the same text
        // as the start-up.
        EXPECT_EQ(check(c.options, &logged), VNC_OPTIONS_BAD);
        EXPECT_EQ(logged, c.line);
    }
}

// vnc_checkOptions reads the vector as the start-up does, keeps nothing and
// prints nothing for a vector it accepts.
TEST_F(ServerStartTest, CheckFollowsTheParseRules)
{
    // An -h counts as a request for help only where an option is expected; after -d or -n it is
    // their argument. Reading stops at -h, so the -1 in "-h -p -1" is never judged and the answer
    // is help.
    const struct {
        const char* name;
        std::vector<std::string> options;
        VncOptionsResult result;
    } cases[] = {
        {"nothing", {}, VNC_OPTIONS_RUN},
        {"help", {"-h"}, VNC_OPTIONS_HELP},
        {"help after values", {"-m", "0", "-s", "400x600", "-h"}, VNC_OPTIONS_HELP},
        {"-h as the argument of -d", {"-d", "-h"}, VNC_OPTIONS_RUN},
        {"-h as the argument of -n", {"-n", "-h"}, VNC_OPTIONS_RUN},
        {"help before a refused value", {"-h", "-p", "-1"}, VNC_OPTIONS_HELP},
        {"capture options", {"--synthetic=64x48", "--display", ":5"}, VNC_OPTIONS_RUN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string logged;
        EXPECT_EQ(check(c.options, &logged), c.result);
        EXPECT_EQ(logged, "");
        // The row "-d -h" would leave "-h" in this buffer if the check stored what it reads.
        EXPECT_STREQ(resourceDir, "./resources");
    }
}

TEST_F(ServerStartTest, ConfigurationLinesAndPortOpening)
{
    captureWidth = 600;
    captureHeight = 400;
    std::string log = start({"-m", "0", "-s", "400x600"});
    const std::string configuration = "Initializing server...\n"
                                      "pVncAppData->uinput 0\n"
                                      "Initializing Vorlane VNC:\n"
                                      "\twidth:  600\n"
                                      "\theight: 400\n"
                                      "\tbpp:    32\n"
                                      "\tframbuffer /dev/fb0\n"
                                      "\tkeyboard device /dev/input/event0\n"
                                      "\ttouch device /dev/input/event1\n"
                                      "\tpoll time for display 50\n"
                                      "\tvirtual display size 400x600\n"
                                      "\tenable mouse 0 \n"
                                      "\tresource directory ./resources\n"
                                      "\tvnc idle connection time 0 (min)\n"
                                      "\tResolution low(0) (min)\n";
    EXPECT_EQ(log.substr(0, configuration.size()), configuration);
    ASSERT_NE(pVlServerCleint, nullptr);
    EXPECT_NE(pVlServerCleint->srvSock[0], -1);
    EXPECT_EQ(pVlServerCleint->isTcp[0], 1);
    EXPECT_EQ(pVlServerCleint->handler[0], &vnc_portHandler);
    EXPECT_EQ(pVncAppData->bpp, 32);
    EXPECT_EQ(pVncAppData->reserved0, 0);
    EXPECT_EQ(pVncAppData->mouseAreaHeight, 420);
    EXPECT_EQ(pVncAppData->mouseAreaWidth, 640);
    EXPECT_EQ(vncEngine.screen.srcFormat, &format32);

    VlLogCapture shutdownLog;
    vnc_serverShutdown();
    EXPECT_EQ(shutdownLog.text().substr(0, 29), "DeInitializing vnc server...\n");
    EXPECT_EQ(pVncAppData, nullptr);
    EXPECT_EQ(pVlServerCleint, nullptr);
}

TEST_F(ServerStartTest, OptionBuffersKeepTheirValuesAcrossStarts)
{
    // Neither the shutdown nor the second start, which has no options, puts the default paths
    // back.
    start({"-f", "/dev/fb1", "-d", "/opt/res"});
    {
        // The inner block ends this capture before the next start opens its own.
        VlLogCapture quiet;
        vnc_serverShutdown();
    }
    std::string log = start({});
    EXPECT_NE(log.find("\tframbuffer /dev/fb1\n"), std::string::npos);
    EXPECT_NE(log.find("\tresource directory /opt/res\n"), std::string::npos);
}

TEST_F(ServerStartTest, ArgumentTooLongKeepsThePreviousValue)
{
    // Paths that differ from the defaults, so the test can tell a kept value from one that was
    // reset. A cut-off argument would show up as well.
    start({"-f", "/dev/fbA", "-k", "/dev/kbdA"});
    {
        VlLogCapture quiet;
        vnc_serverShutdown();
    }
    std::string log = start({"-f", std::string(200, 'f'), "-k", std::string(128, 'k')});
    EXPECT_NE(log.find("\tframbuffer /dev/fbA\n"), std::string::npos);
    EXPECT_NE(log.find("\tkeyboard device /dev/kbdA\n"), std::string::npos);
    EXPECT_NE(log.find("Option -k ignored: argument longer than 127 characters\n"),
              std::string::npos);
}

TEST_F(ServerStartTest, UsageTextShowsTheCurrentValues)
{
    const std::string usageDefault =
        "options \n"
        "-f device: framebuffer, default is /dev/fb0\n"
        "-k device: keyboard device node, default is /dev/input/event0\n"
        "-t device: touch device node, default is /dev/input/event1\n"
        "-p time to check display, in ms default is 50\n"
        "-s resolution of virtual displaye heightxwidth default is 800x600\n"
        "-m enable mouse disable touch default is 2\n"
        "-d resource dir default is ./resources\n"
        "-w idle time for vnc connection default is 0 min \n"
        "\t(0 means no timeout, will kick out connection by next connection\n"
        "-r resolution, default is 0,i.e low resolution\n";
    // The usage text is all that is logged, so -h ends the start-up before any configuration line.
    EXPECT_EQ(start({"-h"}), usageDefault);
    EXPECT_EQ(pVncAppData, nullptr);
    EXPECT_EQ(pVlServerCleint, nullptr) << "nothing is opened";

    // Values set before -h show; options after it are not parsed.
    std::string usage = start({"-m", "1", "-f", "/dev/fb9", "-h", "-k", "/dev/kbd"});
    EXPECT_NE(usage.find("-f device: framebuffer, default is /dev/fb9\n"), std::string::npos);
    EXPECT_NE(usage.find("-m enable mouse disable touch default is 1\n"), std::string::npos);
    // The -k after -h was not read, so the keyboard path is still the default.
    EXPECT_NE(usage.find("keyboard device node, default is /dev/input/event0\n"),
              std::string::npos);
    EXPECT_EQ(pVncAppData, nullptr);
}

}  // namespace
