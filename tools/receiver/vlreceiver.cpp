// vlreceiver: plays the receiver device on this machine.  It listens for the
// stream set-up request (default port 8082) and the control request (default
// port 8173), answers each with a short HTTP/1.0 reply, and runs a viewer on
// the vnc:// URL it is given: the built-in one (a libvncclient child process
// that writes PNG snapshots) or an external program.
//
// Output lines are meant for people and scripts alike: one event per line,
// a fixed first word, then key=value fields.

#include "common/vl_log.h"
#include "common/vl_number.h"
#include "common/vl_version.h"
#include "tools/receiver/rcv_http.h"
#include "tools/receiver/rcv_viewer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr size_t MAX_CONNECTIONS = 16;
constexpr int VIEWER_GRACE_MS = 3000;  // SIGTERM, then SIGKILL after this

volatile sig_atomic_t g_stop = 0;      // RCV_STOP_* once the process is to end
volatile sig_atomic_t g_inViewer = 0;  // this process is the built-in viewer

// SIGINT and SIGTERM end the emulator, or a viewer; SIGUSR1 is how the
// emulator tells its built-in viewer that the Home key closed it, and means
// nothing to the emulator itself.
void onStopSignal(int signalNumber)
{
    if (signalNumber != SIGUSR1) {
        g_stop = RCV_STOP_QUIT;
    } else if (g_inViewer) {
        g_stop = RCV_STOP_HOME;
    }
}

struct Options {
    std::string address = "127.0.0.1";
    int setupPort = 8082;
    int controlPort = 8173;
    std::string snapshotPath = "vlreceiver-snapshot.png";
    int snapshotIntervalMs = 5000;
    int clientTimeoutMs = 5000;
    int verbose = 0;
    std::vector<std::string> viewer;  // empty: built-in viewer
};

struct Connection {
    int fd;
    RcvService service;
    std::string peer;
    std::string data;
    int64_t deadline;
};

struct Viewer {
    pid_t pid = -1;
    int closing = 0;     // SIGTERM sent
    int64_t killAt = 0;  // when SIGKILL follows
    RcvTarget target{};
};

struct Receiver {
    Options options;
    int listenFd[2] = {-1, -1};  // indexed by RcvService
    int port[2] = {0, 0};
    std::vector<Connection> connections;
    Viewer viewer;
    int havePending = 0;  // a set-up waits for the old viewer to end
    RcvTarget pending{};
};

const char* serviceName(RcvService service) { return service == RCV_SETUP ? "setup" : "control"; }

int64_t nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void usage(FILE* stream)
{
    std::fprintf(
        stream, "usage: vlreceiver [options] [-- VIEWER ARG...]\n"
                "  --address A            listen on IPv4 address A (default 127.0.0.1;\n"
                "                         0.0.0.0 listens on all addresses)\n"
                "  --setup-port N         stream set-up service (default 8082; 0 = any free port)\n"
                "  --control-port N       control service (default 8173; 0 = any free port)\n"
                "  --snapshot PATH        PNG written by the built-in viewer\n"
                "                         (default vlreceiver-snapshot.png; \"\" = none)\n"
                "  --snapshot-interval S  seconds between snapshots (default 5)\n"
                "  --client-timeout S     seconds a client has to send its request (default 5)\n"
                "  --verbose              show the RFB client library's own messages\n"
                "  --version              print the version\n"
                "  -h, --help             print this text\n"
                "  -- VIEWER ARG...       run this program as the viewer instead of the built-in\n"
                "                         one; {host} and {port} in its arguments are replaced.\n"
                "                         It is run directly, without a shell.\n");
}

// Ranges of the numeric options.
constexpr int MAX_PORT = 65535;
constexpr int MIN_INTERVAL_MS = 50;        // 0.05 s
constexpr int MAX_INTERVAL_MS = 86400000;  // a day

enum ParseResult { PARSE_RUN, PARSE_HELP, PARSE_VERSION, PARSE_BAD };

