// The main job end to end, inside a private network namespace so that the
// fixed ports 5901, 8082 and 8173 are free and nothing leaves the machine:
// an Xvfb screen with a scene drawn on it, the receiver emulator on
// 127.0.0.1 and vlmirror --receiver 127.0.0.1.  The receiver's PNG snapshot
// must show the screen (scaled as the run asks), follow a change drawn on
// it, and the run must refuse viewers from other addresses and send the
// Home request when it is stopped with SIGTERM.
#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/loopback.h"
#include "tests/support/xvfb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int SCREEN_WIDTH = 1280;
constexpr int SCREEN_HEIGHT = 720;

using vltest::readFile;
using vltest::waitFor;
using Child = vltest::ChildProcess;

struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // 3 bytes a pixel
    uint32_t at(int x, int y) const
    {
        const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        return (p[0] << 16) | (p[1] << 8) | p[2];
    }
};

bool readPng(const std::string& path, Image* image)
{
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str()))
        return false;
    png.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr)) {
        png_image_free(&png);
        return false;
    }
    image->width = static_cast<int>(png.width);
    image->height = static_cast<int>(png.height);
    image->rgb = std::move(pixels);
    return true;
}

// The scene on the X screen: a full-screen window of coloured blocks, drawn
// and redrawn through its own connection.
class Scene {
public:
    bool open(const std::string& display)
    {
        connection = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(connection))
            return false;
        screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        window = xcb_generate_id(connection);
        const uint32_t values[] = {0x000000, 1};
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0,
                          screen->width_in_pixels, screen->height_in_pixels, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(connection, window);
        gc = xcb_generate_id(connection);
        xcb_create_gc(connection, gc, window, 0, nullptr);
        syncWithServer();
        return true;
    }
    ~Scene()
    {
        if (connection)
            xcb_disconnect(connection);
    }

    void fill(int x, int y, int width, int height, uint32_t rgb)
    {
        xcb_change_gc(connection, gc, XCB_GC_FOREGROUND, &rgb);
        const xcb_rectangle_t rect = {static_cast<int16_t>(x), static_cast<int16_t>(y),
                                      static_cast<uint16_t>(width), static_cast<uint16_t>(height)};
        xcb_poly_fill_rectangle(connection, window, gc, 1, &rect);
        syncWithServer();
    }

    // A desktop-like picture: a backdrop, two "windows" with title bars,
    // text-like stripes and a grid of small tiles.
    void drawDesktop()
    {
        fill(0, 0, SCREEN_WIDTH, SCREEN_HEIGHT, 0x204060);
        fill(40, 30, 420, 300, 0xe0e0e0);
        fill(40, 30, 420, 24, 0x3070c0);
        for (int row = 0; row < 10; ++row)
            fill(56, 70 + row * 24, 120 + (row * 37) % 260, 10, 0x202020);
        fill(500, 200, 700, 440, 0xf0f0d0);
        fill(500, 200, 700, 24, 0xa03030);
        for (int i = 0; i < 12; ++i)
            for (int j = 0; j < 6; ++j)
                fill(520 + i * 56, 240 + j * 64, 48, 56, (i * 0x151b07 + j * 0x0a3317) & 0xffffff);
    }

    // Reads the whole screen back as the X server holds it.
    bool grab(Image* image)
    {
        auto cookie = xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0,
                                    screen->width_in_pixels, screen->height_in_pixels, ~0u);
        xcb_get_image_reply_t* reply = xcb_get_image_reply(connection, cookie, nullptr);
        if (!reply)
            return false;
        const uint8_t* data = xcb_get_image_data(reply);
        image->width = screen->width_in_pixels;
        image->height = screen->height_in_pixels;
        image->rgb.resize(static_cast<size_t>(image->width) * image->height * 3);
        for (int i = 0; i < image->width * image->height; ++i) {
            image->rgb[i * 3] = data[i * 4 + 2];
            image->rgb[i * 3 + 1] = data[i * 4 + 1];
            image->rgb[i * 3 + 2] = data[i * 4];
        }
        free(reply);
        return true;
    }

