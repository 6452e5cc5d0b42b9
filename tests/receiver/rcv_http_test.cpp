// The emulator's request rules, from tables: which URLs open a viewer, what
// each request is answered, and how an external viewer's arguments are built.
#include "tools/receiver/rcv_http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A null host marks a URL that must be refused, and port is then not compared. Otherwise both
// fields must match exactly.
struct UrlCase {
    const char* url;
    const char* host;  // null: refused
    int port;
};

// The limits are tried from both sides: ports 1 and 65535 pass while 0 and 65536 fail, and octets
// 0 and 255 pass while 256 fails. Rows with shell characters stand beside plain typing errors
// because the rule is the same for both: a host is four decimal numbers or it is refused, with no
// attempt to quote or repair it.
const UrlCase urlCases[] = {
    {"vnc://192.168.1.5:5901", "192.168.1.5", 5901},
    {"vnc://0.0.0.0:1", "0.0.0.0", 1},
    {"vnc://255.255.255.255:65535", "255.255.255.255", 65535},
    {"vnc://127.0.0.1:5901", "127.0.0.1", 5901},
    // no or wrong scheme
    {"192.168.1.5:5901", nullptr, 0},
    {"http://192.168.1.5:5901", nullptr, 0},
    {"VNC://192.168.1.5:5901", nullptr, 0},
    {" vnc://192.168.1.5:5901", nullptr, 0},
    {"", nullptr, 0},
    // hosts that are not dotted IPv4
    {"vnc://receiver.local:5901", nullptr, 0},
    {"vnc://a;touch${IFS}/tmp/x:5901", nullptr, 0},
    {"vnc://$(reboot):5901", nullptr, 0},
    {"vnc://1.2.3.4;id:5901", nullptr, 0},
    {"vnc://`id`.1.1.1:5901", nullptr, 0},
    {"vnc://1.2.3:5901", nullptr, 0},
    {"vnc://1.2.3.4.5:5901", nullptr, 0},
    {"vnc://256.1.1.1:5901", nullptr, 0},
    {"vnc://1.2.3.1000:5901", nullptr, 0},
    {"vnc://01.2.3.4:5901", nullptr, 0},  // octal to some parsers
    {"vnc://1..3.4:5901", nullptr, 0},
    {"vnc://-1.2.3.4:5901", nullptr, 0},
    {"vnc://[::1]:5901", nullptr, 0},
    {"vnc://1.2.3.4 :5901", nullptr, 0},
    // ports
    {"vnc://1.2.3.4", nullptr, 0},
    {"vnc://1.2.3.4:", nullptr, 0},
    {"vnc://1.2.3.4:0", nullptr, 0},
    {"vnc://1.2.3.4:65536", nullptr, 0},
    {"vnc://1.2.3.4:99999", nullptr, 0},
    {"vnc://1.2.3.4:123456", nullptr, 0},
    {"vnc://1.2.3.4:-5901", nullptr, 0},
    {"vnc://1.2.3.4:05901", nullptr, 0},
    {"vnc://1.2.3.4:5901x", nullptr, 0},
    {"vnc://1.2.3.4:5901/", nullptr, 0},
    {"vnc://1.2.3.4:5901;id", nullptr, 0},
    {"vnc://1.2.3.4:5901:5902", nullptr, 0},
};

TEST(RcvParseVncUrl, AcceptsOnlyDottedIpv4AndNumericPort)
{
    for (const UrlCase& c : urlCases) {
        SCOPED_TRACE(c.url);
        RcvTarget target{};
        // Starts as null so that the check on refused rows proves the parser itself supplied a
        // reason.
        const char* reason = nullptr;
        int ok = rcv_parseVncUrl(c.url, &target, &reason);
        if (c.host != nullptr) {
            // A wrongly refused URL ends the test here, since target then holds no result worth
            // comparing.
            ASSERT_EQ(ok, 1) << reason;
            EXPECT_STREQ(target.host, c.host);
            EXPECT_EQ(target.port, c.port);
        } else {
            EXPECT_EQ(ok, 0);
            ASSERT_NE(reason, nullptr);
        }
    }
}