// Reads argv into *options.  PARSE_BAD comes with one line in *error that
// names the option and what it takes.
ParseResult parseOptions(int argc, char** argv, Options* options, std::string* error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            for (++i; i < argc; ++i)
                options->viewer.push_back(argv[i]);
            if (options->viewer.empty()) {
                *error = "-- needs the viewer program after it";
                return PARSE_BAD;
            }
            break;
        }
        if (arg == "-h" || arg == "--help")
            return PARSE_HELP;
        if (arg == "--version")
            return PARSE_VERSION;
        if (arg == "--verbose") {
            options->verbose = 1;
            continue;
        }
        const bool known = arg == "--address" || arg == "--setup-port" || arg == "--control-port" ||
                           arg == "--snapshot" || arg == "--snapshot-interval" ||
                           arg == "--client-timeout";
        if (!known) {
            *error = "unknown option " + arg + " (--help lists the options)";
            return PARSE_BAD;
        }
        if (i + 1 >= argc) {
            *error = arg + " needs a value";
            return PARSE_BAD;
        }
        const char* value = argv[++i];
        bool ok = true;
        std::string takes;
        if (arg == "--address") {
            struct in_addr unused;
            ok = inet_pton(AF_INET, value, &unused) == 1;
            takes = "an IPv4 address like 127.0.0.1";
            if (ok)
                options->address = value;
        } else if (arg == "--setup-port" || arg == "--control-port") {
            ok = vl_parseNumber(value, 0, MAX_PORT,
                                arg == "--setup-port" ? &options->setupPort
                                                      : &options->controlPort) != 0;
            takes = "a whole number from 0 to " + std::to_string(MAX_PORT);
        } else if (arg == "--snapshot") {
            options->snapshotPath = value;
        } else {
            ok = vl_parseSecondsAsMs(value, MIN_INTERVAL_MS, MAX_INTERVAL_MS,
                                     arg == "--snapshot-interval" ? &options->snapshotIntervalMs
                                                                  : &options->clientTimeoutMs) != 0;
            takes = "a number of seconds from 0.05 to 86400 (at most three decimals)";
        }
        if (!ok) {
            *error = arg + " refused: " + value + " is not " + takes;
            return PARSE_BAD;
        }
    }
    return PARSE_RUN;
}

// Opens a listening socket; returns it and stores the bound port, or -1.
int openListener(const std::string& address, int port, int* boundPort)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    socklen_t length = sizeof sa;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&sa), &length) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    *boundPort = ntohs(sa.sin_port);
    return fd;
}

void closeAllSockets(Receiver* r)
{
    for (int& fd : r->listenFd) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    for (Connection& c : r->connections)
        close(c.fd);
    r->connections.clear();
}

void startViewer(Receiver* r, const RcvTarget& target)
{
    const int external = !r->options.viewer.empty();
    std::vector<std::string> args;
    if (external)
        args = rcv_viewerArgv(r->options.viewer, target);
    std::fflush(stdout);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        vl_log("viewer error: fork failed errno=%d\n", errno);
        return;
    }
    if (pid == 0) {
        // Own process group: a Ctrl-C at the terminal reaches only the
        // emulator, which then closes the viewer itself.
        setpgid(0, 0);
        // The handlers and the mask are the viewer's own before the
        // parent-death signal is asked for: a SIGTERM that comes right after
        // must end an external viewer (default action) or stop the built-in
        // one (g_stop), never be lost to the emulator's handler or a mask.
        g_stop = 0;
        g_inViewer = !external;
        if (external) {
            std::signal(SIGINT, SIG_DFL);
            std::signal(SIGTERM, SIG_DFL);
            std::signal(SIGPIPE, SIG_DFL);
            std::signal(SIGUSR1, SIG_DFL);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // The viewer does not outlive the emulator, even one that was
        // killed outright: it is sent SIGTERM when the emulator ends.  The
        // setting survives the exec of an external viewer.  An emulator that
        // ended before the request leaves this process to another parent.
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)
            _exit(1);
        closeAllSockets(r);
        if (external) {
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            vl_log("viewer error: cannot run %s errno=%d\n", rcv_printable(args[0]).c_str(), errno);
            std::fflush(stdout);
            _exit(127);
        }
        RcvViewerOptions viewerOptions{target.host, target.port, r->options.snapshotPath,
                                       r->options.snapshotIntervalMs, r->options.verbose};
        int code = rcv_runViewer(viewerOptions, &g_stop);
        std::fflush(stdout);
        _exit(code);
    }
    setpgid(pid, pid);
    r->viewer.pid = pid;
    r->viewer.closing = 0;
    r->viewer.target = target;
    if (external) {
        std::string shown;
        for (const std::string& a : args) {
            if (!shown.empty())
                shown += ' ';
            shown += rcv_printable(a);
        }
        vl_log("viewer started pid=%d host=%s port=%u kind=external command=\"%s\"\n", pid,
               target.host, target.port, shown.c_str());
    } else {
        vl_log("viewer started pid=%d host=%s port=%u kind=built-in\n", pid, target.host,
               target.port);
    }
}

