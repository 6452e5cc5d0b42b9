// The conversation with the desktop's ScreenCast portal over the session
// D-Bus (sd-bus): make a session, ask for one monitor with the pointer drawn
// into the picture and a permission that persists, start it, and open the
// PipeWire remote that carries its stream.
#pragma once

#include <cstdint>
#include <string>

struct sd_bus;

// What kind of failure ended the conversation.
enum PortalFailure : int32_t {
    PORTAL_OK = 0,
    PORTAL_NO_BUS = 1,         // no session bus
    PORTAL_NOT_RUNNING = 2,    // no desktop portal on the bus
    PORTAL_NO_SCREENCAST = 3,  // the portal has no (usable) ScreenCast
    PORTAL_CANCELLED = 4,      // the user cancelled the picker
    PORTAL_REFUSED = 5,        // the portal answered that it failed
    PORTAL_BROKEN = 6,         // a call failed, no answer came, or an answer made no sense
};

struct PortalGrant {
    int pipewireFd = -1;       // the PipeWire remote; owned by the caller
    uint32_t node = 0;         // the stream's PipeWire node
    int32_t width = 0;         // the monitor's size as the portal says; 0 when not said
    int32_t height = 0;
    std::string restoreToken;  // "" when the portal gave none
};

class PortalSession {
public:
    PortalSession() = default;
    ~PortalSession() { close(); }
    PortalSession(const PortalSession&) = delete;
    PortalSession& operator=(const PortalSession&) = delete;

    // Runs the conversation.  restoreToken ("" for none) asks the portal to
    // share what it shared before without asking the user.  Returns
    // PORTAL_OK with the grant filled, or the failure with the cause
    // written; the portal session is closed again on failure.
    int32_t open(const std::string& restoreToken, PortalGrant* grant, std::string* cause);
    // Closes the portal session (the desktop stops sharing) and the bus.
    void close();

    // How long an answer that waits for the user (the picker) may take, and
    // one that does not.  Tests shorten them.
    static int32_t userWaitMs;
    static int32_t callWaitMs;
    // Called about every 50 ms while an answer is awaited, so that a window
    // can keep painting while the user is in the desktop's picker; null for
    // none.
    static void (*waitHook)();

private:
    int32_t request(const char* method, const std::string& sessionPath, const char* token,
                    const std::string& restoreToken, int32_t waitMs, std::string* cause);

    sd_bus* bus_ = nullptr;
    std::string portalOwner_;  // unique bus name of the portal: the only sender of its answers
    std::string sessionPath_;
    uint32_t version_ = 0;
    uint32_t cursorMode_ = 0;
    // Results of the last answer.
    uint32_t response_ = 0;
    std::string resultSession_;
    std::string resultToken_;
    uint32_t resultNode_ = 0;
    int32_t resultStreams_ = 0;
    int32_t resultWidth_ = 0;
    int32_t resultHeight_ = 0;
    bool answered_ = false;
    std::string requestPath_;

    friend struct PortalAnswer;
};