// The action decides which of the last two fields count. Rows with RCV_NONE carry nullptr and 0
// only to fill the places.
struct DecideCase {
    const char* name;
    std::string head;
    RcvService service;
    int status;
    RcvAction action;
    const char* host;  // for RCV_OPEN
    int portOrKey;     // port for RCV_OPEN, key for RCV_HOME/RCV_KEY
};

// Puts target into the head as it stands, so a row must do its own percent-encoding. Rows that
// need another method, version or spacing write out the whole head instead.
std::string get(const std::string& target)
{
    return "GET " + target + " HTTP/1.0\r\nAccept: */*\r\nConnection: close\r\n\r\n";
}

const std::vector<DecideCase>& decideCases()
{
    static const std::vector<DecideCase> cases = {
        {"sender_setup",
         get("/setup?fileurl=vnc://192.168.1.5:5901&filetype=VL_FT_VIDEO&filesize=0"), RCV_SETUP,
         200, RCV_OPEN, "192.168.1.5", 5901},
        {"percent_encoded", get("/setup?fileurl=vnc%3A%2F%2F10.0.0.2%3A5901"), RCV_SETUP, 200,
         RCV_OPEN, "10.0.0.2", 5901},
        {"http11", "GET /setup?fileurl=vnc://10.0.0.2:5901 HTTP/1.1\r\n\r\n", RCV_SETUP, 200,
         RCV_OPEN, "10.0.0.2", 5901},
        {"encoded_shell", get("/setup?fileurl=vnc://a%3Bid%20%3E%2Ftmp%2Fx:5901"), RCV_SETUP, 400,
         RCV_NONE, nullptr, 0},
        {"encoded_nul", get("/setup?fileurl=vnc://1.2.3.4:5901%00"), RCV_SETUP, 400, RCV_NONE,
         nullptr, 0},
        {"bad_escape", get("/setup?fileurl=vnc://1.2.3.4:5901%4"), RCV_SETUP, 400, RCV_NONE,
         nullptr, 0},
        {"no_fileurl", get("/setup?filetype=VL_FT_VIDEO"), RCV_SETUP, 400, RCV_NONE, nullptr, 0},
        {"fileurl_twice", get("/setup?fileurl=vnc://1.2.3.4:5901&fileurl=vnc://5.6.7.8:1"),
         RCV_SETUP, 400, RCV_NONE, nullptr, 0},
        {"port_out_of_range", get("/setup?fileurl=vnc://1.2.3.4:70000"), RCV_SETUP, 400, RCV_NONE,
         nullptr, 0},
        {"post", "POST /setup?fileurl=vnc://1.2.3.4:5901 HTTP/1.0\r\n\r\n", RCV_SETUP, 405,
         RCV_NONE, nullptr, 0},
        {"setup_on_control_port", get("/setup?fileurl=vnc://1.2.3.4:5901"), RCV_CONTROL, 404,
         RCV_NONE, nullptr, 0},
        {"home", get("/vl_ctl?k=65360"), RCV_CONTROL, 200, RCV_HOME, nullptr, 65360},
        {"other_key", get("/vl_ctl?k=65361"), RCV_CONTROL, 200, RCV_KEY, nullptr, 65361},
        {"key_on_setup_port", get("/vl_ctl?k=65360"), RCV_SETUP, 404, RCV_NONE, nullptr, 0},
        {"key_not_number", get("/vl_ctl?k=home"), RCV_CONTROL, 400, RCV_NONE, nullptr, 0},
        {"key_too_big", get("/vl_ctl?k=4294967296"), RCV_CONTROL, 400, RCV_NONE, nullptr, 0},
        {"key_missing", get("/vl_ctl?key=65360"), RCV_CONTROL, 400, RCV_NONE, nullptr, 0},
        {"garbage", "GARBAGE\r\n\r\n", RCV_SETUP, 400, RCV_NONE, nullptr, 0},
        {"extra_space", "GET  /vl_ctl?k=65360 HTTP/1.0\r\n\r\n", RCV_CONTROL, 400, RCV_NONE,
         nullptr, 0},
        {"not_http", "GET /vl_ctl?k=65360 SIP/2.0\r\n\r\n", RCV_CONTROL, 400, RCV_NONE, nullptr, 0},
    };
    return cases;
}