private:
    void syncWithServer()
    {
        free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }

    xcb_connection_t* connection = nullptr;
    xcb_screen_t* screen = nullptr;
    xcb_window_t window = 0;
    xcb_gcontext_t gc = 0;
};

// Counts the snapshot pixels that differ from the screen scaled to the
// snapshot's size.  Only pixels whose whole source area (plus a margin of
// one pixel) has one colour are compared, so that the check holds for any
// sampling inside that area; compared receives how many were.
int scaledMismatches(const Image& screen, const Image& snapshot, int* compared)
{
    int mismatches = 0;
    *compared = 0;
    for (int y = 0; y < snapshot.height; ++y) {
        const int y0 = std::max(0, y * screen.height / snapshot.height - 1);
        const int y1 = std::min(screen.height - 1, (y + 1) * screen.height / snapshot.height);
        for (int x = 0; x < snapshot.width; ++x) {
            const int x0 = std::max(0, x * screen.width / snapshot.width - 1);
            const int x1 = std::min(screen.width - 1, (x + 1) * screen.width / snapshot.width);
            const uint32_t colour = screen.at(x0, y0);
            bool uniform = true;
            for (int sy = y0; sy <= y1 && uniform; ++sy)
                for (int sx = x0; sx <= x1 && uniform; ++sx)
                    uniform = screen.at(sx, sy) == colour;
            if (!uniform)
                continue;
            ++*compared;
            if (snapshot.at(x, y) != colour)
                ++mismatches;
        }
    }
    return mismatches;
}

class MainJob : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vlmirror-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        snapshot = dir + "/snapshot.png";
        // vlmirror keeps its diagnostic lines in the state folder.
        setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
    }
    void TearDown() override
    {
        mirror.stop(SIGTERM);
        receiver.stop(SIGTERM);
        scene.reset();
        xserver.stop();
        if (HasFailure()) {
            std::fprintf(
                stderr,
                "--- vlmirror output\n%s\n--- vlmirror log file\n%s\n--- vlreceiver output\n%s\n",
                mirror.output().c_str(), mirrorLog().c_str(), receiver.output().c_str());
        } else {
            vltest::runToEnd({"rm", "-rf", dir});
        }
    }

    void startScreen()
    {
        ASSERT_TRUE(xserver.start(SCREEN_WIDTH, SCREEN_HEIGHT, 24)) << xserver.error();
        display = xserver.name();
        scene = std::make_unique<Scene>();
        ASSERT_TRUE(scene->open(display)) << "cannot draw on " << display;
        scene->drawDesktop();
    }

    void startReceiver()
    {
        ASSERT_TRUE(
            receiver.start({VLRECEIVER_PATH, "--snapshot", snapshot, "--snapshot-interval", "0.2"},
                           dir + "/receiver.log"));
        ASSERT_TRUE(waitFor(
            [&] { return receiver.output().find("vlreceiver listening") != std::string::npos; },
            5000));
    }

    void startMirror(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {VLMIRROR_PATH, "--receiver", "127.0.0.1", "--display",
                                         display};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(mirror.start(args, dir + "/mirror.log"));
    }

    // vlmirror's log file: every diagnostic line and status text of the run.
    std::string mirrorLog() const { return readFile(dir + "/state/vlmirror/vlmirror.log"); }

    // Waits for a snapshot that passes check.
    bool waitSnapshot(const std::function<bool(const Image&)>& check, int timeoutMs, Image* last)
    {
        return waitFor(
            [&] {
                Image image;
                if (!readPng(snapshot, &image))
                    return false;
                *last = image;
                return check(image);
            },
            timeoutMs);
    }

    std::string dir;
    std::string snapshot;
    std::string display;
    XvfbServer xserver;
    Child receiver;
    Child mirror;
    std::unique_ptr<Scene> scene;
};

