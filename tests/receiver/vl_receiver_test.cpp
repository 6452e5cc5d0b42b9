// The receiver control requests: their bytes, as formatted and as they
// arrive at a loopback listener, and a receiver that is not there.
#include "receiver/vl_receiver.h"

#include "common/vl_log.h"
#include "tests/receiver/receiver_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

namespace {

std::string formatSetup(const char* sender)
{
    char buffer[VL_RECEIVER_SETUP_BUFFER];
    int32_t length = vl_receiverFormatSetup(buffer, sizeof buffer, sender);
    return length < 0 ? std::string("<refused>") : std::string(buffer, static_cast<size_t>(length));
}

TEST(VlReceiverFormat, SetupRequestForSender192_168_1_5)
{
    std::string request = formatSetup("192.168.1.5");
    ASSERT_EQ(request.size(), 118u);
    EXPECT_EQ(request.substr(0, request.find("\r\n")),
              "GET /setup?fileurl=vnc://192.168.1.5:5901&filetype=VL_FT_VIDEO&filesize=0 HTTP/1.0");
    EXPECT_EQ(request.substr(request.find("\r\n")), "\r\nAccept: */*\r\nConnection: close\r\n\r\n");
}

// Every address length the sender can have, checked against the field
// offsets of the request.
TEST(VlReceiverFormat, FieldsSitAtTheirOffsetsForEveryAddressLength)
{
    const char* senders[] = {"1.2.3.4",       "10.2.3.4",       "10.20.3.4",
                             "10.20.30.4",    "10.20.30.40",    "100.20.30.40",
                             "100.200.30.40", "100.200.255.40", "255.255.255.255"};
    for (const char* sender : senders) {
        SCOPED_TRACE(sender);
        const size_t n = std::strlen(sender);
        std::string r = formatSetup(sender);
        ASSERT_EQ(r.size(), 107 + n);
        EXPECT_EQ(r.substr(0, 25), "GET /setup?fileurl=vnc://");
        EXPECT_EQ(r.substr(25, n), sender);
        EXPECT_EQ(r.substr(25 + n, 46), ":5901&filetype=VL_FT_VIDEO&filesize=0 HTTP/1.0");
        EXPECT_EQ(r.substr(71 + n, 2), "\r\n");
        EXPECT_EQ(r.substr(73 + n, 11), "Accept: */*");
        EXPECT_EQ(r.substr(84 + n, 2), "\r\n");
        EXPECT_EQ(r.substr(86 + n, 17), "Connection: close");
        EXPECT_EQ(r.substr(103 + n, 4), "\r\n\r\n");
    }
}

TEST(VlReceiverFormat, RefusesSenderTextsThatAreNotAddresses)
{
    const char* bad[] = {"",
                         "1.2.3",              // too short
                         "1234.5678.9012.34",  // too long
                         "1.2.3.4\r\nX: y",    // would add a header line
                         "1.2.3.4 HTTP",       // would break the request line
                         "a.b.c.d.e",
                         "1.2.3.4&x=y"};
    for (const char* sender : bad) {
        SCOPED_TRACE(sender);
        EXPECT_EQ(formatSetup(sender), "<refused>");
    }
    char buffer[VL_RECEIVER_SETUP_BUFFER];
    EXPECT_EQ(vl_receiverFormatSetup(buffer, sizeof buffer, nullptr), -1);
    // The request and its terminator must fit.
    EXPECT_EQ(vl_receiverFormatSetup(buffer, 118, "192.168.1.5"), -1);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(vl_receiverFormatSetup(buffer, 119, "192.168.1.5"), 118);
}

TEST(VlReceiverHomeRequest, IsTheFixed64Bytes)
{
    const std::string request(vl_receiverHomeRequest, VL_RECEIVER_HOME_LENGTH);
    EXPECT_EQ(std::strlen(vl_receiverHomeRequest), 64u);
    EXPECT_EQ(request.substr(0, 28), "GET /vl_ctl?k=65360 HTTP/1.0");
    EXPECT_EQ(request.substr(28, 2), "\r\n");
    EXPECT_EQ(request.substr(30, 11), "Accept: */*");
    EXPECT_EQ(request.substr(41, 2), "\r\n");
    EXPECT_EQ(request.substr(43, 17), "Connection: close");
    EXPECT_EQ(request.substr(60, 4), "\r\n\r\n");
}

// Both requests leave in one piece and the connection is closed after them:
// the listener sees exactly the bytes and then the end of the stream.
TEST(VlReceiverSend, RequestsArriveWholeAtALoopbackListener)
{
    LoopbackListener listener;
    ASSERT_TRUE(listener.start(0));
    std::string received;

    char setup[VL_RECEIVER_SETUP_BUFFER];
    int32_t length = vl_receiverFormatSetup(setup, sizeof setup, "192.168.1.5");
    EXPECT_EQ(vl_receiverSend("127.0.0.1", listener.port(), setup, length), 118);
    ASSERT_TRUE(listener.receive(&received, 3000));
    EXPECT_EQ(received, std::string(setup, 118));

    EXPECT_EQ(vl_receiverSend("127.0.0.1", listener.port(), vl_receiverHomeRequest,
                              VL_RECEIVER_HOME_LENGTH),
              64);
    ASSERT_TRUE(listener.receive(&received, 3000));
    EXPECT_EQ(received, std::string(vl_receiverHomeRequest, 64));
}

bool reportsNoReceiver(const std::string& log)
{
    return log.find("not ready in send socket ") != std::string::npos ||
           log.find("error in send socket ") != std::string::npos ||
           log.find(" connect error=") != std::string::npos;
}

TEST(VlReceiverSend, NothingListeningMeansNothingSentAndALine)
{
    uint16_t port = unusedPort();
    ASSERT_NE(port, 0);
    VlLogCapture log;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_LE(vl_receiverSend("127.0.0.1", port, vl_receiverHomeRequest, 64), 0);
    auto spent = std::chrono::steady_clock::now() - begin;
    EXPECT_TRUE(reportsNoReceiver(log.text())) << log.text();
    // Guards against a hang only: the writability wait is about 1 s.
    EXPECT_LT(spent, std::chrono::milliseconds(2500));
}

}  // namespace
