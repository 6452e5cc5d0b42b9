#include "app/vlmirror/options.h"

#include <arpa/inet.h>

#include <cstring>

#include "capture/capture_source.h"
#include "common/vl_number.h"
#include "vnc/vnc_encoding.h"
#include "vnc/vnc_lossy.h"

namespace {

// Both numbers must lie in 1 to 16384: 1920x1080 gives 1920 and 1080, while 0x600 is refused.
bool parseSize(const char* text, int32_t* width, int32_t* height)
{
    return vl_parseNumberPair(text, 1, 16384, width, height) != 0;
}

// inet_pton accepts only the full form with four decimal parts, so host names and shortened
// addresses are refused and no name lookup takes place.
bool isIpv4(const char* text)
{
    in_addr address{};
    return inet_pton(AF_INET, text, &address) == 1;
}

}  // namespace

const char* vlmirror_usage()
{
    return "Usage: vlmirror [--allow-any-viewer] [--web]  show the control dialog\n"
           "       vlmirror --receiver IPV4 [options]\n"
           "                                      mirror the screen to the receiver at IPV4\n"
           "                                      until SIGINT or SIGTERM, without a window\n"
           "       vlmirror --screenshot PATH     save a picture of the dialog as PNG\n"
           "       vlmirror --help                show this text\n"
           "       vlmirror --version             show the version\n"
           "\n"
           "Options of the dialog and of a run with --receiver:\n"
           "  --allow-any-viewer        let up to four viewers from any address watch on\n"
           "                            port 5901 beside the receiver, which none of them\n"
           "                            ends (default: only the receiver's address)\n"
           "  --web                     let browsers watch: port 5801 serves a page, and the\n"
           "                            address printed at Start (with a new key each run)\n"
           "                            shows the mirror in any browser; in the dialog this\n"
           "                            ticks \"Let browsers watch\"\n"
           "\n"
           "  --encodings LIST          encodings viewers may get, of tight, zlib and raw\n"
           "  --lossless                every update exact, also where the link is too slow\n"
           "                            (default: all; raw is always allowed)\n"
           "Options of a run with --receiver:\n"
           "  --resolution 4:3|16:9|pc  output size 1023x768, 1023x600 or the screen's size\n"
           "                            (default 600x400)\n"
           "  --fit                     capture the whole screen and scale it to the output size\n"
           "  --display NAME            X11 display to capture (default: $DISPLAY)\n"
           "  --synthetic WxH           capture a generated test picture of WxH pixels instead\n"
           "  --source auto|x11|portal|synthetic\n"
           "                            where the picture comes from (default auto: the\n"
           "                            desktop's ScreenCast portal in a Wayland session,\n"
           "                            else the X11 display)\n"
           "  --monitor NAME            X11 monitor to capture, by its RandR name (default:\n"
           "                            the primary monitor)\n"
           "  --no-pointer              leave the mouse pointer out of the picture\n"
           "\n"
           "Options of the dialog and of a run:\n"
           "  --verbose                 print the diagnostic lines on the terminal as well\n"
           "\n"
           "Status texts are printed on standard output; the diagnostic lines go to\n"
           "$XDG_STATE_HOME/vlmirror/vlmirror.log (by default\n"
           "~/.local/state/vlmirror/vlmirror.log; the run before stays in vlmirror.log.1).\n"
           "A start that fails ends with exit status 1 and its status text.  SIGINT or\n"
           "SIGTERM ends a run: the server stops and the receiver is sent the Home key.\n";
}

std::string vlmirror_badOptionText(const std::string& error)
{
    return "vlmirror: " + error + "\nTry 'vlmirror --help' for more information.\n";
}

