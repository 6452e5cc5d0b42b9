// vltest_wayland_session: brings up the private Wayland desktop session of
// the tests (tests/wayland/wayland_session.h) for a script, the demo and the
// latency benchmark, and keeps it until SIGTERM or SIGINT.
//
//   vltest_wayland_session [--size WxH] ENV_FILE
//
// Once every part is ready it writes the session's variables to ENV_FILE as
// shell lines ("export NAME='value'", DISPLAY unset) and prints "ready
// FOLDER" on standard output.  On a signal it stops every part by its
// process id and removes the session's folder.  Exit status 1 when the
// session does not come up (the reason on standard error).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/wayland/wayland_session.h"

namespace {

volatile sig_atomic_t stopAsked = 0;

void onSignal(int) { stopAsked = 1; }

}  // namespace

int main(int argc, char** argv)
{
    vltest::WaylandSessionOptions options;
    const char* envFile = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--size") == 0 && i + 1 < argc &&
            sscanf(argv[i + 1], "%dx%d", &options.monitorWidth, &options.monitorHeight) == 2) {
            ++i;
        } else if (argv[i][0] != '-' && envFile == nullptr) {
            envFile = argv[i];
        } else {
            fprintf(stderr, "usage: vltest_wayland_session [--size WxH] ENV_FILE\n");
            return 2;
        }
    }
    if (envFile == nullptr) {
        fprintf(stderr, "usage: vltest_wayland_session [--size WxH] ENV_FILE\n");
        return 2;
    }

    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    vltest::WaylandSession session;
    if (!session.start(options)) {
        fprintf(stderr, "the Wayland session did not come up: %s\n", session.error().c_str());
        return 1;
    }
    FILE* file = fopen(envFile, "w");
    if (file == nullptr) {
        fprintf(stderr, "cannot write %s: %s\n", envFile, strerror(errno));
        return 1;
    }
    for (const auto& [name, value] : session.environment()) {
        // The values are folder names and words of our own: no quote in them.
        fprintf(file, "export %s='%s'\n", name.c_str(), value.c_str());
    }
    fprintf(file, "unset DISPLAY\n");
    fclose(file);
    printf("ready %s\n", session.folder().c_str());
    fflush(stdout);
    while (!stopAsked) {
        pause();
    }
    session.stop();
    return 0;
}
