#include "tests/wayland/wayland_session.h"

#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vltest {

namespace {

// How long one part may take to come up.  Generous: the machine may be busy
// building while the tests run.
constexpr int READY_TIMEOUT_MS = 30000;

constexpr const char* PERMISSION_STORE = "/usr/libexec/xdg-permission-store";
constexpr const char* PORTAL_FRONTEND = "/usr/libexec/xdg-desktop-portal";
constexpr const char* PERMISSION_STORE_NAME = "org.freedesktop.impl.portal.PermissionStore";

// The last lines of a log, for error messages.
std::string tail(const std::string& text, int lines)
{
    // Walks back one newline per wanted line: "a\nb\nc" with 2 finds the breaks at 3 and 1 and
    // returns "b\nc". Text with fewer breaks comes back whole, and the pos > 0 test keeps pos - 1
    // from wrapping around on empty text.
    size_t pos = text.size();
    while (lines > 0 && pos > 0) {
        pos = text.rfind('\n', pos - 1);
        if (pos == std::string::npos) {
            return text;
        }
        --lines;
    }
    return text.substr(pos == 0 ? 0 : pos + 1);
}

}  // namespace

std::string WaylandSession::backendProgram() { return VLTEST_PORTAL_BACKEND; }

std::string WaylandSession::patternClientProgram() { return VLTEST_PATTERN_CLIENT; }