TEST_F(MainJob, SnapshotShowsTheWindowAndFollowsAChange)
{
    startScreen();
    startReceiver();
    startMirror();

    Image screen;
    ASSERT_TRUE(scene->grab(&screen));
    // The default output: a 600 x 400 window at the top-left corner, unscaled.
    Image shot;
    const bool same = waitSnapshot(
        [&](const Image& image) {
            if (image.width != 600 || image.height != 400)
                return false;
            for (int y = 0; y < 400; ++y)
                for (int x = 0; x < 600; ++x)
                    if (image.at(x, y) != screen.at(x, y))
                        return false;
            return true;
        },
        15000, &shot);
    ASSERT_TRUE(same) << "snapshot " << shot.width << "x" << shot.height;

    scene->fill(100, 300, 200, 60, 0xff8000);
    EXPECT_TRUE(waitSnapshot(
        [](const Image& image) {
            return image.width == 600 && image.at(150, 320) == 0xff8000 &&
                   image.at(299, 359) == 0xff8000 && image.at(99, 320) != 0xff8000;
        },
        10000, &shot))
        << "the change did not reach the receiver";

    EXPECT_NE(mirror.output().find("Communicating to server\n"), std::string::npos);
}

TEST_F(MainJob, FitScalesTheWholeScreen)
{
    startScreen();
    startReceiver();
    startMirror({"--fit", "--resolution", "16:9"});

    Image screen;
    ASSERT_TRUE(scene->grab(&screen));
    Image shot;
    int compared = 0;
    int mismatches = -1;
    const bool matched = waitSnapshot(
        [&](const Image& image) {
            if (image.width != 1023 || image.height != 600)
                return false;
            mismatches = scaledMismatches(screen, image, &compared);
            return mismatches == 0;
        },
        15000, &shot);
    EXPECT_TRUE(matched) << "snapshot " << shot.width << "x" << shot.height << ", " << mismatches
                         << " of " << compared << " pixels differ";
    EXPECT_GT(compared, 1023 * 600 / 2);
}

// A raw RFB peer whose socket is bound to the given local address; returns
// the first bytes the server sends, "" when it closes at once, "timeout"
// when nothing comes.
std::string firstBytesFrom5901(const char* localAddress)
{
    const int fd = vltest::connectFrom(localAddress, 5901);
    if (fd < 0)
        return "connect failed";
    std::string result = "timeout";
    if (vltest::waitReadable(fd, 3000)) {
        char buffer[64];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        result = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
    }
    close(fd);
    return result;
}

TEST_F(MainJob, ViewersFromOtherAddressesAreRefused)
{
    startScreen();
    startReceiver();
    startMirror();
    Image shot;
    ASSERT_TRUE(waitSnapshot([](const Image& image) { return image.width == 600; }, 15000, &shot));

    EXPECT_EQ(firstBytesFrom5901("127.0.0.2"), "");
    EXPECT_TRUE(waitFor(
        [&] { return mirrorLog().find("reject client 127.0.0.2(") != std::string::npos; }, 3000));
    EXPECT_NE(mirrorLog().find("reject() "), std::string::npos);

    // The receiver's viewer is still served: a change still reaches it.
    scene->fill(0, 0, 50, 50, 0x00ff00);
    EXPECT_TRUE(waitSnapshot(
        [](const Image& image) { return image.width == 600 && image.at(10, 10) == 0x00ff00; },
        10000, &shot));
    EXPECT_EQ(receiver.output().find("viewer ended"), std::string::npos);
}

// A connection from the receiver's own address that never completes its
// handshake (a port probe, a health check) ends nothing: the receiver's
// stream goes on.
TEST_F(MainJob, PortProbeFromTheReceiversAddressLeavesItsStream)
{
    startScreen();
    startReceiver();
    startMirror();
    Image shot;
    ASSERT_TRUE(waitSnapshot([](const Image& image) { return image.width == 600; }, 15000, &shot));

    EXPECT_EQ(firstBytesFrom5901("127.0.0.1"), "RFB 003.008\n");
    scene->fill(0, 0, 50, 50, 0x0000ff);
    EXPECT_TRUE(waitSnapshot(
        [](const Image& image) { return image.width == 600 && image.at(10, 10) == 0x0000ff; },
        10000, &shot));
    EXPECT_EQ(receiver.output().find("viewer ended"), std::string::npos);
    EXPECT_EQ(mirrorLog().find("replaced by viewer"), std::string::npos);
}

