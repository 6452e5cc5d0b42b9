// The page in a real browser: headless Chromium opens the address that
// `vlserver --web` prints (on an Xvfb screen), and the viewer's canvas must
// equal the screen to the pixel after a picture in motion that went out as
// JPEG came again losslessly, with the connection still up; in a 4:3 fit it
// equals the server's scaled picture, as a VNC viewer gets it.  A wrong key
// gets no picture.  Beside the mirror's receiver (vlreceiver's own viewer),
// two pages watch the same screen while the receiver's stream goes on
// unchanged; a page past the limit of viewers shows the sender's reason,
// and a page replaced (room for one) says its picture was ended.
// Without the browser: nothing listens on 5801 without --web, and the key
// reaches the terminal but never vlmirror's log file.
// Runs in a private network namespace; Chromium is driven over its DevTools
// pipe (descriptors 3 and 4), so nothing but the browser is needed.
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/vl_websocket.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback.h"
#include "tests/support/test_viewer.h"
#include "tests/support/xvfb_server.h"

using vltest::ChildProcess;

namespace {

constexpr const char* CHROMIUM = "/usr/bin/chromium";
constexpr const char* VIEWER_DIR = "/usr/share/novnc";
constexpr int WIDTH = 320;
constexpr int HEIGHT = 240;
// A window smaller than the screen: the page must scale the picture down.
constexpr int WINDOW_WIDTH = 240;
constexpr int WINDOW_HEIGHT = 240;
// The 4:3 picture the server scales the screen to in the fit case.
constexpr int FIT_WIDTH = 240;
constexpr int FIT_HEIGHT = 180;

// The key of the address the program printed ("Browsers watch at
// http://HOST:5801/#k=KEY"); "" before the line came.
std::string printedKey(const std::string& output)
{
    const std::string tag = "Browsers watch at http://127.0.0.1:5801/#k=";
    const size_t at = output.find(tag);
    if (at == std::string::npos || output.size() < at + tag.size() + 32)
        return "";
    return output.substr(at + tag.size(), 32);
}

// How often text occurs in output.
size_t occurrences(const std::string& output, const std::string& text)
{
    size_t n = 0;
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
        ++n;
    return n;
}

// The value of the first "value":"..." of a DevTools answer, unescaped.
std::string jsonValue(const std::string& msg)
{
    const std::string tag = "\"value\":\"";
    const size_t at = msg.find(tag);
    if (at == std::string::npos)
        return "";
    std::string v;
    for (size_t i = at + tag.size(); i < msg.size(); ++i) {
        char c = msg[i];
        if (c == '"')
            break;
        if (c == '\\' && i + 1 < msg.size()) {
            c = msg[++i];
            if (c == 'n')
                c = '\n';
            else if (c == 'u' && i + 4 < msg.size()) {
                c = static_cast<char>(strtol(msg.substr(i + 1, 4).c_str(), nullptr, 16));
                i += 4;
            }
        }
        v += c;
    }
    return v;
}

// Chromium driven over --remote-debugging-pipe: JSON messages ending in NUL.
class Browser {
public:
    bool start(const std::string& url, const std::string& profile, const std::string& log)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return false;
        // Moved to 10 and up, so that handing them over as 3 and 4 cannot
        // overwrite one another.
        toBrowser_ = fcntl(in[1], F_DUPFD_CLOEXEC, 10);
        const int childIn = fcntl(in[0], F_DUPFD_CLOEXEC, 10);
        fromBrowser_ = fcntl(out[0], F_DUPFD_CLOEXEC, 10);
        const int childOut = fcntl(out[1], F_DUPFD_CLOEXEC, 10);
        for (int fd : {in[0], in[1], out[0], out[1]})
            close(fd);
        vltest::ChildOptions options;
        options.logPath = log;
        options.passDescriptors = {{childIn, 3}, {childOut, 4}};
        const bool ok = process_.start(
            {CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe",
             "--user-data-dir=" + profile,
             "--window-size=" + std::to_string(WINDOW_WIDTH) + "," + std::to_string(WINDOW_HEIGHT),
             "--no-first-run", "--no-default-browser-check", "--disable-extensions",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-dev-shm-usage", url},
            options);
        close(childIn);
        close(childOut);
        return ok;
    }
    ~Browser()
    {
        if (toBrowser_ >= 0) {
            call("Browser.close", "{}", "", 3000);
            process_.waitExit(5000);
        }
        process_.stop(SIGTERM);
        if (toBrowser_ >= 0)
            close(toBrowser_);
        if (fromBrowser_ >= 0)
            close(fromBrowser_);
    }

