// The Qt dialog over the real network layer, VNC server and receiver
// requests, with a fake screen: the dialog's QTimer drives the service loop.
// Runs in a private network namespace (vlm_add_private_network_tests) so
// that 5901, 8082 and 8173 are free.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/capture_source.h"
#include "common/vl_log.h"
#include "net/vl_net.h"
#include "tests/support/capture_fake.h"
#include "tests/support/loopback.h"
#include "ui/CvlmirrorDlg.h"
#include "ui/dialog_capture.h"
#include "ui/dialog_loop.h"
#include "ui/dialog_settings.h"
#include "ui/dialog_timer.h"
#include "ui/panel.h"
#include "ui/panel_live.h"

namespace {

// The dialog keeps the address of a successful Start in the configuration
// folder: each test gives it a folder of its own, never the user's.
struct PrivateConfigHome {
    QTemporaryDir dir;
    PrivateConfigHome() { qputenv("XDG_CONFIG_HOME", dir.path().toLocal8Bit()); }
};

// Runs the dialog's event loop (and so its timer) until the server has
// answered on fd or closed it; returns the bytes, "" when closed.
std::string answerWithEventLoop(int fd)
{
    std::string result = "nothing";
    const bool answered = QTest::qWaitFor(
        [&] {
            char buffer[32];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n > 0)
                result.assign(buffer, static_cast<size_t>(n));
            else if (n == 0)
                result.clear();
            return n >= 0;
        },
        5000);
    close(fd);
    return answered ? result : "timeout";
}

TEST(DialogLive, TheDialogsTimerServesTheReceiver)
{
    FakeScreen fake;
    fake.fill(1280, 720, 1280 * 4);
    panel_bindLive(&dialogCaptureTimer, capture_fakeSpec(&fake));
    panel_reset();
    const int setupListener = vltest::listenLoopback(8082);
    const int controlListener = vltest::listenLoopback(8173);
    ASSERT_GE(setupListener, 0);
    ASSERT_GE(controlListener, 0);

    const PrivateConfigHome configHome;
    CvlmirrorDlg dialog;
    dialog.show();
    auto* address = dialog.findChild<QLineEdit*>("1002");
    auto* status = dialog.findChild<QLineEdit*>("1003");
    QTest::keyClicks(address, "127.0.0.1");
    QTest::keyClick(address, Qt::Key_Return);
    ASSERT_EQ(panelState.serverStarted, 1) << status->text().toStdString();
    EXPECT_EQ(status->text(), QString("Communicating to server"));
    EXPECT_EQ(dialog_rememberedAddress(), QString("127.0.0.1"));
    EXPECT_NE(vltest::readRequest(setupListener).find("vnc://127.0.0.1:5901"), std::string::npos);

    VlLogCapture log;
    EXPECT_EQ(answerWithEventLoop(vltest::connectFrom("127.0.0.2", 5901, SOCK_NONBLOCK)), "");
    EXPECT_EQ(answerWithEventLoop(vltest::connectFrom("127.0.0.1", 5901, SOCK_NONBLOCK)),
              "RFB 003.008\n");
    EXPECT_NE(log.text().find("reject client 127.0.0.2("), std::string::npos);

    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_EQ(status->text(), QString("Server Stopped !!"));
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(vltest::readRequest(controlListener),
              "GET /vl_ctl?k=65360 HTTP/1.0\r\nAccept: */*\r\nConnection: close\r\n\r\n");

    // The timer stopped with the run: no more loop iterations.
    log.clear();
    QTest::qWait(400);
    EXPECT_EQ(log.text().find("Starting server:"), std::string::npos);

    close(setupListener);
    close(controlListener);
}

// Runs the dialog's event loop until `count` bytes have come from fd, or
// the time is up; returns what came.
std::string receiveWithEventLoop(int fd, size_t count)
{
    std::string bytes;
    (void)QTest::qWaitFor(
        [&] {
            char buffer[4096];
            const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
            if (n > 0)
                bytes.append(buffer, static_cast<size_t>(n));
            return bytes.size() >= count || n == 0;
        },
        5000);
    return bytes;
}

