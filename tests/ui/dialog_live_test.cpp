// The Qt dialog over the real network layer, VNC server and receiver
// requests, with a fake screen: the dialog's QTimer drives the service loop.
// Runs in a private network namespace (the executable re-executes itself
// under unshare -n) so that 5901, 8082 and 8173 are free.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cstdlib>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/capture_source.h"
#include "common/vl_log.h"
#include "net/vl_net.h"
#include "ui/CvlmirrorDlg.h"
#include "ui/dialog_timer.h"
#include "ui/panel.h"
#include "ui/panel_live.h"
#include "tests/ui/receiver_listener.h"

namespace {

int connectFrom(const char* localAddress)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, localAddress, &local.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(5901);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server);
    return fd;
}

// Runs the dialog's event loop (and so its timer) until the server has
// answered on fd or closed it; returns the bytes, "" when closed.
std::string answerWithEventLoop(int fd)
{
    std::string result = "nothing";
    const bool answered = QTest::qWaitFor([&] {
        char buffer[32];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0)
            result.assign(buffer, static_cast<size_t>(n));
        else if (n == 0)
            result.clear();
        return n >= 0;
    }, 5000);
    close(fd);
    return answered ? result : "timeout";
}

TEST(DialogLive, TheDialogsTimerServesTheReceiver)
{
    FakeScreen fake;
    fake.fill(1280, 720, 1280 * 4);
    panel_bindLive(&dialogCaptureTimer, capture_fakeSpec(&fake));
    panel_reset();
    const int setupListener = listenOn(8082);
    const int controlListener = listenOn(8173);
    ASSERT_GE(setupListener, 0);
    ASSERT_GE(controlListener, 0);

    CvlmirrorDlg dialog;
    dialog.show();
    auto* address = dialog.findChild<QLineEdit*>("1002");
    auto* status = dialog.findChild<QLineEdit*>("1003");
    QTest::keyClicks(address, "127.0.0.1");
    QTest::keyClick(address, Qt::Key_Return);
    ASSERT_EQ(panelState.serverStarted, 1) << status->text().toStdString();
    EXPECT_EQ(status->text(), QString("Communicating to server"));
    EXPECT_NE(readRequest(setupListener).find("vnc://127.0.0.1:5901"), std::string::npos);

    VlLogCapture log;
    EXPECT_EQ(answerWithEventLoop(connectFrom("127.0.0.2")), "");
    EXPECT_EQ(answerWithEventLoop(connectFrom("127.0.0.1")), "RFB 003.008\n");
    EXPECT_NE(log.text().find("reject client 127.0.0.2("), std::string::npos);

    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_EQ(status->text(), QString("Server Stopped !!"));
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(readRequest(controlListener),
              "GET /vl_ctl?k=65360 HTTP/1.0\r\nAccept: */*\r\nConnection: close\r\n\r\n");

    // The timer stopped with the run: no more loop iterations.
    log.clear();
    QTest::qWait(400);
    EXPECT_EQ(log.text().find("Starting server:"), std::string::npos);

    close(setupListener);
    close(controlListener);
}

}  // namespace

int main(int argc, char** argv)
{
    if (getenv("VLM_TEST_IN_NETNS") == nullptr) {
        setenv("VLM_TEST_IN_NETNS", "1", 1);
        std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("-n"),
                                   const_cast<char*>("--")};
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("unshare", args.data());
        perror("unshare");
        return 1;
    }
    if (std::system("ip link set lo up") != 0)
        return 1;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