    // Sends a command and returns its answer ("" when none came in time).
    std::string call(const std::string& method, const std::string& params,
                     const std::string& session, int timeoutMs = 10000)
    {
        const int id = nextId_++;
        std::string msg = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method +
                          "\",\"params\":" + params +
                          (session.empty() ? "" : ",\"sessionId\":\"" + session + "\"") + "}";
        msg.push_back('\0');
        if (write(toBrowser_, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size()))
            return "";
        const std::string want = "{\"id\":" + std::to_string(id) + ",";
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t nul;
            while ((nul = buffer_.find('\0')) != std::string::npos) {
                std::string one = buffer_.substr(0, nul);
                buffer_.erase(0, nul + 1);
                if (one.rfind(want, 0) == 0)
                    return one;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{fromBrowser_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return "";
            char buf[65536];
            const ssize_t n = read(fromBrowser_, buf, sizeof buf);
            if (n <= 0)
                return "";
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }

    // Attaches to the first page whose address starts with urlStart; returns
    // the session ("" when there is none yet).
    std::string attach(const std::string& urlStart)
    {
        const std::string targets = call("Target.getTargets", "{}", "");
        size_t pos = 0;
        while ((pos = targets.find("\"targetId\":\"", pos)) != std::string::npos) {
            pos += 12;
            const std::string id = targets.substr(pos, targets.find('"', pos) - pos);
            const size_t next = targets.find("\"targetId\":\"", pos);
            const std::string info = targets.substr(pos, next - pos);
            if (info.find("\"type\":\"page\"") != std::string::npos &&
                info.find("\"url\":\"" + urlStart) != std::string::npos)
                return attachTarget(id);
        }
        return "";
    }
    // Attaches to the page of a target; returns the session ("" when none).
    std::string attachTarget(const std::string& id)
    {
        const std::string a =
            call("Target.attachToTarget", "{\"targetId\":\"" + id + "\",\"flatten\":true}", "");
        const size_t s = a.find("\"sessionId\":\"");
        if (s == std::string::npos)
            return "";
        return a.substr(s + 13, a.find('"', s + 13) - s - 13);
    }
    // Opens another page (tab) on url; returns its session ("" when none).
    std::string open(const std::string& url)
    {
        const std::string made = call("Target.createTarget", "{\"url\":\"" + url + "\"}", "");
        const size_t at = made.find("\"targetId\":\"");
        if (at == std::string::npos)
            return "";
        return attachTarget(made.substr(at + 12, made.find('"', at + 12) - at - 12));
    }

    // The string a page's expression (or promise) gives.
    std::string eval(const std::string& session, const std::string& expression,
                     int timeoutMs = 10000)
    {
        std::string quoted;
        for (char c : expression) {
            if (c == '"' || c == '\\')
                quoted += '\\';
            quoted += c == '\n' ? ' ' : c;
        }
        return jsonValue(
            call("Runtime.evaluate",
                 "{\"expression\":\"" + quoted + "\",\"returnByValue\":true,\"awaitPromise\":true}",
                 session, timeoutMs));
    }

private:
    ChildProcess process_;
    int toBrowser_ = -1;
    int fromBrowser_ = -1;
    int nextId_ = 1;
    std::string buffer_;
};

// A desktop-like screen: a smooth gradient band (what the gradient filter
// was chosen for), flat panels with two-colour "text", and a photo-like
// area of noisy colour; all of it depends on seed, so that a run of seeds is
// a picture in motion.
std::vector<uint32_t> screenPicture(uint32_t seed)
{
    std::vector<uint32_t> p(static_cast<size_t>(WIDTH) * HEIGHT);
    uint32_t r = seed * 2654435761u + 1;
    for (int y = 0; y < HEIGHT; ++y) {
        for (int x = 0; x < WIDTH; ++x) {
            uint32_t v;
            if (y < 64) {
                v = static_cast<uint32_t>(x * 255 / WIDTH) << 16 |
                    static_cast<uint32_t>(y * 4) << 8 |
                    static_cast<uint32_t>((128 + x / 4 + seed) & 0xFF);
            } else if (y < 128) {
                v = ((x / 3 + y / 5 + seed) % 7 == 0) ? 0x202020u : 0xF0F0E0u;
            } else {
                r = r * 1103515245u + 12345u;
                const uint32_t n = r >> 16;
                v = ((static_cast<uint32_t>(x) + seed * 40 + (n & 31)) & 0xFF) << 16 |
                    ((static_cast<uint32_t>(y) * 2 + (n >> 5 & 31)) & 0xFF) << 8 |
                    ((static_cast<uint32_t>(x + y) + (n >> 10 & 31)) & 0xFF);
            }
            p[static_cast<size_t>(y) * WIDTH + x] = v;
        }
    }
    return p;
}

// How the canvas differs from the picture (width pixels a row): "" when
// equal to the pixel.
std::string canvasDiffers(const std::string& base64, const std::vector<uint32_t>& want,
                          int width = WIDTH)
{
    std::vector<uint8_t> rgba;
    if (!vl_base64Decode(base64, &rgba))
        return "no canvas (" + base64.substr(0, 80) + ")";
    if (rgba.size() != want.size() * 4)
        return "canvas of " + std::to_string(rgba.size() / 4) + " pixels";
    size_t wrong = 0, first = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        const uint32_t got = static_cast<uint32_t>(rgba[i * 4]) << 16 |
                             static_cast<uint32_t>(rgba[i * 4 + 1]) << 8 | rgba[i * 4 + 2];
        if (got != want[i] && wrong++ == 0)
            first = i;
    }
    if (wrong == 0)
        return "";
    return std::to_string(wrong) + " pixels differ, first at " +
           std::to_string(first % static_cast<size_t>(width)) + "," +
           std::to_string(first / static_cast<size_t>(width));
}

const char* const READ_CANVAS = R"((() => {
    const c = document.querySelector('#screen canvas');
    if (!c || c.width === 0) return 'none';
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let s = '';
    for (let i = 0; i < d.length; i += 0x8000)
        s += String.fromCharCode.apply(null, d.subarray(i, i + 0x8000));
    return btoa(s);
})())";

