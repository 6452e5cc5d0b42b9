// latency_watcher: one of the other viewers of a latency run with several
// viewers on one server, beside latency_probe.  A libvncclient viewer with
// the probe's pixel format (32-bit true colour) and offer of encodings.
//
//   latency_watcher --mode watch|stall [--host A] [--port P]
//                   [--encodings LIST] [--quality Q]
//
// watch: a viewer that really watches: after each update it has decoded it
// asks for the next (incremental) one at once.  It prints "ready" after
// the first update; SIGUSR1 starts the count, SIGTERM or SIGINT ends it
// with "watched U updates" (the updates with pixels since SIGUSR1), or
// "closed after U updates" when the server ended the connection first.
//
// stall: completes the handshake, sends its pixel format, its encodings and
// one request for the whole screen (not incremental), prints "ready PORT"
// (its own port, by which the connection is found on the server's side) and
// then never reads again: its socket's receive buffer fills up and the
// server's output to it stops moving.  It holds the connection until
// SIGTERM or SIGINT.
//
// It connects retrying for up to 10 s, as the probe does.
#include "common/vl_log.h"

#include <netinet/in.h>
#include <rfb/rfbclient.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

struct WatcherOptions {
    bool stall = false;
    bool modeGiven = false;
    std::string host = "127.0.0.1";
    int port = 5901;
    std::string encodings = "zlib raw";
    int quality = -1;  // none sent
};

struct WatcherState {
    uint64_t updates;  // updates with pixel rectangles, whole session
    int pixelsInUpdate;
};

volatile sig_atomic_t startSignalled = 0;
volatile sig_atomic_t stopSignalled = 0;
int stateTag;  // its address keys the client data

void onStart(int) { startSignalled = 1; }
void onStop(int) { stopSignalled = 1; }

void silentLog(const char*, ...) {}

int64_t monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

WatcherState* stateOf(rfbClient* client)
{
    return static_cast<WatcherState*>(rfbClientGetClientData(client, &stateTag));
}

void onRectangle(rfbClient* client, int, int, int, int) { stateOf(client)->pixelsInUpdate = 1; }

void onFinishedUpdate(rfbClient* client)
{
    WatcherState* state = stateOf(client);
    if (state->pixelsInUpdate)
        ++state->updates;
    state->pixelsInUpdate = 0;
}

// rfbInitClient does the whole handshake and then sends SetPixelFormat,
// SetEncodings and one non-incremental request for the whole screen.
rfbClient* connectViewer(const WatcherOptions& options, WatcherState* state)
{
    const int64_t giveUp = monotonicNs() + 10000000000LL;
    while (!stopSignalled) {
        rfbClient* client = rfbGetClient(8, 3, 4);  // 32-bit true colour, as the probe
        if (client == nullptr)
            return nullptr;
        rfbClientSetClientData(client, &stateTag, state);
        client->serverHost = strdup(options.host.c_str());
        client->serverPort = options.port;
        client->appData.encodingsString = options.encodings.c_str();
        client->appData.enableJPEG = options.quality >= 0 ? TRUE : FALSE;
        if (options.quality >= 0)
            client->appData.qualityLevel = options.quality;
        client->canHandleNewFBSize = TRUE;
        client->GotFrameBufferUpdate = onRectangle;
        client->FinishedFrameBufferUpdate = onFinishedUpdate;
        client->connectTimeout = 5;
        client->readTimeout = 600;  // as the probe: large updates on slow links
        int argc = 0;
        if (rfbInitClient(client, &argc, nullptr))
            return client;
        // rfbInitClient has released the client.
        if (monotonicNs() >= giveUp)
            break;
        usleep(200000);
    }
    vl_log("latency_watcher: cannot connect to %s:%d\n", options.host.c_str(), options.port);
    return nullptr;
}

int localPort(int sock)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return 0;
}

// Holds the connection without reading until the stop signal.
int stall(rfbClient* client)
{
    vl_log("ready %d\n", localPort(client->sock));
    sigset_t none;
    sigemptyset(&none);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    while (!stopSignalled)
        sigsuspend(&none);
    rfbClientCleanup(client);
    return 0;
}

int watch(rfbClient* client, WatcherState* state)
{
    int ready = 0;
    int measuring = 0;
    uint64_t updatesAtStart = 0;
    const char* failure = nullptr;
    while (!stopSignalled) {
        if (!ready && state->updates > 0) {
            vl_log("ready\n");
            ready = 1;
        }
        if (startSignalled && !measuring) {
            updatesAtStart = state->updates;
            measuring = 1;
        }
        const int waiting = WaitForMessage(client, 50000);
        if (waiting < 0 && errno == EINTR)
            continue;  // SIGUSR1 or the stop signal
        if (waiting < 0) {
            failure = "wait failed";
            break;
        }
        if (waiting > 0 && !HandleRFBServerMessage(client)) {
            failure = "server closed the connection";
            break;
        }
    }
    const unsigned long long counted = measuring ? state->updates - updatesAtStart : 0;
    if (failure != nullptr)
        vl_log("closed after %llu updates (%s)\n", counted, failure);
    else
        vl_log("watched %llu updates\n", counted);
    rfbClientCleanup(client);
    return failure == nullptr ? 0 : 1;
}

bool parseOptions(int argc, char** argv, WatcherOptions* options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const char* arg = argv[i];
        const char* value = argv[i + 1];
        if (std::strcmp(arg, "--mode") == 0) {
            if (std::strcmp(value, "watch") != 0 && std::strcmp(value, "stall") != 0)
                return false;
            options->stall = std::strcmp(value, "stall") == 0;
            options->modeGiven = true;
        } else if (std::strcmp(arg, "--host") == 0) {
            options->host = value;
        } else if (std::strcmp(arg, "--port") == 0) {
            options->port = std::atoi(value);
        } else if (std::strcmp(arg, "--encodings") == 0) {
            options->encodings = value;
        } else if (std::strcmp(arg, "--quality") == 0) {
            options->quality = std::atoi(value);
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && options->modeGiven && options->quality <= 9;
}

}  // namespace

int main(int argc, char** argv)
{
    WatcherOptions options;
    if (!parseOptions(argc, argv, &options)) {
        vl_log("usage: latency_watcher --mode watch|stall [--host A] [--port P] "
               "[--encodings LIST] [--quality 0-9]\n");
        return 2;
    }
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = onStart;
    sigaction(SIGUSR1, &action, nullptr);
    action.sa_handler = onStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    rfbClientLog = silentLog;
    rfbClientErr = silentLog;

    WatcherState state{};
    rfbClient* client = connectViewer(options, &state);
    if (client == nullptr)
        return 1;
    return options.stall ? stall(client) : watch(client, &state);
}