// With the capture timer held, the dialog still serves a whole handshake and
// sends the first update and a reported change: it watches the loop's
// descriptors itself, so a viewer's message or a screen change is handled
// when it arrives, not at the next timer firing.
TEST(DialogLive, ViewerAndScreenAreServedBetweenTimerFirings)
{
    FakeScreen fake;
    fake.fill(64, 40, 64 * 4);
    fake.reportsChanges = 1;
    panel_bindLive(&dialogCaptureTimer, capture_fakeSpec(&fake));
    panel_reset();
    const int setupListener = vltest::listenLoopback(8082);
    const int controlListener = vltest::listenLoopback(8173);
    ASSERT_GE(setupListener, 0);

    const PrivateConfigHome configHome;
    CvlmirrorDlg dialog;
    dialog.show();
    auto* address = dialog.findChild<QLineEdit*>("1002");
    QTest::keyClicks(address, "127.0.0.1");
    QTest::keyClick(address, Qt::Key_Return);
    ASSERT_EQ(panelState.serverStarted, 1);
    vltest::readRequest(setupListener);

    // Hold the capture timer: from here on only the descriptors wake the
    // loop.
    QTimer* captureTimer = nullptr;
    for (QTimer* timer : dialog.findChildren<QTimer*>())
        if (timer->isActive() && timer->interval() == CAPTURE_TIMER_PERIOD_MS)
            captureTimer = timer;
    ASSERT_NE(captureTimer, nullptr);
    captureTimer->stop();
    VlLogCapture log;

    const int viewer = vltest::connectFrom("127.0.0.1", 5901, SOCK_NONBLOCK);
    ASSERT_GE(viewer, 0);
    EXPECT_EQ(receiveWithEventLoop(viewer, 12), "RFB 003.008\n");
    ASSERT_EQ(send(viewer, "RFB 003.008\n", 12, 0), 12);
    EXPECT_EQ(receiveWithEventLoop(viewer, 2), std::string("\x01\x01", 2));
    const char none = 1;
    ASSERT_EQ(send(viewer, &none, 1, 0), 1);
    EXPECT_EQ(receiveWithEventLoop(viewer, 4), std::string(4, '\0'));
    const char shared = 1;
    ASSERT_EQ(send(viewer, &shared, 1, 0), 1);
    const std::string serverInit = receiveWithEventLoop(viewer, 37);
    ASSERT_EQ(serverInit.size(), 37u);
    EXPECT_EQ(serverInit.substr(0, 4), std::string("\x00\x40\x00\x28", 4));  // 64 x 40

    // A request: the first update, all of the screen, raw (no encodings set).
    const char request[10] = {3, 0, 0, 0, 0, 0, 0, 64, 0, 40};
    ASSERT_EQ(send(viewer, request, sizeof request, 0), 10);
    const size_t wholeUpdate = 4 + 12 + 64 * 40 * 4;
    const std::string first = receiveWithEventLoop(viewer, wholeUpdate);
    EXPECT_EQ(first.size(), wholeUpdate);

    // A change on the screen, reported: it arrives with the next
    // (incremental) request.
    fake.pixels[(10 * 64 + 20) * 4] ^= 0xFF;
    fake.report({20, 10, 21, 11});
    const char incremental[10] = {3, 1, 0, 0, 0, 0, 0, 64, 0, 40};
    ASSERT_EQ(send(viewer, incremental, sizeof incremental, 0), 10);
    const std::string change = receiveWithEventLoop(viewer, 4 + 12 + 16 * 4);
    ASSERT_EQ(change.size(), 4u + 12 + 16 * 4);
    // One rectangle: columns 16..31 of row 10.
    EXPECT_EQ(change.substr(4, 8), std::string("\x00\x10\x00\x0a\x00\x10\x00\x01", 8));
    // Column 20 is the fifth pixel; the announced format has blue third.
    EXPECT_EQ(static_cast<uint8_t>(change[16 + 4 * 4 + 2]), fake.pixels[(10 * 64 + 20) * 4]);

    // Not one timer firing served any of it.
    EXPECT_EQ(log.text().find("Starting server:"), std::string::npos);
    EXPECT_GT(dialog.loopWatch()->served(), 0);

    close(viewer);
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_EQ(panelState.serverStarted, 0);
    close(setupListener);
    close(controlListener);
}

// A screen lost while the dialog serves it (sharing stopped on the
// desktop): its report wakes the dialog's watch, and the run ends from the
// event loop like Stop, with the capture's status text last.
TEST(DialogLive, LostScreenEndsTheRunWithItsStatus)
{
    FakeScreen fake;
    fake.fill(64, 40, 64 * 4);
    fake.reportsChanges = 1;
    panel_bindLive(&dialogCaptureTimer, capture_fakeSpec(&fake));
    panel_reset();
    dialog_bindCapture();
    const int setupListener = vltest::listenLoopback(8082);
    const int controlListener = vltest::listenLoopback(8173);
    ASSERT_GE(setupListener, 0);
    ASSERT_GE(controlListener, 0);

    const PrivateConfigHome configHome;
    CvlmirrorDlg dialog;
    dialog.show();
    auto* address = dialog.findChild<QLineEdit*>("1002");
    auto* status = dialog.findChild<QLineEdit*>("1003");
    QTest::keyClicks(address, "127.0.0.1");
    QTest::keyClick(address, Qt::Key_Return);
    ASSERT_EQ(panelState.serverStarted, 1);
    vltest::readRequest(setupListener);

    VlLogCapture log;
    fake.lostStatus = "Unable to Create Device";
    fake.lostCause = "the desktop ended the stream";
    fake.report({0, 0, 1, 1});
    EXPECT_TRUE(QTest::qWaitFor([&] { return panelState.serverStarted == 0; }, 5000));
    EXPECT_EQ(status->text(), QString("Unable to Create Device"));
    EXPECT_EQ(vltest::readRequest(controlListener),
              "GET /vl_ctl?k=65360 HTTP/1.0\r\nAccept: */*\r\nConnection: close\r\n\r\n");
    EXPECT_NE(log.text().find("capture: the desktop ended the stream\n"), std::string::npos);

    // The next Start works.
    fake.lostStatus = nullptr;
    QTest::keyClick(address, Qt::Key_Return);
    EXPECT_EQ(panelState.serverStarted, 1);
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_EQ(panelState.serverStarted, 0);
    capture_setLostHandler(nullptr, nullptr);
    close(setupListener);
    close(controlListener);
}

}  // namespace