// How the page shows the canvas: its own size when it is drawn smaller than
// the picture and fits in the window above the status line.
const char* const SHOWN_SIZE = R"((() => {
    const c = document.querySelector('#screen canvas');
    const box = c.getBoundingClientRect();
    const room = document.getElementById('status').getBoundingClientRect().top;
    const fits = box.width <= innerWidth && box.bottom <= room + 0.5 && box.width < c.width &&
                 box.width > 0;
    const v = window.vlmirrorViewer;
    return (v.viewOnly ? 'view-only ' : '') + (fits && v.scaleViewport ? 'scaled ' : 'unscaled ') +
           c.width + 'x' + c.height;
})())";

// Counts the Tight rectangles the viewer decodes, by kind.
const char* const COUNT_RECTS = R"((async () => {
    const T = (await import('/novnc/core/decoders/tight.js')).default;
    window.rects = { jpeg: 0, basic: 0 };
    for (const [method, kind] of [['_jpegRect', 'jpeg'], ['_basicRect', 'basic']]) {
        const f = T.prototype[method];
        T.prototype[method] = function (...a) {
            const done = f.apply(this, a);
            if (done) window.rects[kind]++;
            return done;
        };
    }
    return 'counting';
})())";

// The web port's lines about browsers ("web: 127.0.0.1: ...") of a log.
std::string webLines(const std::string& log)
{
    std::string lines;
    size_t pos = 0;
    while (pos < log.size()) {
        const size_t nl = log.find('\n', pos);
        const std::string line = log.substr(pos, nl == std::string::npos ? nl : nl - pos + 1);
        if (line.rfind("web: 127.0.0.1: ", 0) == 0)
            lines += line;
        pos = nl == std::string::npos ? log.size() : nl + 1;
    }
    return lines;
}