int32_t vlmirror_parseOptions(int argc, const char* const* argv, VlmirrorOptions* options,
                              std::string* error)
{
    *options = VlmirrorOptions{};
    bool runOptionSeen = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        auto value = [&](const char** out) {
            if (i + 1 >= argc) {
                *error = std::string(arg) + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        const char* text = nullptr;
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            options->mode = VLMIRROR_HELP;
            return 1;
        } else if (std::strcmp(arg, "--version") == 0) {
            options->mode = VLMIRROR_VERSION;
            return 1;
        } else if (std::strcmp(arg, "--verbose") == 0) {
            options->verbose = 1;
        } else if (std::strcmp(arg, "--receiver") == 0) {
            if (!value(&text))
                return 0;
            if (!isIpv4(text)) {
                *error = std::string("--receiver: not an IPv4 address: ") + text;
                return 0;
            }
            options->receiver = text;
        } else if (std::strcmp(arg, "--resolution") == 0) {
            if (!value(&text))
                return 0;
            if (std::strcmp(text, "4:3") == 0)
                options->resolutionIndex = 0;
            else if (std::strcmp(text, "16:9") == 0)
                options->resolutionIndex = 1;
            else if (std::strcmp(text, "pc") == 0)
                options->resolutionIndex = 2;
            else {
                *error = std::string("--resolution: expected 4:3, 16:9 or pc, not ") + text;
                return 0;
            }
            runOptionSeen = true;
        } else if (std::strcmp(arg, "--fit") == 0) {
            options->fit = 1;
            runOptionSeen = true;
        } else if (std::strcmp(arg, "--display") == 0) {
            if (!value(&text))
                return 0;
            options->display = text;
            runOptionSeen = true;
        } else if (std::strcmp(arg, "--synthetic") == 0) {
            if (!value(&text))
                return 0;
            if (!parseSize(text, &options->syntheticWidth, &options->syntheticHeight)) {
                *error = std::string("--synthetic: expected WxH (1 to 16384 each), not ") + text;
                return 0;
            }
            runOptionSeen = true;
        } else if (std::strcmp(arg, "--source") == 0) {
            if (!value(&text))
                return 0;
            if (!capture_parseSourceKind(text, &options->source)) {
                *error = std::string("--source: expected auto, x11, portal or synthetic, not ") +
                         text;
                return 0;
            }
            runOptionSeen = true;
        } else if (std::strcmp(arg, "--encodings") == 0) {
            // Also for the dialog, like --allow-any-viewer.
            if (!value(&text))
                return 0;
            if (!vnc_setAllowedEncodings(text)) {
                *error = std::string("--encodings: expected names from tight, zlib and raw, not ") +
                         text;
                return 0;
            }
            options->encodings = text;
        } else if (std::strcmp(arg, "--lossless") == 0) {
            // Also for the dialog, like --encodings.
            vnc_setLossyAllowed(false);
            options->lossless = 1;
        } else if (std::strcmp(arg, "--monitor") == 0) {
            if (!value(&text))
                return 0;
            if (text[0] == '\0') {
                *error = "--monitor needs a monitor name";
                return 0;
            }
            options->monitor = text;
            runOptionSeen = true;
        } else if (std::strcmp(arg, "--no-pointer") == 0) {
            options->noPointer = 1;
            runOptionSeen = true;
        } else if (std::strcmp(arg, "--allow-any-viewer") == 0) {
            // Also for the dialog: it needs no --receiver.
            options->allowAnyViewer = 1;
        } else if (std::strcmp(arg, "--web") == 0) {
            // Also for the dialog: the check box starts ticked.
            options->web = 1;
        } else if (std::strcmp(arg, "--screenshot") == 0) {
            if (!value(&text))
                return 0;
            options->screenshotPath = text;
        } else {
            *error = std::string("unknown option: ") + arg;
            return 0;
        }
    }
    if (!options->display.empty() && options->syntheticWidth > 0) {
        *error = "--display and --synthetic exclude each other";
        return 0;
    }
    if (options->syntheticWidth > 0) {
        if (options->source != CAPTURE_SOURCE_AUTO && options->source != CAPTURE_SOURCE_SYNTHETIC) {
            *error = std::string("--synthetic and --source ") +
                     capture_sourceKindName(options->source) + " exclude each other";
            return 0;
        }
        options->source = CAPTURE_SOURCE_SYNTHETIC;
    }
    if (!options->screenshotPath.empty()) {
        if (!options->receiver.empty() || runOptionSeen || options->allowAnyViewer ||
            options->web || !options->encodings.empty() || options->lossless) {
            *error = "--screenshot takes no other option";
            return 0;
        }
        options->mode = VLMIRROR_SCREENSHOT;
        return 1;
    }
    if (!options->receiver.empty()) {
        options->mode = VLMIRROR_HEADLESS;
        return 1;
    }
    if (runOptionSeen) {
        *error = "these options need --receiver IPV4";
        return 0;
    }
    return 1;
}

// Looks only at whether a value is present and opens no display, so a name that leads nowhere
// still gives 1. With both display values missing, "offscreen" as the Qt platform is enough.
int32_t vlmirror_haveDisplay(const char* display, const char* waylandDisplay,
                             const char* qtPlatform)
{
    // A variable set to an empty text counts as not set.
    auto set = [](const char* value) { return value != nullptr && value[0] != '\0'; };
    return set(display) || set(waylandDisplay) || set(qtPlatform) ? 1 : 0;
}

// Carries the program's name in front, so main writes it to standard error unchanged before it
// exits with status 2.
const char* vlmirror_noDisplayText()
{
    return "vlmirror: no display to show the dialog on (neither DISPLAY nor WAYLAND_DISPLAY is "
           "set): start it in a desktop session, or use --receiver IP to mirror from the "
           "command line\n";
}
