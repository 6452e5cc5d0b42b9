// Which screen source to read: the user's choice, or in "auto" the one that
// fits the session.
#include <cstdlib>
#include <cstring>

#include "capture/capture_source.h"
#include "common/vl_log.h"

namespace {

// Turns a source name into a kind, settles "auto" from the session's environment and builds the
// spec that capture_init opens. One name table serves both parsing and logging. The resolving step
// takes the environment values as arguments and keeps no state, so capture_cliMonitorKnown can
// repeat the decision and get the same answer while the environment is unchanged.
struct KindName {
    int32_t kind;
    const char* name;
};

constexpr KindName KIND_NAMES[] = {
    {CAPTURE_SOURCE_AUTO, "auto"},
    {CAPTURE_SOURCE_X11, "x11"},
    {CAPTURE_SOURCE_PORTAL, "portal"},
    {CAPTURE_SOURCE_SYNTHETIC, "synthetic"},
};

}  // namespace

int32_t capture_parseSourceKind(const char* text, int32_t* kind)
{
    for (const KindName& entry : KIND_NAMES) {
        // A null text matches no entry, so the result is 0 and *kind keeps the caller's value.
        if (text != nullptr && strcmp(text, entry.name) == 0) {
            *kind = entry.kind;
            return 1;
        }
    }
    return 0;
}

const char* capture_sourceKindName(int32_t kind)
{
    for (const KindName& entry : KIND_NAMES) {
        if (entry.kind == kind) {
            return entry.name;
        }
    }
    return "unknown";
}

int32_t capture_resolveSourceKind(int32_t kind, const char* sessionType, const char* waylandDisplay,
                                  const char** why)
{
    if (kind != CAPTURE_SOURCE_AUTO) {
        *why = "asked for";
        return kind;
    }
    if (sessionType != nullptr && strcmp(sessionType, "wayland") == 0) {
        *why = "XDG_SESSION_TYPE is wayland";
        return CAPTURE_SOURCE_PORTAL;
    }
    // Reached whenever the session type is not "wayland": even "x11" with WAYLAND_DISPLAY
    // "wayland-0" gives the portal. An empty value counts as unset.
    if (waylandDisplay != nullptr && waylandDisplay[0] != '\0') {
        *why = "WAYLAND_DISPLAY is set";
        return CAPTURE_SOURCE_PORTAL;
    }
    *why = "no Wayland session";
    return CAPTURE_SOURCE_X11;
}

CaptureSourceSpec capture_specForKind(int32_t kind, const char* displayName, int32_t xMode,
                                      int32_t width, int32_t height)
{
    const char* why = "";
    const int32_t chosen = capture_resolveSourceKind(kind, getenv("XDG_SESSION_TYPE"),
                                                     getenv("WAYLAND_DISPLAY"), &why);
    vl_log("capture: screen source %s (%s)\n", capture_sourceKindName(chosen), why);
    switch (chosen) {
    case CAPTURE_SOURCE_PORTAL:
        return capture_portalSpec();
    case CAPTURE_SOURCE_SYNTHETIC:
        return capture_syntheticSpec(width, height);
    // Besides X11, a kind missing from the table ends here: the resolver returns it unchanged and
    // the log calls it "unknown".
    default:
        return capture_x11Spec(displayName, xMode);
    }
}