// A PNG file's pixels as 0xRRGGBB, row by row (empty when it cannot be
// read yet, for one while the receiver writes it).
std::vector<uint32_t> pngPixels(const std::string& path, int* width, int* height)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    std::vector<uint32_t> pixels;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0)
        return pixels;
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) == 0)
        return pixels;
    *width = static_cast<int>(image.width);
    *height = static_cast<int>(image.height);
    for (size_t i = 0; i + 2 < rgb.size(); i += 3)
        pixels.push_back(static_cast<uint32_t>(rgb[i]) << 16 |
                         static_cast<uint32_t>(rgb[i + 1]) << 8 | rgb[i + 2]);
    return pixels;
}

// The lines of a log that hold text.
std::string linesWith(const std::string& log, const std::string& text)
{
    std::string lines;
    size_t pos = 0;
    while (pos < log.size()) {
        const size_t nl = log.find('\n', pos);
        const std::string line = log.substr(pos, nl == std::string::npos ? nl : nl - pos + 1);
        if (line.find(text) != std::string::npos)
            lines += line;
        pos = nl == std::string::npos ? log.size() : nl + 1;
    }
    return lines;
}

class BrowserView : public testing::Test {
protected:
    void SetUp() override
    {
        if (access(CHROMIUM, X_OK) != 0)
            GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it): "
                            "no browser test here";
        if (access((std::string(VIEWER_DIR) + "/core/rfb.js").c_str(), R_OK) != 0)
            GTEST_SKIP() << "novnc is not installed (scripts/install-deps.sh installs it): "
                            "no browser test here";
        char tmpl[] = "/tmp/vlm-browser-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_TRUE(xvfb_.start(WIDTH, HEIGHT, 24)) << xvfb_.error();
        painter_ = std::make_unique<XPainter>(xvfb_.name());
        ASSERT_TRUE(painter_->ok());
        first_ = screenPicture(1);
        painter_->putImage(0, 0, WIDTH, HEIGHT, first_.data());
        painter_->sync();
    }
    // Starts vlserver --web serving a virtual display of width x height
    // (the screen's own size, or a scaled picture) and reads its key.
    void startServer(int width, int height, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {
            VLSERVER_PATH, "--web",        "--display",
            xvfb_.name(),  "--no-pointer", "-m",
            "0",           "-s",           std::to_string(height) + "x" + std::to_string(width)};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server_.start(args, dir_ + "/vlserver.log"));
        ASSERT_TRUE(
            vltest::waitFor([&] { return !(key_ = printedKey(server_.output())).empty(); }, 10000))
            << server_.output();
    }
    // Starts vlreceiver on 127.0.0.1 (its own viewer writes what it shows
    // to receiver.png) and vlmirror --web mirroring the screen at its own
    // size to it, and reads the key.
    void startMirror()
    {
        setenv("XDG_STATE_HOME", (dir_ + "/state").c_str(), 1);
        ASSERT_TRUE(receiver_.start({VLRECEIVER_PATH, "--snapshot", dir_ + "/receiver.png",
                                     "--snapshot-interval", "0.2"},
                                    dir_ + "/vlreceiver.log"));
        ASSERT_TRUE(vltest::waitFor(
            [&] { return receiver_.output().find("vlreceiver listening") != std::string::npos; },
            5000))
            << receiver_.output();
        ASSERT_TRUE(server_.start({VLMIRROR_PATH, "--receiver", "127.0.0.1", "--display",
                                   xvfb_.name(), "--resolution", "pc", "--web"},
                                  dir_ + "/vlmirror.log"));
        ASSERT_TRUE(
            vltest::waitFor([&] { return !(key_ = printedKey(server_.output())).empty(); }, 15000))
            << server_.output();
    }
    // How the receiver's last picture differs from want ("" when equal to
    // the pixel).
    std::string receiverDiffers(const std::vector<uint32_t>& want)
    {
        int width = 0, height = 0;
        const std::vector<uint32_t> shown = pngPixels(dir_ + "/receiver.png", &width, &height);
        if (shown.empty())
            return "no picture at the receiver";
        if (width != WIDTH || height != HEIGHT)
            return "a picture of " + std::to_string(width) + "x" + std::to_string(height);
        size_t wrong = 0;
        for (size_t i = 0; i < want.size(); ++i)
            wrong += shown[i] != want[i] ? 1 : 0;
        return wrong == 0 ? "" : std::to_string(wrong) + " pixels differ at the receiver";
    }
    void TearDown() override
    {
        browser_.reset();
        server_.stop(SIGTERM);
        receiver_.stop(SIGTERM);
        unsetenv("XDG_STATE_HOME");
        if (!dir_.empty())
            std::system(("rm -rf " + dir_).c_str());
    }
    // Starts the browser on the page with the key; returns its session.
    std::string openPage(const std::string& key)
    {
        browser_ = std::make_unique<Browser>();
        const std::string url = "http://127.0.0.1:5801/#k=" + key;
        if (!browser_->start(url, dir_ + "/profile", dir_ + "/chromium.log"))
            return "";
        std::string session;
        vltest::waitFor(
            [&] {
                session = browser_->attach("http://127.0.0.1:5801/");
                return !session.empty();
            },
            10000);
        return session;
    }
    std::string state(const std::string& session)
    {
        return browser_->eval(session, "document.body.dataset.state || ''");
    }
    // VLM_BROWSER_SCREENSHOT=file.png keeps a picture of the page, for people.
    void saveScreenshot(const std::string& session)
    {
        const char* shot = getenv("VLM_BROWSER_SCREENSHOT");
        if (shot == nullptr)
            return;
        const std::string answer = browser_->call("Page.captureScreenshot", "{}", session);
        const size_t at = answer.find("\"data\":\"");
        std::vector<uint8_t> png;
        if (at != std::string::npos &&
            vl_base64Decode(answer.substr(at + 8, answer.find('"', at + 8) - at - 8), &png)) {
            FILE* f = fopen(shot, "wb");
            if (f != nullptr) {
                fwrite(png.data(), 1, png.size(), f);
                fclose(f);
            }
        }
    }
    // vlmirror's log file, where its diagnostic lines go.
    std::string mirrorLog()
    {
        return vltest::readFileOr(dir_ + "/state/vlmirror/vlmirror.log", "");
    }
    std::string status(const std::string& session)
    {
        return browser_->eval(session, "document.getElementById('status').textContent");
    }
    std::string logs()
    {
        return "sender:\n" + server_.output() + mirrorLog() + "vlreceiver:\n" + receiver_.output();
    }

    std::string dir_;
    XvfbServer xvfb_;
    std::unique_ptr<XPainter> painter_;
    std::vector<uint32_t> first_;
    ChildProcess server_;
    ChildProcess receiver_;
    std::string key_;
    std::unique_ptr<Browser> browser_;
};

