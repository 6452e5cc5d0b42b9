#include "tests/support/xvfb_server.h"

#include <algorithm>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>

namespace {

// A server leaves a socket and a lock file, and either one marks the number as taken. The answer
// is only a first filter, since another program may take the number right afterwards; launch copes
// with that.
bool displayNumberFree(int number)
{
    char path[64];
    snprintf(path, sizeof path, "/tmp/.X11-unix/X%d", number);
    if (access(path, F_OK) == 0) {
        return false;
    }
    snprintf(path, sizeof path, "/tmp/.X%d-lock", number);
    return access(path, F_OK) != 0;
}

// The process id written in a display's lock file, or -1.
pid_t lockOwner(int number)
{
    char path[64];
    snprintf(path, sizeof path, "/tmp/.X%d-lock", number);
    FILE* file = fopen(path, "r");
    if (file == nullptr) {
        return -1;
    }
    long pid = -1;
    if (fscanf(file, "%ld", &pid) != 1) {
        pid = -1;
    }
    fclose(file);
    return static_cast<pid_t>(pid);
}

void sleepMs(int ms)
{
    // The nanosecond field must stay below one second, so 1500 ms is split into 1 s and 500000000
    // ns.
    timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

}  // namespace

// Searches from 900 up, clear of the numbers launch uses (100 to 538). Nothing is reserved: the
// number is free only at the time of the look.
int XvfbServer::unusedDisplayNumber()
{
    for (int number = 900; number < 1000; ++number) {
        if (displayNumberFree(number)) {
            return number;
        }
    }
    return 999;
}

bool XvfbServer::start(int width, int height, int depth, const std::vector<std::string>& extraArgs)
{
    char screen[64];
    snprintf(screen, sizeof screen, "%dx%dx%d", width, height, depth);
    // -noreset matters for the cursor set below: without it the server would reset when its last
    // client leaves and forget the cursor.
    std::vector<std::string> args = {"-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    if (!launch("Xvfb", args)) {
        return false;
    }
    // The pointer, which the capture draws into the picture, would cover
    // what these tests draw: the root window gets an invisible cursor (a
    // 1 x 1 image with an empty mask), which stays after this client leaves.
    // The pointer's own tests use startXorgDummy.
    xcb_connection_t* conn = xcb_connect(name_.c_str(), nullptr);
    if (xcb_connection_has_error(conn) == 0) {
        const xcb_screen_t* root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
        const xcb_pixmap_t pixmap = xcb_generate_id(conn);
        // Depth 1, because a cursor's source and mask must both be bitmaps.
        xcb_create_pixmap(conn, 1, pixmap, root->root, 1, 1);
        // A new pixmap's content is undefined: clear it.
        const xcb_gcontext_t gc = xcb_generate_id(conn);
        const uint32_t zero[] = {0};
        xcb_create_gc(conn, gc, pixmap, XCB_GC_FOREGROUND, zero);
        const xcb_rectangle_t all = {0, 0, 1, 1};
        xcb_poly_fill_rectangle(conn, pixmap, gc, 1, &all);
        xcb_free_gc(conn, gc);
        const xcb_cursor_t cursor = xcb_generate_id(conn);
        // The cleared pixmap serves as source and mask. A mask bit of 0 leaves the screen pixel as
        // it is, so the colours do not matter.
        xcb_create_cursor(conn, cursor, pixmap, pixmap, 0, 0, 0, 0, 0, 0, 0, 0);
        const uint32_t values[] = {cursor};
        xcb_change_window_attributes(conn, root->root, XCB_CW_CURSOR, values);
        // This gives up the id only; the server keeps the cursor for as long as the root window
        // uses it.
        xcb_free_cursor(conn, cursor);
        xcb_free_pixmap(conn, pixmap);
        // The reply comes after the server has handled the requests before it, so the cursor is in
        // place when start returns.
        free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    }
    // xcb_connect returns an object even when it fails, so it is released on both paths.
    xcb_disconnect(conn);
    return true;
}

bool XvfbServer::startXorgDummy()
{
    // Deletes the folder of an earlier start while folder_ still names it.
    stop();
    // mkdtemp writes the real name over the six X, so this must be a writable array.
    char folder[] = "/tmp/vltest-xorg-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        error_ = "no folder for the Xorg configuration";
        return false;
    }
    folder_ = folder;
    const std::string config = folder_ + "/xorg.conf";
    FILE* file = fopen(config.c_str(), "w");
    if (file == nullptr) {
        error_ = "cannot write " + config;
        return false;
    }
    // No input devices from the system (the tests move the pointer through
    // XTEST); a 3840 x 1080 virtual screen holds both monitors.
    fputs("Section \"ServerFlags\"\n"
          "    Option \"AutoAddDevices\" \"false\"\n"
          "    Option \"AutoAddGPU\" \"false\"\n"
          "EndSection\n"
          "Section \"Device\"\n"
          "    Identifier \"dummy\"\n"
          "    Driver \"dummy\"\n"
          "    VideoRam 65536\n"
          "EndSection\n"
          "Section \"Monitor\"\n"
          "    Identifier \"monitor\"\n"
          "    HorizSync 5.0 - 1000.0\n"
          "    VertRefresh 5.0 - 200.0\n"
          "EndSection\n"
          "Section \"Screen\"\n"
          "    Identifier \"screen\"\n"
          "    Device \"dummy\"\n"
          "    Monitor \"monitor\"\n"
          "    DefaultDepth 24\n"
          "    SubSection \"Display\"\n"
          "        Depth 24\n"
          "        Virtual 3840 1080\n"
          "    EndSubSection\n"
          "EndSection\n",
          file);
    fclose(file);
    const std::vector<std::string> args = {"-config",   config, "-logfile", folder_ + "/xorg.log",
                                           "-nolisten", "tcp",  "-noreset"};
    if (!launch("Xorg", args)) {
        error_ += " (Xorg with the dummy driver; its log: " + folder_ + "/xorg.log)";
        return false;
    }
    // DUMMY1 must be given the mode before the second call can select it. The monitors then stand
    // side by side: DUMMY0 covers x 0 to 1919, and DUMMY1, the primary one, 1920 to 3839.
    if (!xrandr("--addmode DUMMY1 1920x1080") ||
        !xrandr("--output DUMMY0 --mode 1920x1080 --pos 0x0 --output DUMMY1 --mode 1920x1080 "
                "--pos 1920x0 --primary")) {
        error_ = "xrandr could not set up the two monitors";
        return false;
    }
    return true;
}