// Built from folder_ and busAddress_ at each call, so it describes a session only between start()
// and stop(), which clears both.
std::vector<std::pair<std::string, std::string>> WaylandSession::environment() const
{
    return {
        {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
        {"XDG_RUNTIME_DIR", folder_ + "/runtime"},
        {"WAYLAND_DISPLAY", "wayland-0"},
        {"XDG_SESSION_TYPE", "wayland"},
        {"XDG_CURRENT_DESKTOP", DESKTOP_NAME},
        {"XDG_STATE_HOME", folder_ + "/home/.local/state"},
        {"HOME", folder_ + "/home"},
    };
}

void WaylandSession::applyToThisProcess() const
{
    for (const auto& [name, value] : environment()) {
        setenv(name.c_str(), value.c_str(), 1);
    }
    unsetenv("DISPLAY");
}

// "env -u DISPLAY NAME=value... " for the programs of the session.  The
// compositor makes the Wayland display, so it runs without WAYLAND_DISPLAY.
std::vector<std::string> WaylandSession::envArgs(bool withWaylandDisplay) const
{
    // env wants its -u options before the assignments, and the caller appends the program after
    // them. env then replaces itself with that program, so the child's process id is the program's
    // own and signals reach it directly.
    std::vector<std::string> args = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"};
    for (const auto& [name, value] : environment()) {
        if (name != "WAYLAND_DISPLAY" || withWaylandDisplay) {
            args.push_back(name + "=" + value);
        }
    }
    args.push_back("XDG_DATA_HOME=" + folder_ + "/home/.local/share");
    args.push_back("XDG_CONFIG_HOME=" + folder_ + "/home/.config");
    args.push_back("XDG_DESKTOP_PORTAL_DIR=" + folder_ + "/portals");
    args.push_back("VLTEST_BACKEND_CONTROL=" + folder_ + "/backend-control");
    args.push_back("VLTEST_BACKEND_LOG=" + folder_ + "/backend-events");
    // Settings stay in memory: no settings daemon is on the private bus.
    args.push_back("GSETTINGS_BACKEND=memory");
    return args;
}

bool WaylandSession::startClient(ChildProcess& child, const std::vector<std::string>& args,
                                 const std::string& logPath) const
{
    std::vector<std::string> all = envArgs(true);
    all.insert(all.end(), args.begin(), args.end());
    return child.start(all, logPath);
}

bool WaylandSession::fail(const std::string& what, const Part* pPart)
{
    // The message has to be complete before stop(): that call destroys the Part behind pPart and
    // deletes the logs. stop() leaves error_ alone, so the text outlives the session.
    error_ = what;
    if (pPart != nullptr) {
        error_ += "; " + pPart->name + " said:\n" + tail(pPart->process.output(), 15);
    }
    stop();
    return false;
}

bool WaylandSession::startPart(const std::string& name, const std::vector<std::string>& args)
{
    // The part joins parts_ only once its process has started, after which callers find it as
    // parts_.back(). True means started, not ready; the waitFor functions below settle that.
    auto part = std::make_unique<Part>();
    part->name = name;
    part->logPath = folder_ + "/log/" + name + ".log";
    std::vector<std::string> all = envArgs(false);
    all.insert(all.end(), args.begin(), args.end());
    if (!part->process.start(all, part->logPath)) {
        return fail("cannot start " + name, nullptr);
    }
    parts_.push_back(std::move(part));
    return true;
}

bool WaylandSession::nameHasOwner(const std::string& busName) const
{
    // Makes a new connection for each poll, since an early one may fail while the bus is not
    // listening yet. Any error counts as "not owned", which the polling caller takes as "not yet".
    sd_bus* pBus = nullptr;
    if (sd_bus_new(&pBus) < 0) {
        return false;
    }
    bool owned = false;
    if (sd_bus_set_address(pBus, busAddress_.c_str()) >= 0 && sd_bus_set_bus_client(pBus, 1) >= 0 &&
        sd_bus_start(pBus) >= 0) {
        sd_bus_message* pReply = nullptr;
        // sd-bus stores a "b" value in an int, so a bool here would be overrun.
        int has = 0;
        if (sd_bus_call_method(pBus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", nullptr, &pReply, "s",
                               busName.c_str()) >= 0 &&
            sd_bus_message_read(pReply, "b", &has) >= 0) {
            owned = has != 0;
        }
        sd_bus_message_unref(pReply);
    }
    sd_bus_flush_close_unref(pBus);
    return owned;
}

bool WaylandSession::waitForName(const std::string& busName, Part& part)
{
    // The wait also ends when the process exits, so a crash is reported at once and not after 30
    // seconds. That is why the process id is looked at afterwards: it tells a part that is up from
    // one that has ended, and picks the wording of the error.
    const bool up = waitFor([&] { return nameHasOwner(busName) || part.process.waitExit(0); },
                            READY_TIMEOUT_MS);
    if (up && part.process.pid() > 0) {
        return true;
    }
    return fail(part.name + (part.process.pid() > 0 ? " did not take " : " ended before taking ") +
                    busName + " on the session bus",
                &part);
}

bool WaylandSession::waitForFile(const std::string& path, Part& part)
{
    // Shows only that the file exists, not that anyone answers on the socket; startBus() and the
    // compositor step therefore wait for a bus name as well.
    const bool up =
        waitFor([&] { return access(path.c_str(), F_OK) == 0 || part.process.waitExit(0); },
                READY_TIMEOUT_MS);
    if (up && part.process.pid() > 0) {
        return true;
    }
    return fail(part.name + (part.process.pid() > 0 ? " did not make " : " ended before making ") +
                    path,
                &part);
}

int WaylandSession::runToEnd(const std::string& name, const std::vector<std::string>& args,
                             std::string* pOutput) const
{
    const std::string logPath = folder_ + "/log/" + name + ".log";
    std::vector<std::string> all = envArgs(false);
    all.insert(all.end(), args.begin(), args.end());
    // The qualifier is needed: inside the class the plain name means this member, which hides the
    // free function. On -1 *pOutput keeps its old value.
    const int status = vltest::runToEnd(all, logPath, 10000);
    if (status == -1) {
        return -1;
    }
    *pOutput = readFile(logPath);
    return status;
}

// WirePlumber is ready when PipeWire lists it as a client.
bool WaylandSession::waitForSessionManager(Part& part)
{
    // Each poll runs pw-cli anew. A failing pw-cli counts as "not ready yet", and the quotes in
    // the search text make it match the whole property value, not a longer name that contains it.
    const bool up = waitFor(
        [&] {
            std::string output;
            return (runToEnd("pw-cli", {"pw-cli", "ls", "Client"}, &output) == 0 &&
                    output.find("\"WirePlumber\"") != std::string::npos) ||
                   part.process.waitExit(0);
        },
        READY_TIMEOUT_MS);
    if (up && part.process.pid() > 0) {
        return true;
    }
    return fail(part.name + " did not connect to PipeWire", &part);
}

bool WaylandSession::startBus()
{
    const std::string services = folder_ + "/services";
    mkdir(services.c_str(), 0755);
    // Only the permission store may be started by the bus; the portal front
    // end is not, so that "no portal" means none.
    if (!writeFile(services + "/" + PERMISSION_STORE_NAME + ".service",
                   std::string("[D-BUS Service]\nName=") + PERMISSION_STORE_NAME +
                       "\nExec=" + PERMISSION_STORE + "\n")) {
        return fail("cannot write the bus's service file", nullptr);
    }
    const std::string socket = folder_ + "/bus";
    const std::string config = folder_ + "/bus.conf";
    const std::string text =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>unix:path=" +
        socket +
        "</listen>\n"
        "  <servicedir>" +
        services +
        "</servicedir>\n"
        "  <policy context=\"default\">\n"
        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n"
        "    <allow own=\"*\"/>\n"
        "  </policy>\n"
        "</busconfig>\n";
    if (!writeFile(config, text)) {
        return fail("cannot write the bus configuration", nullptr);
    }
    // Set before the daemon starts, because envArgs() puts the address into every child's
    // environment and nameHasOwner() connects to it.
    busAddress_ = "unix:path=" + socket;
    if (!startPart("dbus-daemon",
                   {"dbus-daemon", "--nofork", "--print-address", "--config-file=" + config})) {
        return false;
    }
    // The socket file can appear before the daemon accepts connections. The bus owns the name
    // org.freedesktop.DBus itself, so the second wait succeeds as soon as it answers calls.
    Part& part = *parts_.back();
    if (!waitForFile(socket, part)) {
        return false;
    }
    return waitForName("org.freedesktop.DBus", part);
}

bool WaylandSession::start(const WaylandSessionOptions& options)
{
    // Ends an earlier session first, so a second start() leaks neither processes nor the old
    // folder.
    stop();
    error_.clear();
    char folderTemplate[] = "/tmp/vltest-wayland-XXXXXX";
    if (mkdtemp(folderTemplate) == nullptr) {
        error_ = "mkdtemp failed";
        return false;
    }
    folder_ = folderTemplate;
    // Parents stand before their children in this list, as mkdir() makes one level at a time.
    for (const char* sub : {"/runtime", "/home", "/home/.local", "/home/.local/share",
                            "/home/.local/state", "/home/.config", "/portals", "/log"}) {
        mkdir((folder_ + sub).c_str(), 0700);
    }
    // mkdir() modes are cut by the umask; chmod() sets exactly the 0700 that a runtime folder must
    // have.
    chmod((folder_ + "/runtime").c_str(), 0700);
    setBackendMode("grant");
    clearBackendLog();

    if (!startBus()) {
        return false;
    }
    if (options.pipewire) {
        // The || order matters: parts_.back() is this part only after startPart() succeeded, and
        // after a failure parts_ is empty.
        if (!startPart("pipewire", {"pipewire"}) ||
            !waitForFile(folder_ + "/runtime/pipewire-0", *parts_.back())) {
            return false;
        }
        if (!startPart("wireplumber", {"wireplumber"}) || !waitForSessionManager(*parts_.back())) {
            return false;
        }
    }
    if (options.compositor) {
        const std::string size = std::to_string(options.monitorWidth) + "x" +
                                 std::to_string(options.monitorHeight);
        if (!startPart("mutter", {"mutter", "--headless", "--virtual-monitor", size, "--wayland",
                                  "--no-x11"}) ||
            !waitForName("org.gnome.Mutter.ScreenCast", *parts_.back()) ||
            !waitForFile(folder_ + "/runtime/wayland-0", *parts_.back())) {
            return false;
        }
    }
    if (options.portalBackend) {
        // The front end matches UseIn against XDG_CURRENT_DESKTOP, so both come from DESKTOP_NAME.
        // The file must be there before the front end starts and looks for back ends.
        const std::string portalFile = std::string("[portal]\nDBusName=") + BACKEND_BUS_NAME +
                                       "\nInterfaces=org.freedesktop.impl.portal.ScreenCast;\n"
                                       "UseIn=" +
                                       DESKTOP_NAME + "\n";
        if (!writeFile(folder_ + "/portals/" + DESKTOP_NAME + ".portal", portalFile)) {
            return fail("cannot write the .portal file", nullptr);
        }
        if (!startPart("portal-backend", {backendProgram()}) ||
            !waitForName(BACKEND_BUS_NAME, *parts_.back())) {
            return false;
        }
    }
    if (options.portalFrontend) {
        // The bus could start the store on demand, but then it would be missing from parts_, and
        // pids() and stop() would not know it.
        if (!startPart("permission-store", {PERMISSION_STORE, "--replace"}) ||
            !waitForName(PERMISSION_STORE_NAME, *parts_.back())) {
            return false;
        }
        if (!startPart("portal-frontend", {PORTAL_FRONTEND, "--replace"}) ||
            !waitForName("org.freedesktop.portal.Desktop", *parts_.back())) {
            return false;
        }
    }
    return true;
}

void WaylandSession::stop()
{
    // Users go before what they use, the bus last. The folder is removed only when no part is left
    // that might write into it. The error_code overload does not throw on a file system error,
    // which matters because the destructor calls this. A second call finds nothing to do.
    while (!parts_.empty()) {
        parts_.back()->process.stop(SIGTERM);
        parts_.pop_back();
    }
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        folder_.clear();
    }
    busAddress_.clear();
}

std::vector<pid_t> WaylandSession::pids() const
{
    std::vector<pid_t> ids;
    for (const auto& part : parts_) {
        ids.push_back(part->process.pid());
    }
    return ids;
}

pid_t WaylandSession::pidOf(const std::string& name) const
{
    for (const auto& part : parts_) {
        // A part stays in parts_ after its process has ended, so a matching name is not enough.
        if (part->name == name && part->process.exitStatus() == -1) {
            return part->process.pid();
        }
    }
    return -1;
}

void WaylandSession::setBackendMode(const std::string& word) const
{
    // Replaces the earlier word, and may be called while the back end runs. It needs a started
    // session, since the path is built from folder_.
    writeFile(folder_ + "/backend-control", word + "\n");
}

std::vector<std::string> WaylandSession::backendLog() const
{
    std::vector<std::string> lines;
    std::istringstream in(readFile(folder_ + "/backend-events"));
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

void WaylandSession::clearBackendLog() const { writeFile(folder_ + "/backend-events", ""); }

}  // namespace vltest