TEST_F(BrowserView, CanvasEqualsTheScreenAfterMotionInJpegAndItsLosslessRefresh)
{
    startServer(WIDTH, HEIGHT);
    const std::string session = openPage(key_);
    ASSERT_FALSE(session.empty()) << logs();
    ASSERT_TRUE(vltest::waitFor([&] { return state(session) == "watching"; }, 15000))
        << state(session) << "\n"
        << logs();
    std::string diff;
    ASSERT_TRUE(vltest::waitFor(
        [&] {
            return (diff = canvasDiffers(browser_->eval(session, READ_CANVAS), first_)).empty();
        },
        15000))
        << diff << "\n"
        << logs();

    // A picture in motion goes as JPEG while it moves; once it stops, the
    // exact picture follows.
    ASSERT_EQ(browser_->eval(session, COUNT_RECTS), "counting");
    for (uint32_t frame = 2; frame < 14; ++frame) {
        const std::vector<uint32_t> moving = screenPicture(frame);
        painter_->putImage(0, 0, WIDTH, HEIGHT, moving.data());
        painter_->sync();
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    const std::vector<uint32_t> second = screenPicture(14);
    painter_->putImage(0, 0, WIDTH, HEIGHT, second.data());
    painter_->sync();
    ASSERT_TRUE(vltest::waitFor(
        [&] {
            return (diff = canvasDiffers(browser_->eval(session, READ_CANVAS), second)).empty();
        },
        15000))
        << diff << "\n"
        << logs();
    EXPECT_GT(std::atoi(browser_->eval(session, "String(window.rects.jpeg)").c_str()), 0);
    EXPECT_GT(std::atoi(browser_->eval(session, "String(window.rects.basic)").c_str()), 0);

    // The connection stays up and the picture stays exact.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(state(session), "watching");
    EXPECT_EQ(canvasDiffers(browser_->eval(session, READ_CANVAS), second), "");
    // Shown scaled into the window above the status line, view-only.
    EXPECT_EQ(browser_->eval(session, SHOWN_SIZE),
              "view-only scaled " + std::to_string(WIDTH) + "x" + std::to_string(HEIGHT));
    // One viewer joined, and nothing ended or was refused.
    EXPECT_EQ(webLines(server_.output()), "web: 127.0.0.1: viewer joined\n") << logs();

    saveScreenshot(session);

    // The sender stops: the page says so.
    server_.stop(SIGTERM);
    EXPECT_TRUE(vltest::waitFor([&] { return state(session) == "stopped"; }, 10000))
        << state(session) << "\n"
        << logs();
    EXPECT_EQ(browser_->eval(session, "document.getElementById('status').textContent"),
              "The sender stopped sharing its screen.");
    // The key is in the address line only.
    EXPECT_EQ(occurrences(server_.output(), key_), 1u) << logs();
}

TEST_F(BrowserView, AWrongKeyGetsNoPicture)
{
    startServer(WIDTH, HEIGHT);
    const std::string session = openPage("ffffffffffffffffffffffffffffffff");
    ASSERT_FALSE(session.empty()) << logs();
    ASSERT_TRUE(vltest::waitFor([&] { return state(session) == "refused"; }, 15000))
        << state(session) << "\n"
        << logs();
    EXPECT_NE(canvasDiffers(browser_->eval(session, READ_CANVAS), first_), "");
    EXPECT_EQ(webLines(server_.output()), "web: 127.0.0.1: wrong key\n") << logs();
    EXPECT_EQ(server_.output().find("ffffffff"), std::string::npos);
}

// A 4:3 fit: the server scales the screen to 240x180; the canvas equals that
// scaled picture as a VNC viewer (libvncclient, zlib) receives it.
TEST_F(BrowserView, InAFourToThreeFitTheCanvasEqualsTheServersScaledPicture)
{
    startServer(FIT_WIDTH, FIT_HEIGHT);
    std::vector<uint32_t> scaled;
    {
        vltest::TestViewer viewer;
        std::thread thread(vltest::runTestViewer, &viewer);
        vltest::waitFor(
            [&] {
                std::lock_guard<std::mutex> hold(viewer.lock);
                return viewer.width == FIT_WIDTH && viewer.height == FIT_HEIGHT &&
                       !viewer.frame.empty();
            },
            10000);
        viewer.stop = true;
        thread.join();
        ASSERT_FALSE(viewer.failed);
        ASSERT_EQ(viewer.width, FIT_WIDTH);
        ASSERT_EQ(viewer.frame.size(), static_cast<size_t>(FIT_WIDTH) * FIT_HEIGHT * 4);
        for (size_t i = 0; i < viewer.frame.size(); i += 4)
            scaled.push_back(static_cast<uint32_t>(viewer.frame[i]) << 16 |
                             static_cast<uint32_t>(viewer.frame[i + 1]) << 8 | viewer.frame[i + 2]);
    }
    // Scaled it is: the picture is not a plain cut of the screen.
    std::vector<uint32_t> cut;
    for (int y = 0; y < FIT_HEIGHT; ++y)
        for (int x = 0; x < FIT_WIDTH; ++x)
            cut.push_back(first_[static_cast<size_t>(y) * WIDTH + x]);
    ASSERT_NE(scaled, cut);

    const std::string session = openPage(key_);
    ASSERT_FALSE(session.empty()) << logs();
    std::string diff;
    ASSERT_TRUE(vltest::waitFor(
        [&] {
            return (diff = canvasDiffers(browser_->eval(session, READ_CANVAS), scaled, FIT_WIDTH))
                .empty();
        },
        15000))
        << diff << "\n"
        << logs();
    EXPECT_EQ(state(session), "watching");
}

// The mirror's receiver watches (vlreceiver's own viewer, from the
// receiver's address); two pages join it.  Both canvases equal the screen,
// a change reaches the receiver and both pages, and the receiver's viewer
// is never ended: one connection, no line of a viewer replaced or ended.
TEST_F(BrowserView, TheReceiversStreamGoesOnWhileTwoPagesWatch)
{
    startMirror();
    std::string diff;
    ASSERT_TRUE(vltest::waitFor([&] { return (diff = receiverDiffers(first_)).empty(); }, 15000))
        << diff << "\n"
        << logs();

    // The times from opening the address to a canvas equal to the screen
    // are printed, for people: the first page starts the browser with it,
    // the second opens in the running browser.
    const auto sinceMs = [](std::chrono::steady_clock::time_point start) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
    };
    const std::string url = "http://127.0.0.1:5801/#k=" + key_;
    const auto started = std::chrono::steady_clock::now();
    const std::string one = openPage(key_);
    ASSERT_FALSE(one.empty()) << logs();
    ASSERT_TRUE(vltest::waitFor(
        [&] { return (diff = canvasDiffers(browser_->eval(one, READ_CANVAS), first_)).empty(); },
        15000))
        << diff << "\n"
        << logs();
    const long long firstMs = sinceMs(started);
    const auto opened = std::chrono::steady_clock::now();
    const std::string two = browser_->open(url);
    ASSERT_FALSE(two.empty()) << logs();
    ASSERT_TRUE(vltest::waitFor(
        [&] { return (diff = canvasDiffers(browser_->eval(two, READ_CANVAS), first_)).empty(); },
        15000))
        << diff << "\n"
        << logs();
    std::printf("first picture: %lld ms (browser started with the address), %lld ms (page opened "
                "in the running browser)\n",
                firstMs, sinceMs(opened));

    // A change on the screen reaches the receiver and both pages.
    const std::vector<uint32_t> second = screenPicture(14);
    painter_->putImage(0, 0, WIDTH, HEIGHT, second.data());
    painter_->sync();
    EXPECT_TRUE(vltest::waitFor([&] { return (diff = receiverDiffers(second)).empty(); }, 15000))
        << diff << "\n"
        << logs();
    for (const std::string& session : {one, two}) {
        EXPECT_TRUE(vltest::waitFor(
            [&] {
                return (diff = canvasDiffers(browser_->eval(session, READ_CANVAS), second)).empty();
            },
            15000))
            << diff << "\n"
            << logs();
        EXPECT_EQ(state(session), "watching");
    }
    // Two pages joined, and no viewer was refused, replaced or ended.
    const std::string log = mirrorLog();
    EXPECT_EQ(webLines(log), "web: 127.0.0.1: viewer joined\nweb: 127.0.0.1: viewer joined\n")
        << log;
    EXPECT_EQ(linesWith(log, "replaced") + linesWith(log, "ended") + linesWith(log, "refused"), "")
        << log;
    // The receiver's viewer connected once and is still connected.
    EXPECT_EQ(occurrences(receiver_.output(), "viewer connected"), 1u) << logs();
    EXPECT_EQ(linesWith(receiver_.output(), "viewer ended"), "") << logs();

    saveScreenshot(two);
}