// No shell takes part: the text is split at white space, so a single argument cannot contain any.
// env sets DISPLAY for xrandr alone and leaves this process's environment as it is.
bool XvfbServer::xrandr(const std::string& arguments) const
{
    std::vector<std::string> args = {"env", "DISPLAY=" + name_, "xrandr"};
    std::istringstream words(arguments);
    std::string word;
    while (words >> word) {
        args.push_back(word);
    }
    // A wait status of 0 means a normal exit with code 0; the -1 for no start or a timeout counts
    // as failure too.
    return vltest::runToEnd(args, "/dev/null", 30000) == 0;
}

bool XvfbServer::launch(const char* program, const std::vector<std::string>& programArgs)
{
    // A server already running is stopped; the configuration folder made
    // for this start stays.
    const std::string folder = folder_;
    // stop() deletes whatever folder_ names, so the name is hidden from it during the call.
    folder_.clear();
    stop();
    folder_ = folder;
    // Spread concurrent test programs over different numbers.
    const int first = 100 + static_cast<int>(getpid() % 400);
    for (int attempt = 0; attempt < 40; ++attempt) {
        const int number = first + attempt;
        if (!displayNumberFree(number)) {
            continue;
        }
        char nameText[16];
        snprintf(nameText, sizeof nameText, ":%d", number);
        const std::string name = nameText;
        std::vector<std::string> args = {program, name};
        args.insert(args.end(), programArgs.begin(), programArgs.end());
        if (!process_.start(args, "/dev/null")) {
            error_ = "fork failed";
            return false;
        }

        // Wait up to 10 s for the server to accept a connection; if it exits
        // (another program took the number meanwhile) try the next number.
        for (int waited = 0; waited < 10000; waited += 20) {
            // This look also reaps a server that has ended, so its status can be read at once.
            if (process_.waitExit(0)) {
                const int status = process_.exitStatus();
                // 127 is what the child gives when execvp failed; another display number would not
                // help, so the search ends.
                if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
                    error_ = std::string(program) + " could not be run";
                    return false;
                }
                // Leaves only the waiting loop; the outer loop goes on with the next number.
                break;
            }
            // Up when the lock names our child (not a server that another
            // program started on the same number) and a client gets in.
            if (lockOwner(number) == process_.pid()) {
                xcb_connection_t* conn = xcb_connect(name.c_str(), nullptr);
                const bool up = xcb_connection_has_error(conn) == 0;
                xcb_disconnect(conn);
                if (up) {
                    name_ = name;
                    return true;
                }
            }
            sleepMs(20);
            // In the last round (waited 9980) a server that is still not up is stopped, before the
            // next number is tried.
            if (waited + 20 >= 10000) {
                process_.stop(SIGTERM);
            }
        }
    }
    error_ = std::string("no ") + program + " came up on a free display number";
    return false;
}

