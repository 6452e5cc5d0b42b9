// The web port's HTTP side over real loopback sockets: files of the two
// folders only, every way out of them refused, GET and HEAD only, bounded
// heads, a slow client, and the hand-over of /websockify to the WebSocket.
#include "net/vl_http.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/net/web_peer.h"

using namespace webtest;

namespace {

// page/ and viewer/ beside a secret file, with links in and out.
class HttpFiles : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/vlm-http-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        mkdir((dir + "/page").c_str(), 0755);
        mkdir((dir + "/viewer").c_str(), 0755);
        mkdir((dir + "/viewer/core").c_str(), 0755);
        mkdir((dir + "/viewer/core/util").c_str(), 0755);
        write("page/index.html", "<!doctype html><title>page</title>");
        write("page/.hidden", "hidden");
        write("viewer/core/rfb.js", "export default class RFB {}");
        write("viewer/core/util/logging.js", "export const x = 1;");
        write("viewer/app.css", "body {}");
        write("secret.txt", "secret");
        write("viewer-other.txt", "beside the root");
        ASSERT_EQ(symlink((dir + "/secret.txt").c_str(), (dir + "/page/out").c_str()), 0);
        ASSERT_EQ(symlink("core/rfb.js", (dir + "/viewer/in.js").c_str()), 0);
        ASSERT_EQ(symlink("/etc", (dir + "/viewer/etc").c_str()), 0);
        ASSERT_EQ(symlink("../viewer-other.txt", (dir + "/viewer/near").c_str()), 0);
    }
    static void TearDownTestSuite() { std::system(("rm -rf " + dir).c_str()); }
    static void write(const std::string& name, const std::string& text)
    {
        std::ofstream(dir + "/" + name) << text;
    }
    static VlHttpConfig config()
    {
        VlHttpConfig c;
        c.roots = VlHttpRoots{dir + "/page", dir + "/viewer"};
        return c;
    }
    static std::string dir;
};
std::string HttpFiles::dir;

// One connection: sends the request (in pieces), returns the whole answer.
struct HttpSession {
    Peer peer;
    VlHttpConn* conn;
    uint32_t now = 500;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> out;
    explicit HttpSession(const VlHttpConfig& c) : conn(vl_httpStart(&c, 500)) {}
    ~HttpSession() { vl_httpEnd(conn); }
    VlHttpState clientSends(const std::string& bytes, size_t piece = 0)
    {
        const size_t step = piece == 0 ? bytes.size() : piece;
        for (size_t i = 0; i < bytes.size(); i += step) {
            peer.send(bytes.substr(i, step));
            peer.pump(
                [&](const uint8_t* d, size_t n) {
                    if (vl_httpState(conn) == VL_HTTP_UPGRADED)
                        vl_wsReceive(vl_httpWebSocket(conn), d, n, now, &payload, &out);
                    else
                        vl_httpReceive(conn, d, n, now, &payload, &out);
                },
                &out);
        }
        return vl_httpState(conn);
    }
};

struct PathCase {
    const char* name;
    const char* target;
    int status;
    const char* body;  // the file's text for 200
    const char* type;  // its Content-Type
};

class HttpPaths : public HttpFiles, public testing::WithParamInterface<PathCase> {};

TEST_P(HttpPaths, ServesOnlyFilesInsideTheFolders)
{
    const PathCase& c = GetParam();
    HttpSession s(config());
    EXPECT_EQ(s.clientSends(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n"),
              VL_HTTP_ANSWERED);
    EXPECT_EQ(vl_httpStatus(s.conn), c.status);
    const std::string answer = s.peer.receive();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status));
    const size_t bodyAt = answer.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos);
    if (c.status == 200) {
        EXPECT_EQ(answer.substr(bodyAt + 4), c.body);
        EXPECT_NE(answer.find(std::string("\r\nContent-Type: ") + c.type + "\r\n"),
                  std::string::npos)
            << answer;
    }
    EXPECT_EQ(answer.find("secret"), std::string::npos);
    EXPECT_EQ(answer.find("beside the root"), std::string::npos);
}