// With room for two viewers, a third page is refused at its RFB handshake
// and its status shows the sender's reason; the two watching stay.
TEST_F(BrowserView, APagePastTheLimitShowsTheSendersReason)
{
    startServer(WIDTH, HEIGHT, {"--viewers", "2"});
    const std::string url = "http://127.0.0.1:5801/#k=" + key_;
    std::vector<std::string> sessions = {openPage(key_)};
    ASSERT_FALSE(sessions[0].empty()) << logs();
    ASSERT_TRUE(vltest::waitFor([&] { return state(sessions[0]) == "watching"; }, 15000)) << logs();
    sessions.push_back(browser_->open(url));
    ASSERT_TRUE(vltest::waitFor([&] { return state(sessions[1]) == "watching"; }, 15000))
        << state(sessions[1]) << "\n"
        << logs();
    sessions.push_back(browser_->open(url));
    ASSERT_TRUE(vltest::waitFor([&] { return state(sessions[2]) == "refused"; }, 15000))
        << state(sessions[2]) << "\n"
        << logs();
    EXPECT_EQ(status(sessions[2]),
              "The sender refused this viewer: This screen has 2 viewers already, the most it "
              "takes.");
    EXPECT_NE(canvasDiffers(browser_->eval(sessions[2], READ_CANVAS), first_), "");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(state(sessions[i]), "watching");
        EXPECT_EQ(canvasDiffers(browser_->eval(sessions[i], READ_CANVAS), first_), "");
    }
    EXPECT_EQ(occurrences(server_.output(), "refused: 2 viewers watch already"), 1u) << logs();
}