void XvfbServer::stop()
{
    // The server ends before its folder goes, as Xorg keeps its log there. With nothing running
    // and no folder, stop has nothing to do, so it may be called twice.
    process_.stop(SIGTERM);
    name_.clear();
    if (!folder_.empty()) {
        std::error_code failure;
        // With an error code passed in, remove_all reports a failure there and does not throw a
        // filesystem error.
        std::filesystem::remove_all(folder_, failure);
        if (failure) {
            fprintf(stderr, "%s not removed\n", folder_.c_str());
        }
        folder_.clear();
    }
}

// A failed connection leaves conn_ null, which the destructor tests; the drawing methods need a
// live connection.
XPainter::XPainter(const std::string& displayName)
{
    int screenNumber = 0;
    conn_ = xcb_connect(displayName.c_str(), &screenNumber);
    if (xcb_connection_has_error(conn_) != 0) {
        xcb_disconnect(conn_);
        conn_ = nullptr;
        return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    // The iterator begins at screen 0, and xcb_connect took the wanted number from the display
    // name: ":5.1" means one step.
    for (int i = 0; i < screenNumber; ++i) {
        xcb_screen_next(&it);
    }
    root_ = it.data->root;
    visual_ = it.data->root_visual;
    gc_ = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc_, root_, 0, nullptr);
}

XPainter::~XPainter()
{
    if (conn_ != nullptr) {
        xcb_free_gc(conn_, gc_);
        xcb_disconnect(conn_);
    }
}

// Paints on the root window itself. A graphics context clips to child windows by default, so
// windows made by window() are not painted over. Coordinates and sizes travel as 16-bit values and
// must fit.
void XPainter::fill(int x, int y, int width, int height, uint32_t colour)
{
    const uint32_t values[] = {colour};
    xcb_change_gc(conn_, gc_, XCB_GC_FOREGROUND, values);
    const xcb_rectangle_t rect = {static_cast<int16_t>(x), static_cast<int16_t>(y),
                                  static_cast<uint16_t>(width), static_cast<uint16_t>(height)};
    xcb_poly_fill_rectangle(conn_, root_, gc_, 1, &rect);
}

uint32_t XPainter::window(int x, int y, int width, int height, uint32_t colour)
{
    const xcb_window_t id = xcb_generate_id(conn_);
    // The values must follow the order of the mask bits, background pixel first. The 1 is
    // override-redirect, which keeps a window manager from moving or framing the window.
    const uint32_t values[] = {colour, 1};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, id, root_, static_cast<int16_t>(x),
                      static_cast<int16_t>(y), static_cast<uint16_t>(width),
                      static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual_,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(conn_, id);
    return id;
}

void XPainter::move(uint32_t window, int x, int y)
{
    // A negative position survives the cast: -5 becomes 0xfffffffb, and the server reads the low
    // 16 bits as a signed -5.
    const uint32_t values[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
    xcb_configure_window(conn_, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
}

void XPainter::putImage(int x, int y, int width, int height, const uint32_t* pixels)
{
    const int rows = std::max(1, 60000 / std::max(1, width));
    for (int r = 0; r < height; r += rows) {
        const int h = std::min(rows, height - r);
        xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, gc_, static_cast<uint16_t>(width),
                      static_cast<uint16_t>(h), static_cast<int16_t>(x),
                      static_cast<int16_t>(y + r), 0, 24, static_cast<uint32_t>(width * h * 4),
                      reinterpret_cast<const uint8_t*>(pixels + static_cast<size_t>(r) * width));
    }
}

void XPainter::sync()
{
    // A request with a reply forces out the queue and waits until the server has handled what was
    // sent before it. The answer itself is not needed, and free accepts the null of a broken
    // connection.
    free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}
