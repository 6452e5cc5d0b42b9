// The conversation with the desktop's ScreenCast portal over the session
// D-Bus (sd-bus): make a session, ask for one monitor with the pointer drawn
// into the picture and a permission that persists, start it, and open the
// PipeWire remote that carries its stream.
//
// The conversation never blocks: begin() sends the first question, and the
// caller's loop watches waitFd() (readable when the bus has news or a time
// limit has passed) and calls advance() until the conversation ends.  So a
// program stays responsive (signals, a Stop) while the user is in the
// desktop's picker.  open() runs the same conversation to its end for
// callers without a loop.
#pragma once

#include <cstdint>
#include <string>

struct sd_bus;
struct sd_bus_slot;
struct sd_bus_message;

// What kind of failure ended the conversation.
enum PortalFailure : int32_t {
    PORTAL_OK = 0,
    PORTAL_NO_BUS = 1,         // no session bus
    PORTAL_NOT_RUNNING = 2,    // no desktop portal on the bus
    PORTAL_NO_SCREENCAST = 3,  // the portal has no (usable) ScreenCast
    PORTAL_CANCELLED = 4,      // the user cancelled the picker
    PORTAL_REFUSED = 5,        // the portal answered that it failed
    PORTAL_BROKEN = 6,         // a call failed, no answer came, or an answer made no sense
    PORTAL_TOKEN_REFUSED = 7,  // the restore token was refused (an error or a failed answer)
    PORTAL_PENDING = 8,        // the conversation goes on
};

struct PortalGrant {
    int pipewireFd = -1;  // the PipeWire remote; owned by the caller
    uint32_t node = 0;    // the stream's PipeWire node
    int32_t width = 0;    // the monitor's size as the portal says; 0 when not said
    int32_t height = 0;
    std::string restoreToken;  // "" when the portal gave none
};

class PortalSession {
public:
    PortalSession() = default;
    ~PortalSession() { close(); }
    PortalSession(const PortalSession&) = delete;
    PortalSession& operator=(const PortalSession&) = delete;

    // Sends the first question.  restoreToken ("" for none) asks the portal
    // to share what it shared before without asking the user.  Returns
    // PORTAL_PENDING, or the failure with the cause written (the session is
    // then closed).
    int32_t begin(const std::string& restoreToken, std::string* cause);
    // Readable while the conversation goes on and there is something for
    // advance() to do; -1 when no conversation goes on.
    int waitFd() const { return waitFd_; }
    // Serves the bus and the time limits.  Returns PORTAL_PENDING while the
    // portal has not answered yet, PORTAL_OK with the grant filled, or the
    // failure with the cause written; the portal session is closed again on
    // failure.  A refused restore token gives PORTAL_TOKEN_REFUSED.
    int32_t advance(PortalGrant* grant, std::string* cause);
    // begin() and advance() until the end, waiting on waitFd().
    int32_t open(const std::string& restoreToken, PortalGrant* grant, std::string* cause);
    // Closes the portal session (the desktop stops sharing, an open picker
    // goes away) and the bus, without waiting for any answer.
    void close();

    // How long an answer that waits for the user (the picker) may take, and
    // one that does not.  Tests shorten them.
    static int32_t userWaitMs;
    static int32_t callWaitMs;

private:
    enum Step : int32_t {
        STEP_NONE,
        STEP_PROPERTIES,
        STEP_OWNER,
        STEP_CREATE_SESSION,
        STEP_SELECT_SOURCES,
        STEP_START,
        STEP_REMOTE,
        STEP_DONE,
    };

    int32_t fail(int32_t failure, const std::string& why);
    bool send(sd_bus_message* call, const char* what);
    void ask(const char* method, const char* token, int32_t waitMs);
    void afterReply(sd_bus_message* reply);
    void afterResponse();
    void next();
    void rearm();
    void closeWait();


    sd_bus* bus_ = nullptr;
    int waitFd_ = -1;  // epoll: the bus and the timer
    int timerFd_ = -1;
    int busFd_ = -1;
    Step step_ = STEP_NONE;
    const char* method_ = "";  // the question in flight, for the causes
    int32_t result_ = PORTAL_PENDING;
    std::string cause_;
    sd_bus_slot* callSlot_ = nullptr;
    sd_bus_slot* match_ = nullptr;
    sd_bus_slot* otherMatch_ = nullptr;
    int64_t answerDeadlineUs_ = 0;  // 0: no Response awaited
    int32_t answerWaitMs_ = 0;
    std::string restoreToken_;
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
    int pipewireFd_ = -1;

    friend struct PortalAnswer;
};