// With room for one viewer a second page replaces the first, whose status
// says its picture was ended (not that the sender stopped).
TEST_F(BrowserView, WithRoomForOneTheReplacedPageSaysItsPictureEnded)
{
    startServer(WIDTH, HEIGHT, {"--viewers", "1"});
    const std::string first = openPage(key_);
    ASSERT_FALSE(first.empty()) << logs();
    ASSERT_TRUE(vltest::waitFor([&] { return state(first) == "watching"; }, 15000)) << logs();
    const std::string second = browser_->open("http://127.0.0.1:5801/#k=" + key_);
    ASSERT_TRUE(vltest::waitFor([&] { return state(second) == "watching"; }, 15000))
        << state(second) << "\n"
        << logs();
    ASSERT_TRUE(vltest::waitFor([&] { return state(first) == "stopped"; }, 10000)) << logs();
    EXPECT_EQ(status(first), "The sender ended this viewer's picture.");
    EXPECT_EQ(occurrences(server_.output(), "replaced by viewer"), 1u) << logs();
}

// Without --web nothing listens on 5801; with it, the web port answers
// beside the RFB port.
TEST(WebPortProgram, NothingListensOn5801WithoutWeb)
{
    char tmpl[] = "/tmp/vlm-webport-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ChildProcess plain;
    ASSERT_TRUE(plain.start({VLSERVER_PATH, "--synthetic=64x48"}, dir + "/plain.log"));
    int rfb = -1;
    ASSERT_TRUE(vltest::waitFor([&] { return (rfb = vltest::connectLoopback(5901)) >= 0; }, 10000));
    close(rfb);
    EXPECT_EQ(vltest::connectLoopback(5801), -1);
    EXPECT_EQ(plain.output().find("Browsers watch at"), std::string::npos);
    plain.stop(SIGTERM);

    ChildProcess web;
    ASSERT_TRUE(web.start({VLSERVER_PATH, "--synthetic=64x48", "--web"}, dir + "/web.log"));
    int sock = -1;
    ASSERT_TRUE(
        vltest::waitFor([&] { return (sock = vltest::connectLoopback(5801)) >= 0; }, 10000));
    close(sock);
    EXPECT_TRUE(vltest::waitFor([&] { return !printedKey(web.output()).empty(); }, 5000))
        << web.output();
    web.stop(SIGTERM);
    std::system(("rm -rf " + dir).c_str());
}