// Reads exactly length bytes within 3 s; fewer when the peer ends first.
std::string readExactly(int fd, size_t length)
{
    std::string bytes;
    while (bytes.size() < length && vltest::waitReadable(fd, 3000)) {
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, length - bytes.size()), 0);
        if (n <= 0)
            break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

// A viewer from localAddress that asks to watch alone (shared flag 0):
// its handshake, a non-incremental request for the whole screen, and the
// first 4 bytes of what answers it ("" when the server ends it).  The
// socket stays open in *fd.
std::string watchAloneFrom(const char* localAddress, int* fd)
{
    *fd = vltest::connectFrom(localAddress, 5901);
    if (*fd < 0 || readExactly(*fd, 12) != "RFB 003.008\n")
        return "no version";
    const char version[] = "RFB 003.008\n";
    const unsigned char none = 1;
    const unsigned char alone = 0;
    send(*fd, version, 12, MSG_NOSIGNAL);
    if (readExactly(*fd, 2) != std::string("\x01\x01", 2))
        return "no security types";
    send(*fd, &none, 1, MSG_NOSIGNAL);
    if (readExactly(*fd, 4) != std::string(4, '\0'))
        return "no security result";
    send(*fd, &alone, 1, MSG_NOSIGNAL);
    const std::string init = readExactly(*fd, 24);
    if (init.size() != 24)
        return "no server init";
    const uint32_t nameLength = (uint32_t{static_cast<uint8_t>(init[20])} << 24) |
                                (uint32_t{static_cast<uint8_t>(init[21])} << 16) |
                                (uint32_t{static_cast<uint8_t>(init[22])} << 8) |
                                static_cast<uint8_t>(init[23]);
    readExactly(*fd, nameLength);
    const unsigned char request[10] = {3,
                                       0,
                                       0,
                                       0,
                                       0,
                                       0,
                                       static_cast<unsigned char>(init[0]),
                                       static_cast<unsigned char>(init[1]),
                                       static_cast<unsigned char>(init[2]),
                                       static_cast<unsigned char>(init[3])};
    send(*fd, request, sizeof request, MSG_NOSIGNAL);
    return readExactly(*fd, 4);
}

// With --allow-any-viewer a viewer of another address watches beside the
// receiver: even one that asks to watch alone ends nothing of the
// receiver's stream.
TEST_F(MainJob, AllowAnyViewerWatchesBesideTheReceiver)
{
    startScreen();
    startReceiver();
    startMirror({"--allow-any-viewer"});
    Image shot;
    ASSERT_TRUE(waitSnapshot([](const Image& image) { return image.width == 600; }, 15000, &shot));

    int other = -1;
    // A FramebufferUpdate (type 0) answers its request.
    EXPECT_EQ(watchAloneFrom("127.0.0.2", &other).substr(0, 1), std::string(1, '\0'));
    scene->fill(0, 0, 50, 50, 0xff00ff);
    EXPECT_TRUE(waitSnapshot(
        [](const Image& image) { return image.width == 600 && image.at(10, 10) == 0xff00ff; },
        10000, &shot));
    EXPECT_EQ(receiver.output().find("viewer ended"), std::string::npos);
    EXPECT_EQ(mirrorLog().find("replaced by viewer"), std::string::npos);
    EXPECT_EQ(mirrorLog().find("asked to watch alone"), std::string::npos);
    if (other >= 0)
        close(other);
}