// Asks the viewer to end: SIGTERM, or for the Home key SIGUSR1 to the
// built-in viewer, so that it can say why it ended.
void closeViewer(Receiver* r, int home = 0)
{
    if (r->viewer.pid < 0 || r->viewer.closing)
        return;
    if (home && r->options.viewer.empty()) {
        kill(r->viewer.pid, SIGUSR1);
    } else {
        kill(-r->viewer.pid, SIGTERM);
    }
    r->viewer.closing = 1;
    r->viewer.killAt = nowMs() + VIEWER_GRACE_MS;
}

// Reaps the viewer when it has ended, escalates a close that takes too long,
// and starts a set-up that waited for the old viewer.
void tendViewer(Receiver* r)
{
    if (r->viewer.pid >= 0) {
        const pid_t pid = r->viewer.pid;
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            // The group may hold helpers the viewer started.  They are ended
            // while the viewer is still unreaped, so its id (the group's id)
            // cannot have passed to another process yet.
            kill(-pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
            if (WIFEXITED(status)) {
                vl_log("viewer exited pid=%d status=%d\n", pid, WEXITSTATUS(status));
            } else {
                vl_log("viewer exited pid=%d signal=%d\n", pid, WTERMSIG(status));
            }
            r->viewer.pid = -1;
        } else if (r->viewer.closing && nowMs() >= r->viewer.killAt) {
            vl_log("viewer killing pid=%d\n", pid);
            kill(-pid, SIGKILL);
            r->viewer.killAt = nowMs() + VIEWER_GRACE_MS;
        }
    }
    if (r->viewer.pid < 0 && r->havePending) {
        r->havePending = 0;
        startViewer(r, r->pending);
    }
}

