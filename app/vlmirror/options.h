// Command line of vlmirror.  With no arguments the control dialog is shown;
// with --receiver the same handlers run without a window.
#pragma once

#include <cstdint>
#include <string>

enum VlmirrorMode : int32_t {
    VLMIRROR_DIALOG = 0,      // no arguments: the control dialog
    VLMIRROR_HEADLESS = 1,    // --receiver: one run until SIGINT or SIGTERM
    VLMIRROR_HELP = 2,        // --help
    VLMIRROR_SCREENSHOT = 3,  // --screenshot PATH: the dialog's picture as PNG
    VLMIRROR_VERSION = 4,     // --version
};

struct VlmirrorOptions {
    VlmirrorMode mode = VLMIRROR_DIALOG;
    std::string receiver;          // --receiver IPV4
    int32_t resolutionIndex = -1;  // --resolution: 0 "4:3", 1 "16:9", 2 "pc"; -1 none
    int32_t fit = 0;               // --fit
    std::string display;           // --display NAME (X11 display)
    int32_t syntheticWidth = 0;    // --synthetic WxH
    int32_t syntheticHeight = 0;
    int32_t source = 0;          // --source: a CaptureSourceKind (0: auto)
    std::string monitor;         // --monitor NAME (X11 RandR monitor; "" = the primary)
    int32_t noPointer = 0;       // --no-pointer
    int32_t allowAnyViewer = 0;  // --allow-any-viewer
    int32_t web = 0;             // --web: let browsers watch
    std::string encodings;       // --encodings LIST (already applied when parsed)
    int32_t lossless = 0;        // --lossless (already applied when parsed)
    std::string screenshotPath;  // --screenshot PATH
    int32_t verbose = 0;         // --verbose: diagnostic lines on the terminal too
};

// Parses argv.  Returns 1 when the options make sense; 0 with a message in
// error otherwise.
int32_t vlmirror_parseOptions(int argc, const char* const* argv, VlmirrorOptions* options,
                              std::string* error);

// The text --help prints.
const char* vlmirror_usage();

// What a command line that vlmirror_parseOptions refused prints: the error
// in one line and one line that points at --help (the whole usage would
// bury the error).
std::string vlmirror_badOptionText(const std::string& error);

// 1 when a window can be shown: a display named in $DISPLAY or
// $WAYLAND_DISPLAY (the values, either may be null), or a Qt platform
// chosen with $QT_QPA_PLATFORM (offscreen, for one).  Without one, Qt would
// abort the program.
int32_t vlmirror_haveDisplay(const char* display, const char* waylandDisplay,
                             const char* qtPlatform);

// The line (with its line end) that says a window cannot be shown here and
// what to do instead.
const char* vlmirror_noDisplayText();