// clang-format off
const PathCase pathCases[] = {
    {"root_is_the_page", "/", 200, "<!doctype html><title>page</title>", "text/html; charset=utf-8"},
    {"page_by_name", "/index.html", 200, "<!doctype html><title>page</title>", "text/html; charset=utf-8"},
    {"viewer_module", "/novnc/core/rfb.js", 200, "export default class RFB {}", "text/javascript; charset=utf-8"},
    {"viewer_module_deeper", "/novnc/core/util/logging.js", 200, "export const x = 1;", "text/javascript; charset=utf-8"},
    {"with_a_query", "/novnc/app.css?v=2", 200, "body {}", "text/css; charset=utf-8"},
    {"encoded_letter", "/novnc/core/rf%62.js", 200, "export default class RFB {}", "text/javascript; charset=utf-8"},
    {"link_inside", "/novnc/in.js", 200, "export default class RFB {}", "text/javascript; charset=utf-8"},
    {"missing", "/nothing.html", 404, "", ""},
    {"folder", "/novnc/core", 404, "", ""},
    {"folder_with_slash", "/novnc/core/", 404, "", ""},
    {"viewer_root", "/novnc/", 404, "", ""},
    {"dot_dot", "/../secret.txt", 404, "", ""},
    {"dot_dot_in_viewer", "/novnc/../secret.txt", 404, "", ""},
    {"dot_dot_deeper", "/novnc/core/../../secret.txt", 404, "", ""},
    {"encoded_dot_dot", "/%2e%2e/secret.txt", 404, "", ""},
    {"encoded_dot_dot_upper", "/novnc/%2E%2E/%2E%2E/secret.txt", 404, "", ""},
    {"double_encoded", "/%252e%252e/secret.txt", 404, "", ""},
    {"encoded_slash", "/novnc/core%2frfb.js", 404, "", ""},
    {"backslash", "/novnc/core\\rfb.js", 404, "", ""},
    {"encoded_backslash", "/novnc/..%5csecret.txt", 404, "", ""},
    {"encoded_nul", "/index.html%00.png", 404, "", ""},
    {"bad_escape", "/index%zz.html", 404, "", ""},
    {"short_escape", "/index.html%2", 404, "", ""},
    {"dot_segment", "/novnc/./core/rfb.js", 404, "", ""},
    {"empty_segment", "/novnc//core/rfb.js", 404, "", ""},
    {"hidden_file", "/.hidden", 404, "", ""},
    {"link_out", "/out", 404, "", ""},
    {"link_to_a_folder_out", "/novnc/etc/passwd", 404, "", ""},
    {"link_beside_the_root", "/novnc/near", 404, "", ""},
    {"absolute_form", "http://h/index.html", 404, "", ""},
    {"asterisk", "*", 404, "", ""},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Http, HttpPaths, testing::ValuesIn(pathCases),
                         [](const testing::TestParamInfo<PathCase>& i) { return i.param.name; });

struct RequestCase {
    const char* name;
    std::string request;
    size_t piece;
    int status;
    bool body;
};

class HttpRequests : public HttpFiles, public testing::WithParamInterface<RequestCase> {};

TEST_P(HttpRequests, AnswersGetAndHeadOnly)
{
    const RequestCase& c = GetParam();
    HttpSession s(config());
    EXPECT_EQ(s.clientSends(c.request, c.piece), VL_HTTP_ANSWERED);
    EXPECT_EQ(vl_httpStatus(s.conn), c.status);
    const std::string answer = s.peer.receive();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status));
    const size_t bodyAt = answer.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos);
    EXPECT_EQ(answer.size() > bodyAt + 4, c.body) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
}

const std::string longField = "X-Long: " + std::string(9000, 'a') + "\r\n";

