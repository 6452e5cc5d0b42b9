// The control dialog on a Wayland desktop: the screen source chosen by the
// session ("auto"), the portal's picker answered while the dialog keeps
// processing its events, sharing stopped on the desktop ending the run, and
// Stop while the picker is open.
// Qt runs offscreen; the desktop is a private session of the test's own.
// The fixed ports need a private network namespace (see CMakeLists.txt).
#include <signal.h>

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/capture_source.h"
#include "common/vl_log.h"
#include "tests/support/loopback.h"
#include "tests/wayland/wayland_session.h"
#include "ui/CvlmirrorDlg.h"
#include "ui/dialog_capture.h"
#include "ui/dialog_timer.h"
#include "ui/panel.h"
#include "ui/panel_live.h"

namespace {

TEST(WaylandDialog, PickerKeepsTheDialogAliveAndStoppedSharingEndsTheRun)
{
    vltest::WaylandSession session;
    ASSERT_TRUE(session.start()) << session.error();
    session.applyToThisProcess();
    session.setBackendMode("slow-picker");
    QTemporaryDir configHome;
    qputenv("XDG_CONFIG_HOME", configHome.path().toLocal8Bit());

    VlLogCapture log;
    panel_bindLive(&dialogCaptureTimer,
                   capture_specForKind(CAPTURE_SOURCE_AUTO, nullptr, CAPTURE_X_AUTO, 0, 0));
    EXPECT_EQ(log.text(), "capture: screen source portal (XDG_SESSION_TYPE is wayland)\n");
    panel_reset();
    dialog_bindCapture();
    const int setupListener = vltest::listenLoopback(8082);
    const int controlListener = vltest::listenLoopback(8173);
    ASSERT_GE(setupListener, 0);
    ASSERT_GE(controlListener, 0);

    CvlmirrorDlg dialog;
    dialog.show();
    auto* address = dialog.findChild<QLineEdit*>("1002");
    auto* status = dialog.findChild<QLineEdit*>("1003");
    QTest::keyClicks(address, "127.0.0.1");
    // Start returns while the user is in the picker; the dialog's own
    // event loop carries it on when the portal answers.
    QTest::keyClick(address, Qt::Key_Return);
    EXPECT_EQ(panelState.starting, 1);
    EXPECT_EQ(status->text(), QString("Communicating to server"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return panelState.serverStarted == 1; }, 20000))
        << status->text().toStdString() << log.text();
    EXPECT_EQ(panelState.starting, 0);
    EXPECT_EQ(session.backendLog().front(), "picker");
    EXPECT_NE(vltest::readRequest(setupListener).find("vnc://127.0.0.1:5901"), std::string::npos);

    ASSERT_EQ(kill(session.pidOf("portal-backend"), SIGUSR1), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return panelState.serverStarted == 0; }, 10000));
    EXPECT_EQ(status->text(), QString("Unable to Create Device"));
    EXPECT_EQ(vltest::readRequest(controlListener),
              "GET /vl_ctl?k=65360 HTTP/1.0\r\nAccept: */*\r\nConnection: close\r\n\r\n");
    EXPECT_NE(log.text().find("capture: ScreenCast portal: the desktop ended the stream"),
              std::string::npos);

    capture_setLostHandler(nullptr, nullptr);
    capture_setOpenedHandler(nullptr);
    close(setupListener);
    close(controlListener);
    session.stop();
}

// Stop while the desktop's picker is open ends the Start and takes the
// picker back; the next Start asks again.
TEST(WaylandDialog, StopWhileThePickerIsOpen)
{
    vltest::WaylandSession session;
    ASSERT_TRUE(session.start()) << session.error();
    session.applyToThisProcess();
    session.setBackendMode("hold-picker");
    QTemporaryDir configHome;
    qputenv("XDG_CONFIG_HOME", configHome.path().toLocal8Bit());
    panel_bindLive(&dialogCaptureTimer,
                   capture_specForKind(CAPTURE_SOURCE_AUTO, nullptr, CAPTURE_X_AUTO, 0, 0));
    panel_reset();
    dialog_bindCapture();

    CvlmirrorDlg dialog;
    dialog.show();
    auto* address = dialog.findChild<QLineEdit*>("1002");
    auto* status = dialog.findChild<QLineEdit*>("1003");
    QTest::keyClicks(address, "127.0.0.1");
    QTest::keyClick(address, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const std::vector<std::string> events = session.backendLog();
            return !events.empty() && events.front() == "picker";
        },
        20000));
    EXPECT_EQ(panelState.starting, 1);

    QTest::mouseClick(dialog.findChild<QPushButton*>("IDCANCEL"), Qt::LeftButton);
    EXPECT_EQ(panelState.starting, 0);
    EXPECT_EQ(panelState.serverStarted, 0);
    EXPECT_EQ(status->text(), QString("Server Stopped !!"));
    EXPECT_EQ(captureState.screen, nullptr);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const std::vector<std::string> events = session.backendLog();
            return std::find(events.begin(), events.end(), "picker closed") != events.end();
        },
        5000));

    capture_setLostHandler(nullptr, nullptr);
    capture_setOpenedHandler(nullptr);
    session.stop();
}

}  // namespace
