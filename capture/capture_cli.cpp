// The capture set-up of the command-line programs: their options, opening
// the screen with its buffer, and closing it.
#include "capture/capture_cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture/capture_loop.h"
#include "capture/capture_source.h"
#include "common/vl_log.h"
#include "common/vl_number.h"

namespace {

// Largest width or height of a synthetic screen.
constexpr int32_t CAPTURE_MAX_SYNTH_SIZE = 16384;

// The buffer allocated by capture_openForCli.
uint8_t* cliBuffer = nullptr;

// Every long option of the command-line program (vlserver), wherever it is
// read: here (the capture's), in the program's main (help, version,
// verbose) or by the server.  An option named "--" plus anything else is
// refused before anything opens, so that a typo or a request for help
// never serves the screen on defaults.  A new long option gets its line
// here.  takesValue: the next argument is its value (unless the value
// follows '=').
struct CliLongOption {
    const char* name;
    int32_t takesValue;
};

const CliLongOption cliLongOptions[] = {
    {"display", 1},     // capture: the X display
    {"synthetic", 0},   // capture: the synthetic screen, --synthetic=WxH for its size
    {"getimage", 0},    // capture: X without MIT-SHM
    {"source", 1},      // capture: auto, x11, portal or synthetic
    {"help", 0},        // the program: its usage
    {"version", 0},     // the program: its version
    {"verbose", 0},     // the program: the loop's line for each pass as well
    {"encodings", 1},   // the server: the encodings viewers may get
    {"monitor", 1},     // capture: the X11 RandR monitor to serve
    {"no-pointer", 0},  // capture: leave the pointer out of the picture
};

// The table's entry for arg ("--name" or "--name=value"), or null.
const CliLongOption* findLongOption(const char* arg)
{
    const char* name = arg + 2;
    const size_t length = strcspn(name, "=");
    for (const CliLongOption& option : cliLongOptions) {
        if (strlen(option.name) == length && strncmp(option.name, name, length) == 0) {
            return &option;
        }
    }
    return nullptr;
}

// A command-line program has no status line: the status text is a line.
void logStatus(const char* text) { vl_log("capture: %s\n", text); }

}  // namespace

int32_t capture_cliOptionsFromArgs(int argc, char** argv, CaptureCliOptions* options)
{
    *options = CaptureCliOptions{};
    int32_t source = CAPTURE_SOURCE_AUTO;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (strcmp(arg, "--display") == 0) {
            if (i + 1 >= argc) {
                vl_log("capture: --display needs a display name\n");
                return 0;
            }
            options->displayName = argv[++i];
        } else if (strncmp(arg, "--display=", 10) == 0) {
            options->displayName = arg + 10;
        } else if (strcmp(arg, "--synthetic") == 0) {
            options->synthetic = 1;
        } else if (strncmp(arg, "--synthetic=", 12) == 0) {
            int32_t width = 0;
            int32_t height = 0;
            if (!vl_parseNumberPair(arg + 12, 1, CAPTURE_MAX_SYNTH_SIZE, &width, &height)) {
                vl_log("capture: %s is not a size from 1x1 to %dx%d like --synthetic=1920x1080\n",
                       arg, CAPTURE_MAX_SYNTH_SIZE, CAPTURE_MAX_SYNTH_SIZE);
                return 0;
            }
            options->synthetic = 1;
            options->synthWidth = width;
            options->synthHeight = height;
        } else if (strcmp(arg, "--monitor") == 0 || strncmp(arg, "--monitor=", 10) == 0) {
            const char* name = arg[9] == '=' ? arg + 10 : (i + 1 < argc ? argv[++i] : nullptr);
            if (name == nullptr || name[0] == '\0') {
                vl_log("capture: --monitor needs a monitor name\n");
                return 0;
            }
            options->monitorName = name;
        } else if (strcmp(arg, "--no-pointer") == 0) {
            options->noPointer = 1;
        } else if (strcmp(arg, "--getimage") == 0) {
            options->xMode = CAPTURE_X_GETIMAGE;
        } else if (strcmp(arg, "--source") == 0 || strncmp(arg, "--source=", 9) == 0) {
            const char* name = arg[8] == '=' ? arg + 9 : (i + 1 < argc ? argv[++i] : nullptr);
            if (!capture_parseSourceKind(name, &source)) {
                vl_log("capture: --source takes auto, x11, portal or synthetic, not %s\n",
                       name != nullptr ? name : "nothing");
                return 0;
            }
        } else if (strncmp(arg, "--", 2) == 0) {
            // Read elsewhere, or not an option of the program at all.
            const CliLongOption* option = findLongOption(arg);
            if (option == nullptr) {
                vl_log("Option %s refused: the program has no such option (--help lists them)\n",
                       arg);
                return 0;
            }
            if (option->takesValue && strchr(arg, '=') == nullptr && i + 1 < argc) {
                ++i;
            }
        }
    }
    if (options->synthetic && source != CAPTURE_SOURCE_AUTO && source != CAPTURE_SOURCE_SYNTHETIC) {
        vl_log("capture: --synthetic and --source %s exclude each other\n",
               capture_sourceKindName(source));
        return 0;
    }
    options->source = options->synthetic ? CAPTURE_SOURCE_SYNTHETIC : source;
    options->synthetic = options->source == CAPTURE_SOURCE_SYNTHETIC ? 1 : 0;
    return 1;
}

