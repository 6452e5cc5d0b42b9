// A private Wayland desktop session for one test fixture: its own D-Bus
// session bus, PipeWire with WirePlumber, a headless compositor with one
// virtual monitor, the desktop portal's front end and the test back end of
// its ScreenCast interface (tests/wayland/portal_backend.cpp).  Everything
// lives in one temporary folder, which stop() removes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"

namespace vltest {

struct WaylandSessionOptions {
    // pipewire and wireplumber.
    bool pipewire = true;
    // mutter --headless with one virtual monitor of this size.
    bool compositor = true;
    int monitorWidth = 1280;
    int monitorHeight = 720;
    // The test ScreenCast back end (needs the compositor) and the .portal
    // file that makes the front end use it.  Without it the front end finds
    // no ScreenCast back end.
    bool portalBackend = true;
    // xdg-desktop-portal (with the permission store it keeps restore data
    // in).  Without it no portal answers on the bus at all.
    bool portalFrontend = true;
};

class WaylandSession {
public:
    static constexpr const char* DESKTOP_NAME = "vltest";
    static constexpr const char* BACKEND_BUS_NAME = "org.freedesktop.impl.portal.desktop.vltest";

    WaylandSession() = default;
    ~WaylandSession() { stop(); }
    WaylandSession(const WaylandSession&) = delete;
    WaylandSession& operator=(const WaylandSession&) = delete;

    // Brings up what options ask for and waits until each part is ready.
    // False (with the part and the tail of its log in error()) when one is
    // not; what was started is then stopped again.
    bool start(const WaylandSessionOptions& options = {});
    // Stops every child by its process id, last started first, and removes
    // the folder.
    void stop();

    const std::string& error() const { return error_; }
    const std::string& folder() const { return folder_; }
    const std::string& busAddress() const { return busAddress_; }
    // The process ids of the parts running now, in start order.
    std::vector<pid_t> pids() const;
    // The process id of the named part ("pipewire", "mutter",
    // "portal-backend", ...); -1 when it is not running.
    pid_t pidOf(const std::string& name) const;

    // The variables a client of this session needs.
    std::vector<std::pair<std::string, std::string>> environment() const;
    // setenv()s environment() in this process and unsets DISPLAY.
    void applyToThisProcess() const;

    // Starts a program of the session (its environment set, DISPLAY unset)
    // with its output in logPath.
    bool startClient(ChildProcess& child, const std::vector<std::string>& args,
                     const std::string& logPath) const;

    // The back end's knob: "grant", "cancel", "fail", "refuse-restore",
    // "fake-node" or "slow-picker".
    void setBackendMode(const std::string& word) const;
    // The back end's events so far, one per line ("picker", "restored",
    // "start", "close").
    std::vector<std::string> backendLog() const;
    void clearBackendLog() const;

    // The test programs built with the tests.
    static std::string backendProgram();
    static std::string patternClientProgram();

private:
    // One started part: its name for messages, its process, its log.
    struct Part {
        std::string name;
        std::string logPath;
        ChildProcess process;
    };

    bool fail(const std::string& what, const Part* pPart);
    bool startPart(const std::string& name, const std::vector<std::string>& args);
    bool startBus();
    bool waitForName(const std::string& busName, Part& part);
    bool waitForFile(const std::string& path, Part& part);
    bool waitForSessionManager(Part& part);
    bool nameHasOwner(const std::string& busName) const;
    std::vector<std::string> envArgs(bool withWaylandDisplay) const;
    int runToEnd(const std::string& name, const std::vector<std::string>& args,
                 std::string* pOutput) const;

    std::string folder_;
    std::string busAddress_;
    std::string error_;
    // Parts in the order they were started; std::vector of pointers so that a
    // ChildProcess never moves.
    std::vector<std::unique_ptr<Part>> parts_;
};

}  // namespace vltest