void respond(Connection* c, int status, const std::string& body)
{
    std::string reply = rcv_response(status, body);
    // One send: the reply is small and the socket buffer is empty.  A client
    // that has already gone (the sender never reads) is not an error.
    ssize_t unused = send(c->fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    (void)unused;
}

// Closes a client after its answer.  Unread request bytes would make the
// close a reset, which can destroy the answer before the client reads it, so
// what is still queued is read and dropped first.
void closeConnection(int fd)
{
    shutdown(fd, SHUT_WR);
    char sink[4096];
    for (int i = 0; i < 16 && recv(fd, sink, sizeof sink, 0) > 0; ++i) {
    }
    close(fd);
}

void handleRequest(Receiver* r, Connection* c, const std::string& head)
{
    vl_log("request peer=%s service=%s line=\"%s\"\n", c->peer.c_str(), serviceName(c->service),
           rcv_printable(rcv_requestLine(head)).c_str());
    RcvDecision d = rcv_decide(head, c->service);
    if (d.status != 200) {
        vl_log("refused peer=%s status=%d reason=\"%s\"\n", c->peer.c_str(), d.status,
               d.reason.c_str());
        respond(c, d.status, d.reason + "\n");
        return;
    }
    switch (d.action) {
    case RCV_OPEN:
        if (r->viewer.pid >= 0) {
            vl_log("viewer replacing pid=%d\n", r->viewer.pid);
            closeViewer(r);
            r->pending = d.target;
            r->havePending = 1;
        } else {
            startViewer(r, d.target);
        }
        break;
    case RCV_HOME:
        r->havePending = 0;
        if (r->viewer.pid >= 0) {
            vl_log("home closing pid=%d\n", r->viewer.pid);
            closeViewer(r, 1);
        } else {
            vl_log("home no viewer\n");
        }
        break;
    case RCV_KEY:
        vl_log("key ignored k=%u\n", d.key);
        break;
    case RCV_NONE:
        break;
    }
    respond(c, 200, "OK\n");
}

void acceptClients(Receiver* r, RcvService service)
{
    for (;;) {
        struct sockaddr_in sa;
        socklen_t length = sizeof sa;
        int fd = accept4(r->listenFd[service], reinterpret_cast<struct sockaddr*>(&sa), &length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
        Connection c{fd, service, std::string(text) + ":" + std::to_string(ntohs(sa.sin_port)),
                     std::string(), nowMs() + r->options.clientTimeoutMs};
        if (r->connections.size() >= MAX_CONNECTIONS) {
            vl_log("busy peer=%s service=%s\n", c.peer.c_str(), serviceName(service));
            respond(&c, 503, "busy\n");
            close(fd);
            continue;
        }
        r->connections.push_back(c);
    }
}

// Reads what a client has sent.  Returns 1 while the connection stays open.
int readClient(Receiver* r, Connection* c)
{
    char buffer[2048];
    for (;;) {
        size_t room = RCV_MAX_REQUEST + 1 - c->data.size();
        ssize_t n = recv(c->fd, buffer, room < sizeof buffer ? room : sizeof buffer, 0);
        if (n > 0) {
            c->data.append(buffer, static_cast<size_t>(n));
            size_t end = rcv_headEnd(c->data);
            if (end != 0) {
                handleRequest(r, c, c->data.substr(0, end));
                return 0;
            }
            if (c->data.size() > RCV_MAX_REQUEST) {
                vl_log("refused peer=%s status=431 reason=\"request larger than %zu bytes\"\n",
                       c->peer.c_str(), RCV_MAX_REQUEST);
                respond(c, 431, "request too large\n");
                return 0;
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 1;
        if (n < 0 && errno == EINTR)
            continue;
        // End of stream (or an error) before the empty line: a client that
        // wrote its request line and closed is still served.
        if (c->data.find('\n') != std::string::npos) {
            handleRequest(r, c, c->data);
        } else if (!c->data.empty()) {
            vl_log("incomplete peer=%s service=%s bytes=%zu\n", c->peer.c_str(),
                   serviceName(c->service), c->data.size());
        }
        return 0;
    }
}

void serve(Receiver* r)
{
    while (!g_stop) {
        std::vector<struct pollfd> fds;
        for (int fd : r->listenFd)
            fds.push_back({fd, POLLIN, 0});
        for (const Connection& c : r->connections)
            fds.push_back({c.fd, POLLIN, 0});
        int ready = poll(fds.data(), fds.size(), 100);
        if (ready < 0 && errno != EINTR) {
            vl_log("vlreceiver error: poll errno=%d\n", errno);
            break;
        }
        if (g_stop)
            break;
        // Connections first: acceptClients may grow the list.
        int64_t now = nowMs();
        std::vector<Connection> kept;
        for (size_t i = 0; i < r->connections.size(); ++i) {
            Connection& c = r->connections[i];
            int open = 1;
            if (ready > 0 && fds[2 + i].revents != 0)
                open = readClient(r, &c);
            if (open && now >= c.deadline) {
                vl_log("timeout peer=%s service=%s bytes=%zu\n", c.peer.c_str(),
                       serviceName(c.service), c.data.size());
                respond(&c, 408, "request timeout\n");
                open = 0;
            }
            if (open) {
                kept.push_back(c);
            } else {
                closeConnection(c.fd);
            }
        }
        r->connections = kept;
        if (ready > 0) {
            if (fds[0].revents & POLLIN)
                acceptClients(r, RCV_SETUP);
            if (fds[1].revents & POLLIN)
                acceptClients(r, RCV_CONTROL);
        }
        tendViewer(r);
    }
}

void stopReceiver(Receiver* r)
{
    closeAllSockets(r);
    r->havePending = 0;
    if (r->viewer.pid >= 0) {
        vl_log("viewer closing pid=%d reason=shutdown\n", r->viewer.pid);
        closeViewer(r);
        while (r->viewer.pid >= 0) {
            tendViewer(r);
            if (r->viewer.pid >= 0)
                usleep(20000);
        }
    }
    vl_log("vlreceiver stopped\n");
}

}  // namespace

int main(int argc, char** argv)
{
    Receiver receiver;
    std::string error;
    switch (parseOptions(argc, argv, &receiver.options, &error)) {
    case PARSE_BAD:
        std::fprintf(stderr, "vlreceiver: %s\n", error.c_str());
        return 2;
    case PARSE_HELP:
        usage(stdout);
        return 0;
    case PARSE_VERSION:
        std::printf("vlreceiver %s\n", VL_VERSION);
        return 0;
    case PARSE_RUN:
        break;
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onStopSignal;  // no SA_RESTART: poll() returns at once
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGUSR1, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    const Options& o = receiver.options;
    const int wanted[2] = {o.setupPort, o.controlPort};
    for (int s = 0; s < 2; ++s) {
        receiver.listenFd[s] = openListener(o.address, wanted[s], &receiver.port[s]);
        if (receiver.listenFd[s] < 0) {
            vl_log("vlreceiver error: cannot listen on %s:%d errno=%d (%s)\n", o.address.c_str(),
                   wanted[s], errno, std::strerror(errno));
            closeAllSockets(&receiver);
            return 1;
        }
    }
    if (o.address == "0.0.0.0") {
        vl_log("vlreceiver warning: listening on all addresses\n");
    }
    vl_log("vlreceiver listening address=%s setup=%d control=%d viewer=%s\n", o.address.c_str(),
           receiver.port[RCV_SETUP], receiver.port[RCV_CONTROL],
           o.viewer.empty() ? "built-in" : "external");
    serve(&receiver);
    stopReceiver(&receiver);
    return 0;
}