// clang-format off
const RequestCase requestCases[] = {
    {"get", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 0, 200, true},
    {"get_byte_by_byte", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 1, 200, true},
    {"get_http_1_0_lf_only", "GET / HTTP/1.0\n\n", 0, 200, true},
    {"head", "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", 0, 200, false},
    {"head_of_a_missing_file", "HEAD /none HTTP/1.1\r\nHost: h\r\n\r\n", 0, 404, false},
    {"post", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab", 0, 405, true},
    {"put", "PUT /index.html HTTP/1.1\r\nHost: h\r\n\r\n", 0, 405, true},
    {"options", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", 0, 405, true},
    {"no_version", "GET /\r\n\r\n", 0, 400, true},
    {"http_2", "GET / HTTP/2.0\r\n\r\n", 0, 505, true},
    {"folded_field", "GET / HTTP/1.1\r\nHost: h\r\n x\r\n\r\n", 0, 400, true},
    {"space_before_colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", 0, 400, true},
    {"control_byte_in_target", "GET /a\x01 HTTP/1.1\r\n\r\n", 0, 400, true},
    {"head_too_large", "GET / HTTP/1.1\r\n" + longField + "\r\n", 0, 431, true},
    {"head_without_end", "GET / HTTP/1.1\r\n" + longField, 0, 431, true},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Http, HttpRequests, testing::ValuesIn(requestCases),
                         [](const testing::TestParamInfo<RequestCase>& i) { return i.param.name; });

TEST_F(HttpFiles, ASlowClientIsCutOffWhenItsTimeIsUp)
{
    HttpSession s(config());
    const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    // One byte a second: the head's 10 s end before it does.
    for (size_t i = 0; i < 10; ++i, s.now += 1000) {
        EXPECT_EQ(s.clientSends(request.substr(i, 1)), VL_HTTP_READING);
        EXPECT_EQ(vl_httpCheckTime(s.conn, s.now, &s.out), VL_HTTP_READING) << i;
    }
    EXPECT_EQ(vl_httpCheckTime(s.conn, s.now, &s.out), VL_HTTP_ANSWERED);
    EXPECT_EQ(s.clientSends(request.substr(10)), VL_HTTP_ANSWERED);
    EXPECT_EQ(s.peer.receive().substr(0, 12), "HTTP/1.1 408");
    EXPECT_EQ(vl_httpStatus(s.conn), 408);
}

TEST_F(HttpFiles, WebsockifyIsHandedToTheWebSocketWithWhatFollowsTheHead)
{
    HttpSession s(config());
    // The head and the first frame in one piece.
    const std::string request =
        "GET /websockify?k=0123 HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: binary\r\n\r\n";
    EXPECT_EQ(s.clientSends(request + clientFrame(2, "RFB 003.008\n")), VL_HTTP_UPGRADED);
    VlWebSocket* ws = vl_httpWebSocket(s.conn);
    ASSERT_NE(ws, nullptr);
    EXPECT_EQ(vl_wsState(ws), VL_WS_OPEN);
    EXPECT_EQ(vl_wsTarget(ws), "/websockify?k=0123");
    s.clientSends(clientFrame(2, "more"));
    EXPECT_EQ(std::string(s.payload.begin(), s.payload.end()), "RFB 003.008\nmore");
    const std::string answer = s.peer.receive();
    EXPECT_EQ(answer.substr(0, 13), "HTTP/1.1 101 ");
    EXPECT_EQ(vl_httpStatus(s.conn), 0);
    // A plain GET of /websockify (no upgrade) is refused by the WebSocket.
    HttpSession plain(config());
    EXPECT_EQ(plain.clientSends("GET /websockify HTTP/1.1\r\nHost: h\r\n\r\n"), VL_HTTP_UPGRADED);
    EXPECT_EQ(vl_wsState(vl_httpWebSocket(plain.conn)), VL_WS_FAILED);
    EXPECT_EQ(plain.peer.receive().substr(0, 12), "HTTP/1.1 426");
}

TEST(HttpHead, FieldsAreJoinedAndTokensFound)
{
    const std::string text =
        "GET /x HTTP/1.1\r\nHost: a\r\nSec-WebSocket-Protocol: base64\r\n"
        "sec-websocket-protocol:  Binary \r\nConnection: keep-alive,Upgrade\r\n\r\n";
    VlHttpHead head;
    ASSERT_EQ(vl_httpParseHead(text.data(), text.size(), &head), 1);
    EXPECT_EQ(head.method, "GET");
    EXPECT_EQ(head.target, "/x");
    ASSERT_NE(vl_httpField(head, "sec-websocket-protocol"), nullptr);
    EXPECT_EQ(*vl_httpField(head, "sec-websocket-protocol"), "base64, Binary");
    EXPECT_TRUE(vl_httpHasToken(*vl_httpField(head, "sec-websocket-protocol"), "binary"));
    EXPECT_TRUE(vl_httpHasToken(*vl_httpField(head, "connection"), "upgrade"));
    EXPECT_FALSE(vl_httpHasToken("upgrades", "upgrade"));
    EXPECT_EQ(vl_httpField(head, "origin"), nullptr);
}

}  // namespace
