// The panel bound to the real network layer, VNC server and receiver
// requests, over a fake screen.  Runs in a network namespace of its own
// (vlm_add_private_network_tests), where the fixed ports 5901, 8082 and 8173
// are free; listeners on 8082 and 8173 play the receiver.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/capture_source.h"
#include "common/vl_log.h"
#include "net/vl_net.h"
#include "net/vl_web_port.h"
#include "tests/support/capture_fake.h"
#include "tests/support/loopback.h"
#include "ui/panel.h"
#include "ui/panel_live.h"

namespace {

// Connects to port 5901 from localAddress, runs the service loop a few
// times, and returns what the server sent first ("" when it closed at once).
std::string greetingFor(const char* localAddress)
{
    const int fd = vltest::connectFrom(localAddress, 5901);
    if (fd < 0)
        return "connect failed";
    std::string result = "nothing";
    for (int i = 0; i < 20; ++i) {
        capture_onTimer();
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10) == 1) {
            char buffer[32];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            result = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
            break;
        }
    }
    close(fd);
    return result;
}

class PanelLive : public testing::Test {
protected:
    void SetUp() override
    {
        fake.fill(1920, 1080, 1920 * 4 + 64);
        panel_bindLive(nullptr, capture_fakeSpec(&fake));  // the test runs the loop itself
        panel_setStatusSink(
            [](const char* text, void* self) {
                static_cast<PanelLive*>(self)->statuses.push_back(text);
            },
            this);
        panel_reset();
        setupListener = vltest::listenLoopback(8082);
        controlListener = vltest::listenLoopback(8173);
        ASSERT_GE(setupListener, 0);
        ASSERT_GE(controlListener, 0);
    }
    void TearDown() override
    {
        OnExit();
        panel_setStatusSink(nullptr, nullptr);
        close(setupListener);
        close(controlListener);
    }

    FakeScreen fake;
    std::vector<std::string> statuses;
    int setupListener = -1;
    int controlListener = -1;
};