// vlmirror --web: the address with its key is on the terminal; the log
// file holds the web port's lines, a browser's included, but not the key.
TEST(WebPortProgram, TheKeyReachesTheTerminalButNeverTheLogFile)
{
    char tmpl[] = "/tmp/vlm-webkey-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    setenv("XDG_STATE_HOME", dir.c_str(), 1);
    ChildProcess mirror;
    ASSERT_TRUE(
        mirror.start({VLMIRROR_PATH, "--receiver", "127.0.0.1", "--synthetic", "64x48", "--web"},
                     dir + "/terminal.txt"));
    std::string key;
    ASSERT_TRUE(
        vltest::waitFor([&] { return !(key = printedKey(mirror.output())).empty(); }, 15000))
        << mirror.output();
    // A browser with the key joins (its line goes to the file).
    const int sock = vltest::connectLoopback(5801);
    ASSERT_GE(sock, 0);
    vltest::sendAll(sock, "GET /websockify?k=" + key +
                              " HTTP/1.1\r\nHost: 127.0.0.1:5801\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    const std::string logPath = dir + "/vlmirror/vlmirror.log";
    EXPECT_TRUE(vltest::waitFor(
        [&] {
            return vltest::readFileOr(logPath, "").find("web: 127.0.0.1: viewer joined") !=
                   std::string::npos;
        },
        10000))
        << vltest::readFileOr(logPath, "(no log file)");
    close(sock);
    mirror.stop(SIGTERM);
    const std::string log = vltest::readFileOr(logPath, "");
    EXPECT_NE(log.find("web: listening on port 5801"), std::string::npos) << log;
    EXPECT_NE(log.find("Mirroring to receiver 127.0.0.1"), std::string::npos) << log;
    EXPECT_EQ(log.find(key), std::string::npos) << log;
    EXPECT_EQ(log.find("#k="), std::string::npos) << log;
    EXPECT_EQ(occurrences(mirror.output(), key), 1u) << mirror.output();
    unsetenv("XDG_STATE_HOME");
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