TEST_F(MainJob, SigtermStopsTheRunAndSendsHome)
{
    startScreen();
    startReceiver();
    startMirror();
    Image shot;
    ASSERT_TRUE(waitSnapshot([](const Image& image) { return image.width == 600; }, 15000, &shot));

    const int status = mirror.stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(mirror.output().find("Server Stopped !!\n"), std::string::npos);
    EXPECT_TRUE(waitFor(
        [&] {
            return receiver.output().find("line=\"GET /vl_ctl?k=65360 HTTP/1.0\"") !=
                   std::string::npos;
        },
        5000));
    EXPECT_NE(receiver.output().find("home closing pid="), std::string::npos);
    // The server's close comes before the Home key; the viewer still ends as
    // stopped by Home, not as a failed stream.
    EXPECT_TRUE(
        waitFor([&] { return receiver.output().find("viewer ended") != std::string::npos; }, 5000));
    EXPECT_NE(receiver.output().find("viewer ended reason=\"home key\""), std::string::npos);
    EXPECT_EQ(receiver.output().find("viewer error"), std::string::npos);
}

// The terminal of a run shows the status texts and the start line; the log
// file holds those and every diagnostic line; --verbose shows both on the
// terminal.
class Terminal : public MainJob, public testing::WithParamInterface<bool> {};

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST_P(Terminal, StatusOnTheTerminalEverythingInTheLogFile)
{
    const bool verbose = GetParam();
    startScreen();
    startReceiver();
    startMirror(verbose ? std::vector<std::string>{"--verbose"} : std::vector<std::string>{});
    Image shot;
    ASSERT_TRUE(waitSnapshot([](const Image& image) { return image.width == 600; }, 15000, &shot));
    const int status = mirror.stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const std::string startLine =
        "Mirroring to receiver 127.0.0.1, serving 127.0.0.1:5901 at 600x400";
    const std::vector<std::string> userLines = {"Communicating to server", startLine,
                                                "Server Stopped !!"};
    const std::string log = mirrorLog();
    const std::string terminal = mirror.output();
    for (const std::string& line : userLines) {
        EXPECT_NE(terminal.find(line + "\n"), std::string::npos) << line;
        EXPECT_NE(log.find(line + "\n"), std::string::npos) << line;
    }
    // (Not "Starting server:": the first picture can arrive, and the run end,
    // before the timer's first pass prints it.)
    for (const char* diagnostic :
         {"DeInitializing vnc server...\n", "\tvirtual display size 400x600\n",
          "Handling client 127.0.0.1("}) {
        EXPECT_NE(log.find(diagnostic), std::string::npos) << diagnostic;
        EXPECT_EQ(terminal.find(diagnostic) != std::string::npos, verbose) << diagnostic;
    }
    if (!verbose) {
        EXPECT_EQ(linesOf(terminal), userLines) << terminal;
    }
}

INSTANTIATE_TEST_SUITE_P(Run, Terminal, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& paramInfo) {
                             return std::string(paramInfo.param ? "Verbose" : "Plain");
                         });

TEST_F(MainJob, ScreenshotOfTheDialogUnderXvfb)
{
    startScreen();
    const std::string png = dir + "/dialog.png";
    Child shot;
    setenv("DISPLAY", display.c_str(), 1);
    // Qt's platform libraries keep a few blocks to the end of the process.
    setenv("LSAN_OPTIONS", "suppressions=" LSAN_SUPPRESSIONS, 1);
    ASSERT_TRUE(shot.start({VLMIRROR_PATH, "--screenshot", png}, dir + "/shot.log"));
    ASSERT_TRUE(shot.waitExit(20000));
    EXPECT_EQ(shot.exitStatus(), 0) << shot.output();
    Image image;
    ASSERT_TRUE(readPng(png, &image));
    EXPECT_GT(image.width, 200);
    EXPECT_GT(image.height, 150);
}