TEST_F(PanelLive, StartServesTheReceiverAndStopSendsHome)
{
    VlLogCapture log;
    OnStart("127.0.0.1");
    ASSERT_EQ(panelState.serverStarted, 1) << log.text();
    EXPECT_STREQ(panelState.localAddress, "127.0.0.1");
    EXPECT_EQ(vltest::readRequest(setupListener),
              "GET /setup?fileurl=vnc://127.0.0.1:5901&filetype=VL_FT_VIDEO&filesize=0 HTTP/1.0\r\n"
              "Accept: */*\r\nConnection: close\r\n\r\n");
    EXPECT_NE(log.text().find("\tvirtual display size 400x600\n"), std::string::npos) << log.text();
    EXPECT_NE(
        log.text().find("Mirroring to receiver 127.0.0.1, serving 127.0.0.1:5901 at 600x400\n"),
        std::string::npos)
        << log.text();
    EXPECT_EQ(captureState.captureWidth, 600);
    EXPECT_EQ(captureState.captureHeight, 400);

    // Only the receiver's address may watch.
    EXPECT_EQ(greetingFor("127.0.0.2"), "");
    EXPECT_NE(log.text().find("reject client 127.0.0.2("), std::string::npos);
    EXPECT_EQ(greetingFor("127.0.0.1"), "RFB 003.008\n");

    OnStop();
    EXPECT_EQ(statuses.back(), "Server Stopped !!");
    EXPECT_EQ(vltest::readRequest(controlListener),
              "GET /vl_ctl?k=65360 HTTP/1.0\r\nAccept: */*\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(captureState.captureBuffer, nullptr);
    EXPECT_EQ(pVlServerCleint, nullptr);

    // The filter went with the run: with open access the next run lets any
    // address in.
    panelState.allowAnyViewer = 1;
    OnStart("127.0.0.1");
    vltest::readRequest(setupListener);
    EXPECT_EQ(greetingFor("127.0.0.2"), "RFB 003.008\n");
}

// "Let browsers watch" opens the web port for the run: the address names
// this host's address facing the receiver and the run's key, it comes on
// the line after the start line, and each run has a new key.  Port 5901
// keeps its receiver-only rule; without the box nothing listens on 5801.
TEST_F(PanelLive, LetBrowsersWatchOpensTheWebPortWithANewKeyPerRun)
{
    OnStart("127.0.0.1");
    ASSERT_EQ(panelState.serverStarted, 1);
    vltest::readRequest(setupListener);
    EXPECT_EQ(vltest::connectLoopback(5801), -1) << "5801 listens without the box";
    EXPECT_STREQ(panelState.webAddress, "");
    OnStop();
    vltest::readRequest(controlListener);

    OnLetBrowsersWatch(1);
    std::string firstKey;
    for (int run = 0; run < 2; ++run) {
        VlLogCapture log;
        OnStart("127.0.0.1");
        ASSERT_EQ(panelState.serverStarted, 1) << log.text();
        vltest::readRequest(setupListener);
        const std::string key = vl_webKey();
        ASSERT_EQ(key.size(), 32u);
        const std::string address = "http://127.0.0.1:5801/#k=" + key;
        EXPECT_EQ(panelState.webAddress, address);
        EXPECT_NE(log.text().find("at 600x400\nBrowsers watch at " + address + "\n"),
                  std::string::npos)
            << log.text();
        const int sock = vltest::connectLoopback(5801);
        EXPECT_GE(sock, 0);
        if (sock >= 0)
            close(sock);
        EXPECT_EQ(greetingFor("127.0.0.2"), "") << "the receiver-only rule of 5901 went";
        if (run == 0)
            firstKey = key;
        else
            EXPECT_NE(key, firstKey);
        OnStop();
        vltest::readRequest(controlListener);
        EXPECT_STREQ(panelState.webAddress, "");
        EXPECT_EQ(vltest::connectLoopback(5801), -1) << "5801 listens after Stop";
    }
}

// A receiver that does not take the set-up request: the run goes on with
// the usual status text, and the start line says what went wrong.
TEST_F(PanelLive, StartLineSaysWhenTheReceiverDidNotTakeTheRequest)
{
    close(setupListener);
    setupListener = -1;
    VlLogCapture log;
    OnStart("127.0.0.1");
    ASSERT_EQ(panelState.serverStarted, 1) << log.text();
    EXPECT_EQ(statuses.back(), "Communicating to server");
    const std::string startLine =
        "Mirroring to receiver 127.0.0.1, serving 127.0.0.1:5901 at 600x400; the receiver did "
        "not take the set-up request: refused on port 8082, nothing listens there: is the "
        "receiver's app running?\n";
    EXPECT_NE(log.text().find(startLine), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("receiver 127.0.0.1 did not take the set-up request: refused"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(greetingFor("127.0.0.1"), "RFB 003.008\n");
}

// The panel's window and the server's clamp together give the virtual
// display that the viewer sees.
TEST_F(PanelLive, VirtualDisplayFollowsResolutionFitAndScreen)
{
    struct Case {
        int32_t index;
        int32_t fit;
        int32_t screenWidth, screenHeight;
        const char* virtualLine;
        int32_t captureWidth, captureHeight;
        const char* startLineSize;  // the size the start line names: width x height
    };
    const Case cases[] = {
        {-1, 0, 1920, 1080, "\tvirtual display size 400x600\n", 600, 400, " at 600x400\n"},
        {0, 0, 1920, 1080, "\tvirtual display size 768x1023\n", 1023, 768, " at 1023x768\n"},
        {0, 1, 1920, 1080, "\tvirtual display size 768x1023\n", 1920, 1080, " at 1023x768\n"},
        {0, 0, 800, 600, "\tvirtual display size 600x800\n", 800, 600, " at 800x600\n"},
        {1, 0, 1920, 1080, "\tvirtual display size 600x1023\n", 1023, 600, " at 1023x600\n"},
        {2, 0, 1366, 768, "\tvirtual display size 768x1366\n", 1366, 768, " at 1366x768\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.virtualLine);
        panel_reset();
        fake.fill(c.screenWidth, c.screenHeight, c.screenWidth * 4);
        OnResolutionSelected(c.index);
        OnFitToScreen(c.fit);
        VlLogCapture log;
        OnStart("127.0.0.1");
        ASSERT_EQ(panelState.serverStarted, 1);
        vltest::readRequest(setupListener);
        EXPECT_NE(log.text().find(c.virtualLine), std::string::npos) << log.text();
        EXPECT_NE(
            log.text().find(std::string("Mirroring to receiver 127.0.0.1, serving 127.0.0.1:5901") +
                            c.startLineSize),
            std::string::npos)
            << log.text();
        EXPECT_EQ(captureState.captureWidth, c.captureWidth);
        EXPECT_EQ(captureState.captureHeight, c.captureHeight);
        OnStop();
        vltest::readRequest(controlListener);
    }
}

TEST_F(PanelLive, ExitSendsNothingToTheReceiver)
{
    OnStart("127.0.0.1");
    ASSERT_EQ(panelState.serverStarted, 1);
    vltest::readRequest(setupListener);
    OnExit();
    EXPECT_EQ(panelState.serverStarted, 0);
    usleep(100 * 1000);
    EXPECT_FALSE(vltest::waitReadable(controlListener, 0));
}

TEST_F(PanelLive, FailedCaptureStartsNoServer)
{
    fake.failAt = FAKE_FAIL_IMAGE;
    OnStart("127.0.0.1");
    EXPECT_EQ(panelState.serverStarted, 0);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), "Unable to Create Surface");
    EXPECT_EQ(pVlServerCleint, nullptr);
    EXPECT_FALSE(vltest::waitReadable(setupListener, 0));
    EXPECT_EQ(fake.isOpen + fake.hasReader + fake.hasImage, 0);  // all released

    fake.failAt = FAKE_FAIL_NONE;  // the user may retry
    OnStart("127.0.0.1");
    EXPECT_EQ(panelState.serverStarted, 1);
}

// The address field takes partial text ("127.0.0." matches a local address
// by its first three fields).  Such a text names no peer, so no viewer may
// watch, rather than every viewer.
TEST_F(PanelLive, ReceiverTextThatIsNoAddressAdmitsNoViewer)
{
    VlLogCapture log;
    OnStart("127.0.0.");
    ASSERT_EQ(panelState.serverStarted, 1) << log.text();
    EXPECT_EQ(greetingFor("127.0.0.1"), "");
    EXPECT_EQ(greetingFor("127.0.0.2"), "");
    EXPECT_NE(log.text().find("reject client 127.0.0.1("), std::string::npos) << log.text();

    // Stop lifts the filter with the run.
    OnStop();
    panelState.allowAnyViewer = 1;
    OnStart("127.0.0.1");
    vltest::readRequest(setupListener);
    EXPECT_EQ(greetingFor("127.0.0.2"), "RFB 003.008\n");
}

// Another program holds port 5901: the run is refused instead of telling the
// receiver to watch a server that is not there.
TEST_F(PanelLive, PortHeldByAnotherProgramEndsStart)
{
    const int holder = vltest::listenLoopback(5901);
    ASSERT_GE(holder, 0);
    VlLogCapture log;
    OnStart("127.0.0.1");
    EXPECT_EQ(panelState.serverStarted, 0);
    EXPECT_EQ(statuses.back(), "Unable to open port 5901");
    EXPECT_NE(log.text().find("bind() failed -1 98\n"), std::string::npos) << log.text();
    EXPECT_EQ(vltest::readRequest(setupListener), "no connection");
    EXPECT_EQ(captureState.captureBuffer, nullptr);
    EXPECT_EQ(pVlServerCleint, nullptr);

    close(holder);
    OnStart("127.0.0.1");
    EXPECT_EQ(panelState.serverStarted, 1) << log.text();
    EXPECT_NE(vltest::readRequest(setupListener).find("vnc://127.0.0.1:5901"), std::string::npos);
}

TEST_F(PanelLive, PcResolutionMeasuresTheScreenBeforeAnyStart)
{
    OnResolutionSelected(2);
    EXPECT_EQ(panelState.targetWidth, 1920);
    EXPECT_EQ(panelState.targetHeight, 1080);
    EXPECT_EQ(fake.isOpen, 0);
}

}  // namespace