int32_t capture_openForCli(const CaptureCliOptions& options, const CaptureTimer* timer,
                           volatile sig_atomic_t* stop)
{
    const int32_t synthWidth = options.synthWidth > 0 ? options.synthWidth : CAPTURE_SYNTH_WIDTH;
    const int32_t synthHeight = options.synthHeight > 0 ? options.synthHeight
                                                        : CAPTURE_SYNTH_HEIGHT;

    const int32_t kind = options.synthetic ? CAPTURE_SOURCE_SYNTHETIC : options.source;
    CaptureSourceSpec sourceSpec =
        capture_specForKind(kind, options.displayName, options.xMode, synthWidth, synthHeight);
    sourceSpec.monitorName = options.monitorName;
    sourceSpec.noPointer = options.noPointer;
    // Where "auto" falls back to the synthetic screen, the X11 status text
    // would only mislead: the cause line and the fall-back line say it all.
    const bool mayFallBack = sourceSpec.ops == &captureX11Source && kind == CAPTURE_SOURCE_AUTO;
    int32_t result = capture_init(timer, mayFallBack ? nullptr : logStatus, sourceSpec);
    if (result == CAPTURE_PENDING) {
        result = capture_waitOpened(stop);
    }
    int32_t fellBack = 0;
    if (result != 0 && mayFallBack) {
        capture_release();
        vl_log("capture: no usable X display, serving a synthetic %dx%d screen\n", synthWidth,
               synthHeight);
        fellBack = 1;
        result = capture_init(timer, logStatus, capture_syntheticSpec(synthWidth, synthHeight));
    }
    if (result == CAPTURE_PENDING) {
        vl_log("capture: stopped while the screen was being opened\n");
    }
    if (result != 0) {
        capture_release();
        return 0;
    }

    CaptureState* state = &captureState;
    const size_t bytes = static_cast<size_t>(state->screenWidth) * state->screenHeight * 4;
    cliBuffer = static_cast<uint8_t*>(calloc(bytes, 1));
    if (cliBuffer == nullptr) {
        vl_log("capture: cannot allocate %zu bytes for the capture buffer\n", bytes);
        capture_release();
        return 0;
    }
    state->captureBuffer = cliBuffer;
    state->captureWidth = state->screenWidth;
    state->captureHeight = state->screenHeight;
    state->panX = 0;
    state->panY = 0;
    state->grabBusy = 0;
    if (!fellBack) {
        vl_log("capture: serving %s, %dx%d\n", state->source->describe(state->screen),
               state->screenWidth, state->screenHeight);
    }
    return 1;
}

int32_t capture_cliMonitorKnown(const CaptureCliOptions& options)
{
    if (options.monitorName == nullptr || options.synthetic) {
        return 1;
    }
    const char* why = "";
    const int32_t kind = capture_resolveSourceKind(options.source, getenv("XDG_SESSION_TYPE"),
                                                   getenv("WAYLAND_DISPLAY"), &why);
    if (kind != CAPTURE_SOURCE_X11) {
        return 1;
    }
    return capture_x11MonitorKnown(options.displayName, options.monitorName) != 0 ? 1 : 0;
}

void capture_closeForCli()
{
    capture_release();
    if (captureState.captureBuffer == cliBuffer) {
        captureState.captureBuffer = nullptr;
    }
    free(cliBuffer);
    cliBuffer = nullptr;
    captureState.grabBusy = 0;
}