TEST(FailedStart, ExitsNonZeroWithItsStatusText)
{
    struct Case {
        std::vector<std::string> args;
        bool noDisplay;      // DISPLAY, WAYLAND_DISPLAY and XDG_SESSION_TYPE unset
        const char* status;  // on the terminal and in the log file: the status and its cause
    };
    const Case cases[] = {
        // Only the loopback interface exists: no address on 10.9.8.0/24.
        {{VLMIRROR_PATH, "--receiver", "10.9.8.7", "--synthetic", "320x200"},
         false,
         "Invalid Server ip, pls check !!\n"},
        // A display that does not exist: the capture cannot start.
        {{VLMIRROR_PATH, "--receiver", "127.0.0.1", "--display", ":7999"},
         false,
         "Communicating to server\nUnable to Create Direct3D \n"
         "capture: cannot open X display \":7999\" (xcb error "},
        // No display at all: the terminal says that it is not set.
        {{VLMIRROR_PATH, "--receiver", "127.0.0.1", "--resolution", "4:3"},
         true,
         "Communicating to server\nUnable to Create Direct3D \n"
         "capture: cannot open X display \"\" (xcb error "},
    };
    char pattern[] = "/tmp/vlmirror-e2e-state-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    setenv("XDG_STATE_HOME", pattern, 1);
    const char* displayNames[] = {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"};
    std::vector<std::string> savedDisplay;
    for (const char* name : displayNames)
        savedDisplay.push_back(getenv(name) != nullptr ? getenv(name) : std::string("\1"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[2] + " " + c.args[4]);
        for (size_t i = 0; i < savedDisplay.size(); ++i) {
            if (c.noDisplay)
                unsetenv(displayNames[i]);
            else if (savedDisplay[i] != "\1")
                setenv(displayNames[i], savedDisplay[i].c_str(), 1);
        }
        Child mirror;
        const std::string log = "/tmp/vlmirror-e2e-failed-" + std::to_string(getpid()) + ".log";
        ASSERT_TRUE(mirror.start(c.args, log));
        ASSERT_TRUE(mirror.waitExit(10000));
        EXPECT_TRUE(WIFEXITED(mirror.exitStatus()));
        EXPECT_EQ(WEXITSTATUS(mirror.exitStatus()), 1);
        const std::string output = mirror.output();
        EXPECT_NE(output.find(c.status), std::string::npos) << output;
        const std::string logFile = readFile(std::string(pattern) + "/vlmirror/vlmirror.log");
        EXPECT_NE(logFile.find(c.status), std::string::npos) << logFile;
        EXPECT_EQ(logFile.find("Initializing server"), std::string::npos) << logFile;
        if (c.noDisplay) {
            EXPECT_NE(output.find("), DISPLAY is not set\n"), std::string::npos) << output;
        }
        unlink(log.c_str());
    }
    for (size_t i = 0; i < savedDisplay.size(); ++i) {
        if (savedDisplay[i] != "\1")
            setenv(displayNames[i], savedDisplay[i].c_str(), 1);
    }
    vltest::runToEnd({"rm", "-rf", pattern});
}

// A command line vlmirror refuses ends with status 2, its line and one line
// pointing at --help; --help prints the whole usage.
TEST(CommandLine, ARefusalPointsAtHelpAndHelpPrintsTheUsage)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* output;  // all of it, or its start when help is asked for
    };
    const std::string pointer = "Try 'vlmirror --help' for more information.\n";
    const Case cases[] = {
        {{VLMIRROR_PATH, "--loud"}, 2, "vlmirror: unknown option: --loud\n"},
        {{VLMIRROR_PATH, "--receiver", "127.0.0.1", "--resolution", "21:9"},
         2,
         "vlmirror: --resolution: expected 4:3, 16:9 or pc, not 21:9\n"},
        {{VLMIRROR_PATH, "--help"}, 0, "Usage: vlmirror [--allow-any-viewer]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        Child mirror;
        const std::string log = "/tmp/vlmirror-e2e-options-" + std::to_string(getpid()) + ".log";
        ASSERT_TRUE(mirror.start(c.args, log));
        ASSERT_TRUE(mirror.waitExit(10000));
        EXPECT_TRUE(WIFEXITED(mirror.exitStatus()));
        EXPECT_EQ(WEXITSTATUS(mirror.exitStatus()), c.status);
        const std::string output = mirror.output();
        if (c.status == 2) {
            EXPECT_EQ(output, c.output + pointer);
        } else {
            EXPECT_EQ(output.rfind(c.output, 0), 0u) << output;
            EXPECT_NE(output.find("--no-pointer"), std::string::npos) << output;
            EXPECT_NE(output.find("the receiver is sent the Home key.\n"), std::string::npos)
                << output;
            EXPECT_EQ(output.find(pointer), std::string::npos) << output;
        }
        unlink(log.c_str());
    }
}