TEST(RcvDecide, AnswersAndActionsFollowPathPortAndQuery)
{
    for (const DecideCase& c : decideCases()) {
        SCOPED_TRACE(c.name);
        RcvDecision d = rcv_decide(c.head, c.service);
        EXPECT_EQ(d.status, c.status) << d.reason;
        EXPECT_EQ(d.action, c.action);
        // The reason is empty exactly when the status is 200, so each refusal in the table has to
        // explain itself.
        EXPECT_EQ(d.reason.empty(), c.status == 200);
        if (c.action == RCV_OPEN) {
            EXPECT_STREQ(d.target.host, c.host);
            EXPECT_EQ(d.target.port, c.portOrKey);
        }
        if (c.action == RCV_HOME || c.action == RCV_KEY) {
            // The table keeps ports and keys in one int, while the decision's key is compared as
            // unsigned; the cast avoids a mixed-sign comparison.
            EXPECT_EQ(d.key, uint32_t(c.portOrKey));
        }
    }
}

TEST(RcvHeadEnd, FindsTheEmptyLineOnlyOnceItHasArrived)
{
    const std::string request = get("/vl_ctl?k=65360");
    // Tries each shorter prefix, from nothing at all up to the request without its last newline.
    // All must give 0, which means "not complete yet" and cannot be confused with a real end, as a
    // complete head is never empty.
    for (size_t cut = 0; cut < request.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(rcv_headEnd(request.substr(0, cut)), 0u);
    }
    EXPECT_EQ(rcv_headEnd(request), request.size());
    // A second request right behind the first does not move the result, which is the offset just
    // past the first empty line.
    EXPECT_EQ(rcv_headEnd(request + "GET / HTTP/1.0\r\n\r\n"), request.size());
    // Bare newlines also end a head: 14 characters of request line plus two newlines give 16, and
    // "rest" is not counted.
    EXPECT_EQ(rcv_headEnd("GET / HTTP/1.0\n\nrest"), 16u);
    EXPECT_EQ(rcv_requestLine(request), "GET /vl_ctl?k=65360 HTTP/1.0");
}

TEST(RcvViewerArgv, ReplacesPlaceholdersInsideEachArgumentOnly)
{
    RcvTarget target{"10.0.0.2", 5901};
    EXPECT_EQ(rcv_viewerArgv({"vncviewer", "{host}::{port}"}, target),
              (std::vector<std::string>{"vncviewer", "10.0.0.2::5901"}));
    // "{host}{host}" shows that a placeholder may occur more than once in an argument and that
    // nothing is put between the copies. "{hostx}" and "{port" are not exact placeholders and stay
    // unchanged. "$(id)" also stays literal, and the number of arguments does not change.
    EXPECT_EQ(rcv_viewerArgv({"v", "-h", "{host}", "-p", "{port}", "{host}{host}", "{hostx}",
                              "$(id) {port"},
                             target),
              (std::vector<std::string>{"v", "-h", "10.0.0.2", "-p", "5901", "10.0.0.210.0.0.2",
                                        "{hostx}", "$(id) {port"}));
}

TEST(RcvPrintable, EscapesControlBytesSoALogLineStaysOneLine)
{
    // The backslash is escaped too, so that a printed \x0d can only stand for a real byte and not
    // for text that looked like an escape. The quote becomes \x22, which keeps a quoted field in a
    // log line from ending early.
    EXPECT_EQ(rcv_printable("GET /a\r\nX: \x1b[2J\\ \xff\""),
              "GET /a\\x0d\\x0aX: \\x1b[2J\\x5c \\xff\\x22");
}

TEST(RcvResponse, IsACompleteHttp10Answer)
{
    EXPECT_EQ(rcv_response(200, "OK\n"),
              "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
              "Connection: close\r\n\r\nOK\n");
    // 26 is the length of the status line, 24 characters plus CR and LF. This checks only the
    // reason phrase for 400, as the full layout is compared above.
    EXPECT_EQ(rcv_response(400, "").substr(0, 26), "HTTP/1.0 400 Bad Request\r\n");
}

}  // namespace