// Without a display the dialog cannot be shown: one line says what to do
// instead, with status 2, before anything is opened (no log folder either).
TEST(NoDisplay, DialogAndScreenshotSayWhatToDoInstead)
{
    char pattern[] = "/tmp/vlmirror-e2e-state-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    setenv("XDG_STATE_HOME", pattern, 1);
    const char* names[] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    std::vector<std::string> saved;
    for (const char* name : names) {
        saved.push_back(getenv(name) != nullptr ? getenv(name) : std::string("\1"));
        unsetenv(name);
    }
    const std::vector<std::vector<std::string>> runs = {{VLMIRROR_PATH},
                                                        {VLMIRROR_PATH, "--allow-any-viewer"},
                                                        {VLMIRROR_PATH, "--screenshot", "x.png"}};
    for (const auto& args : runs) {
        SCOPED_TRACE(args.back());
        Child mirror;
        const std::string log = "/tmp/vlmirror-e2e-nodisplay-" + std::to_string(getpid()) + ".log";
        ASSERT_TRUE(mirror.start(args, log));
        ASSERT_TRUE(mirror.waitExit(10000));
        EXPECT_TRUE(WIFEXITED(mirror.exitStatus()));
        EXPECT_EQ(WEXITSTATUS(mirror.exitStatus()), 2);
        EXPECT_EQ(mirror.output(),
                  "vlmirror: no display to show the dialog on (neither DISPLAY nor "
                  "WAYLAND_DISPLAY is set): start it in a desktop session, or use --receiver IP "
                  "to mirror from the command line\n");
        unlink(log.c_str());
    }
    EXPECT_NE(access((std::string(pattern) + "/vlmirror").c_str(), F_OK), 0);
    for (size_t i = 0; i < saved.size(); ++i) {
        if (saved[i] != "\1")
            setenv(names[i], saved[i].c_str(), 1);
    }
    vltest::runToEnd({"rm", "-rf", pattern});
}

// A receiver that does not answer on its set-up port: the start line on the
// terminal says the request was not taken and why; the run goes on.
TEST(ReceiverOff, StartLineSaysTheRequestWasNotTaken)
{
    char pattern[] = "/tmp/vlmirror-e2e-state-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    setenv("XDG_STATE_HOME", pattern, 1);
    Child mirror;
    const std::string log = "/tmp/vlmirror-e2e-off-" + std::to_string(getpid()) + ".log";
    ASSERT_TRUE(
        mirror.start({VLMIRROR_PATH, "--receiver", "127.0.0.1", "--synthetic", "320x200"}, log));
    const std::string startLine =
        "Mirroring to receiver 127.0.0.1, serving 127.0.0.1:5901 at 320x200; the receiver did "
        "not take the set-up request: refused on port 8082, nothing listens there: is the "
        "receiver's app running?\n";
    EXPECT_TRUE(vltest::waitFor(
        [&] { return mirror.output().find(startLine) != std::string::npos; }, 10000))
        << mirror.output();
    kill(mirror.pid(), SIGTERM);
    ASSERT_TRUE(mirror.waitExit(10000));
    EXPECT_EQ(WEXITSTATUS(mirror.exitStatus()), 0) << mirror.output();
    const std::string logFile = readFile(std::string(pattern) + "/vlmirror/vlmirror.log");
    EXPECT_NE(logFile.find(startLine), std::string::npos) << logFile;
    EXPECT_NE(logFile.find("receiver 127.0.0.1 did not take the set-up request: refused"),
              std::string::npos)
        << logFile;
    unlink(log.c_str());
    vltest::runToEnd({"rm", "-rf", pattern});
}

}  // namespace

// Runs the tests in a network namespace of their own, with only a loopback
// interface: CTest starts this program through vlm_add_private_network_tests.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
