// The ScreenCast portal conversation.  Each step is a method call that
// returns a request object at once and answers later with that request's
// Response signal; the match for the signal is made before the call, so an
// answer cannot come before anyone listens.  Only answers from the portal's
// own connection are taken.
#include "capture/sources/portal_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>

// Drives the desktop portal through a fixed chain of D-Bus calls: read the properties, find the
// owner, create a session, select sources, start it, then open the PipeWire remote. step_ holds
// the place in that chain; afterReply() and afterResponse() move it on, each sending the next
// question, while fail() ends it by taking result_ out of PORTAL_PENDING. begin() sends the first
// question, and advance() must then be called whenever waitFd_ is readable, until the result is no
// longer pending; open() is that loop in blocking form. After success the bus connection stays
// open until close().
int32_t PortalSession::userWaitMs = 300000;
// Limits each method call's reply and the CreateSession answer, where nobody has to choose
// anything: 25 s. userWaitMs, 300 s, is for the SelectSources and Start answers, which may wait
// for a person.
int32_t PortalSession::callWaitMs = 25000;

namespace {

constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* SCREENCAST = "org.freedesktop.portal.ScreenCast";

// Portal values: source type "monitor", cursor modes, persist "until revoked".
constexpr uint32_t SOURCE_MONITOR = 1;
constexpr uint32_t CURSOR_HIDDEN = 1;
constexpr uint32_t CURSOR_EMBEDDED = 2;
constexpr uint32_t PERSIST_UNTIL_REVOKED = 2;

// Must stay on CLOCK_MONOTONIC: the result is compared with the time limit sd-bus gives and is
// used to set timerFd_, and both count on that clock. 12 s and 345678900 ns give 12345678.
int64_t nowUs()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// `r` is a negative errno value and matters only when `error` carries no D-Bus error name.
std::string errorText(const sd_bus_error* error, int r)
{
    if (error != nullptr && sd_bus_error_is_set(error)) {
        return std::string(error->name) + ": " + (error->message ? error->message : "");
    }
    return strerror(-r);
}

// Reads a variant holding a string or an object path.
bool readVariantText(sd_bus_message* m, std::string* out)
{
    char type = 0;
    const char* contents = nullptr;
    // The type is checked before the variant is entered, so a value of another type can be skipped
    // whole. The reader then stands at the end of the entry, and `out` keeps what it held.
    if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'v' || contents == nullptr ||
        (strcmp(contents, "s") != 0 && strcmp(contents, "o") != 0)) {
        sd_bus_message_skip(m, "v");
        return false;
    }
    const char* text = nullptr;
    if (sd_bus_message_enter_container(m, 'v', contents) <= 0 ||
        sd_bus_message_read_basic(m, contents[0], &text) <= 0) {
        return false;
    }
    *out = text != nullptr ? text : "";
    return sd_bus_message_exit_container(m) >= 0;
}

// Sends Close to a portal object (a request or a session) without waiting
// for its answer.
void sendWithoutReply(sd_bus* bus, const char* path, const char* interface)
{
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, PORTAL_NAME, path, interface, "Close") >= 0 &&
        sd_bus_message_set_expect_reply(call, 0) >= 0) {
        sd_bus_send(bus, call, nullptr);
    }
    // `call` starts as null and unref accepts null, so this line also serves the case where the
    // message could not be made.
    sd_bus_message_unref(call);
}

}  // namespace

// Parses a Response signal into the session's result fields.
struct PortalAnswer {
    static int onResponse(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/)
    {
        PortalSession* session = static_cast<PortalSession*>(userdata);
        const char* sender = sd_bus_message_get_sender(m);
        const char* path = sd_bus_message_get_path(m);
        // The sender of a signal is a unique connection name, so it is compared with the name
        // GetNameOwner returned, not with PORTAL_NAME. The answered_ test lets a request move the
        // chain on only once, even if a second Response arrives.
        if (sender == nullptr || session->portalOwner_ != sender || path == nullptr ||
            session->requestPath_ != path || session->answered_ ||
            session->result_ != PORTAL_PENDING) {
            return 0;  // not the portal, or not this request
        }
        // Each answer carries only some of the keys, so values from the previous step must not
        // linger. The session handle has been copied to sessionPath_ by then, and the Start answer
        // is the last one, so its node, size and token survive until advance() hands them over.
        session->resultSession_.clear();
        session->resultToken_.clear();
        session->resultNode_ = 0;
        session->resultStreams_ = 0;
        session->resultWidth_ = 0;
        session->resultHeight_ = 0;
        // Starts as a refusal: afterResponse() takes 0 as success, 1 as cancelled and all else as
        // refused, so an answer that cannot be read never passes for a success.
        uint32_t response = 2;
        if (sd_bus_message_read(m, "u", &response) <= 0 ||
            sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) {
            session->response_ = 2;
            session->answered_ = true;
            session->afterResponse();
            return 0;
        }
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            if (sd_bus_message_read(m, "s", &key) <= 0) {
                break;
            }
            if (strcmp(key, "session_handle") == 0) {
                readVariantText(m, &session->resultSession_);
            } else if (strcmp(key, "restore_token") == 0) {
                readVariantText(m, &session->resultToken_);
            } else if (strcmp(key, "streams") == 0) {
                readStreams(m, session);
            } else {
                // An unread value would make leaving the entry fail, and the loop would then end
                // before the remaining keys were seen.
                sd_bus_message_skip(m, "v");
            }
            sd_bus_message_exit_container(m);
        }
        session->response_ = response;
        session->answered_ = true;
        session->afterResponse();
        return 0;
    }

    // streams: a(ua{sv}); the first stream is the one shared.
    static void readStreams(sd_bus_message* m, PortalSession* session)
    {
        // A value of another type leaves resultStreams_ at 0, which afterResponse() reports as a
        // start without a stream.
        if (sd_bus_message_enter_container(m, 'v', "a(ua{sv})") <= 0) {
            sd_bus_message_skip(m, "v");
            return;
        }
        sd_bus_message_enter_container(m, 'a', "(ua{sv})");
        while (sd_bus_message_enter_container(m, 'r', "ua{sv}") > 0) {
            uint32_t node = 0;
            sd_bus_message_read(m, "u", &node);
            int32_t width = 0;
            int32_t height = 0;
            sd_bus_message_enter_container(m, 'a', "{sv}");
            while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
                const char* key = nullptr;
                sd_bus_message_read(m, "s", &key);
                // The size is optional. Without it, or with a value of another type, which falls
                // through to the skip below, width and height stay 0 and are passed on as 0.
                if (key != nullptr && strcmp(key, "size") == 0 &&
                    sd_bus_message_enter_container(m, 'v', "(ii)") > 0) {
                    sd_bus_message_read(m, "(ii)", &width, &height);
                    sd_bus_message_exit_container(m);
                } else {
                    sd_bus_message_skip(m, "v");
                }
                sd_bus_message_exit_container(m);
            }
            // Two levels are left here, first the property array and then the stream's struct;
            // only then can the loop enter the next stream.
            sd_bus_message_exit_container(m);
            sd_bus_message_exit_container(m);
            // The count goes up for every stream but the values are stored only while it was 0.
            // With nodes 42 and 57, resultNode_ stays 42 and resultStreams_ ends at 2.
            if (session->resultStreams_++ == 0) {
                session->resultNode_ = node;
                session->resultWidth_ = width;
                session->resultHeight_ = height;
            }
        }
        sd_bus_message_exit_container(m);
        sd_bus_message_exit_container(m);
    }

    // The reply to a method call.
    static int onReply(sd_bus_message* m, void* userdata, sd_bus_error* error);
};

// The first outcome wins: once result_ has left PORTAL_PENDING, later failures change neither it
// nor cause_. The text reaches the caller when begin() or advance() copies cause_.
int32_t PortalSession::fail(int32_t failure, const std::string& why)
{
    if (result_ == PORTAL_PENDING) {
        result_ = failure;
        cause_ = why;
    }
    return result_;
}

// Takes over the caller's reference to `call` and drops it whether or not sending works, so
// callers must not unref it afterwards. False means that fail() has already been called.
bool PortalSession::send(sd_bus_message* call, const char* what)
{
    // A reply to an earlier question that is still out is of no use now.
    sd_bus_slot_unref(callSlot_);
    callSlot_ = nullptr;
    // The time limit is in microseconds: 25000 ms become 25000000. When it runs out, sd-bus calls
    // onReply with an error message, so a silent peer ends up on the same path as a refusing one.
    const int r = sd_bus_call_async(bus_, &callSlot_, call, PortalAnswer::onReply, this,
                                    uint64_t{static_cast<uint32_t>(callWaitMs)} * 1000);
    sd_bus_message_unref(call);
    if (r < 0) {
        fail(PORTAL_BROKEN, std::string(what) + " failed: " + strerror(-r));
        return false;
    }
    return true;
}

// Asks one of the ScreenCast questions whose answer comes as the Response
// signal of a request object.
void PortalSession::ask(const char* method, const char* token, int32_t waitMs)
{
    const char* unique = nullptr;
    sd_bus_get_unique_name(bus_, &unique);
    // The request path is made of our unique name without its ":" and with
    // "." as "_", and the token we choose.
    std::string sender = unique != nullptr ? unique + 1 : "";
    // For the unique name ":1.42" the sender part becomes "1_42", and with the token
    // "vlmirror_start" the path ends in "/request/1_42/vlmirror_start".
    for (char& c : sender) {
        if (c == '.') {
            c = '_';
        }
    }
    requestPath_ = std::string(PORTAL_PATH) + "/request/" + sender + "/" + token;
    answered_ = false;
    method_ = method;
    answerWaitMs_ = waitMs;
    // This deadline is for the Response signal and is checked by advance(). The method call's own
    // reply has a separate limit, set in send().
    answerDeadlineUs_ = nowUs() + int64_t{waitMs} * 1000;

    // Each request has its own path, so the matches of the previous one are removed. requestPath_
    // and answered_ are already set for the new request, because onResponse tests both.
    sd_bus_slot_unref(match_);
    sd_bus_slot_unref(otherMatch_);
    match_ = nullptr;
    otherMatch_ = nullptr;
    // No sender is given to the match; onResponse checks it against portalOwner_ instead.
    int r = sd_bus_match_signal(bus_, &match_, nullptr, requestPath_.c_str(),
                                "org.freedesktop.portal.Request", "Response",
                                PortalAnswer::onResponse, this);
    if (r < 0) {
        fail(PORTAL_BROKEN, std::string("cannot listen for the portal's answer: ") + strerror(-r));
        return;
    }

    sd_bus_message* call = nullptr;
    r = sd_bus_message_new_method_call(bus_, &call, PORTAL_NAME, PORTAL_PATH, SCREENCAST, method);
    // Arguments must be appended in the order of the method's signature: session path, then parent
    // window, then options. sessionPath_ is empty only while CreateSession is being asked, which
    // takes the options alone.
    if (r >= 0 && !sessionPath_.empty()) {
        r = sd_bus_message_append(call, "o", sessionPath_.c_str());
    }
    if (r >= 0 && strcmp(method, "Start") == 0) {
        r = sd_bus_message_append(call, "s", "");  // no parent window to name
    }
    // From here each step runs only if the ones before it worked, so the first error code is kept
    // in `r` and handled once at the end.
    if (r >= 0) {
        r = sd_bus_message_open_container(call, 'a', "{sv}");
    }
    if (r >= 0) {
        // The token must be the one used at the end of requestPath_, since the portal builds the
        // request's path from it.
        r = sd_bus_message_append(call, "{sv}", "handle_token", "s", token);
    }
    if (r >= 0 && strcmp(method, "CreateSession") == 0) {
        r = sd_bus_message_append(call, "{sv}", "session_handle_token", "s", token);
    }
    if (r >= 0 && strcmp(method, "SelectSources") == 0) {
        r = sd_bus_message_append(call, "{sv}{sv}", "types", "u", SOURCE_MONITOR, "multiple", "b",
                                  0);
        // 0 means a version 1 portal that does not offer an embedded cursor; the option is then
        // left out.
        if (r >= 0 && cursorMode_ != 0) {
            r = sd_bus_message_append(call, "{sv}", "cursor_mode", "u", cursorMode_);
        }
        // Lasting permission exists from version 4 of the interface. With version 3, neither
        // persist_mode nor a stored token is sent.
        if (r >= 0 && version_ >= 4) {
            r = sd_bus_message_append(call, "{sv}", "persist_mode", "u", PERSIST_UNTIL_REVOKED);
            if (r >= 0 && !restoreToken_.empty()) {
                r = sd_bus_message_append(call, "{sv}", "restore_token", "s",
                                          restoreToken_.c_str());
            }
        }
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(call);
    }
    if (r < 0) {
        // Only a message that was never sent is released here; send() releases the others.
        sd_bus_message_unref(call);
        fail(PORTAL_BROKEN, std::string("ScreenCast.") + method + " failed: " + strerror(-r));
        return;
    }
    send(call, (std::string("ScreenCast.") + method).c_str());
}

int PortalAnswer::onReply(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/)
{
    PortalSession* session = static_cast<PortalSession*>(userdata);
    sd_bus_slot_unref(session->callSlot_);
    session->callSlot_ = nullptr;
    // Once the outcome is settled, a reply must not start another step.
    if (session->result_ != PORTAL_PENDING) {
        return 0;
    }
    const sd_bus_error* error = sd_bus_message_get_error(m);
    if (error == nullptr) {
        session->afterReply(m);
        return 0;
    }
    const std::string text = errorText(error, -EIO);
    switch (session->step_) {
    case PortalSession::STEP_PROPERTIES: {
        // These errors mean that nobody owns the portal's name and the bus could not start an
        // owner. Any other error comes with a portal present, so it is put down to the interface.
        const bool missing = sd_bus_error_has_names(error, SD_BUS_ERROR_SERVICE_UNKNOWN,
                                                    SD_BUS_ERROR_NAME_HAS_NO_OWNER,
                                                    "org.freedesktop.DBus.Error.Spawn.ChildExited");
        session->fail(missing ? PORTAL_NOT_RUNNING : PORTAL_NO_SCREENCAST,
                      (missing ? "no desktop portal is running on the session bus ("
                               : "the desktop portal has no ScreenCast interface (") +
                          text + ")");
        break;
    }
    case PortalSession::STEP_OWNER:
        session->fail(PORTAL_NOT_RUNNING,
                      "no desktop portal is running on the session bus (" + text + ")");
        break;
    case PortalSession::STEP_REMOTE:
        session->fail(PORTAL_BROKEN,
                      "the ScreenCast portal could not open the PipeWire remote (" + text + ")");
        break;
    default:
        // The front end checks the restore token when SelectSources is
        // called and may answer with an error instead of a response.
        session->fail(session->step_ == PortalSession::STEP_SELECT_SOURCES &&
                              !session->restoreToken_.empty()
                          ? PORTAL_TOKEN_REFUSED
                          : PORTAL_BROKEN,
                      std::string("ScreenCast.") + session->method_ + " failed: " + text);
        break;
    }
    return 0;
}

// Handles replies that carry no error. For the properties, the owner and the remote, the reply is
// the answer and moves the chain on; for the three requests it only names the request object, and
// afterResponse() moves on.
void PortalSession::afterReply(sd_bus_message* reply)
{
    switch (step_) {
    case STEP_PROPERTIES: {
        uint32_t sourceTypes = 0;
        uint32_t cursorModes = 0;
        bool hasVersion = false;
        if (sd_bus_message_enter_container(reply, 'a', "{sv}") > 0) {
            while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
                const char* key = nullptr;
                uint32_t* value = nullptr;
                if (sd_bus_message_read(reply, "s", &key) > 0 && key != nullptr) {
                    value = strcmp(key, "version") == 0                ? &version_
                            : strcmp(key, "AvailableSourceTypes") == 0 ? &sourceTypes
                            : strcmp(key, "AvailableCursorModes") == 0 ? &cursorModes
                                                                       : nullptr;
                }
                // All three wanted properties are uint32. A variant of another type is skipped
                // like an unknown key, so hasVersion stays false if "version" has the wrong type.
                if (value != nullptr && sd_bus_message_enter_container(reply, 'v', "u") > 0) {
                    sd_bus_message_read(reply, "u", value);
                    sd_bus_message_exit_container(reply);
                    hasVersion = hasVersion || value == &version_;
                } else {
                    sd_bus_message_skip(reply, "v");
                }
                sd_bus_message_exit_container(reply);
            }
            sd_bus_message_exit_container(reply);
        }
        // A reply without an error does not prove that the interface exists, since the property
        // list may be empty; the version is taken as the proof.
        if (!hasVersion) {
            fail(PORTAL_NO_SCREENCAST, "the desktop portal has no ScreenCast interface (it has "
                                       "no version)");
            return;
        }
        // The value is a set of bits: 3 contains SOURCE_MONITOR and passes, 2 does not and fails.
        if ((sourceTypes & SOURCE_MONITOR) == 0) {
            fail(PORTAL_NO_SCREENCAST, "the ScreenCast portal cannot share a monitor");
            return;
        }
        // The TV has no pointer of its own: draw it into the picture where
        // the portal can.
        cursorMode_ = (cursorModes & CURSOR_EMBEDDED) != 0 ? CURSOR_EMBEDDED
                      : version_ >= 2                      ? CURSOR_HIDDEN
                                                           : 0;
        // Signals carry the portal's unique name as sender, so that name has to be known before
        // the first request. It is asked for after GetAll because GetAll may have had to start the
        // portal.
        step_ = STEP_OWNER;
        method_ = "GetNameOwner";
        sd_bus_message* call = nullptr;
        if (sd_bus_message_new_method_call(bus_, &call, "org.freedesktop.DBus",
                                           "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           "GetNameOwner") < 0 ||
            sd_bus_message_append(call, "s", PORTAL_NAME) < 0) {
            sd_bus_message_unref(call);
            fail(PORTAL_BROKEN, "cannot ask for the desktop portal's owner");
            return;
        }
        send(call, "GetNameOwner");
        return;
    }
    case STEP_OWNER: {
        const char* owner = nullptr;
        if (sd_bus_message_read(reply, "s", &owner) <= 0 || owner == nullptr) {
            fail(PORTAL_NOT_RUNNING, "no desktop portal is running on the session bus");
            return;
        }
        // Has to be set before ask(), or onResponse would drop the answer as coming from a
        // stranger. The string is copied because `owner` points into the reply.
        portalOwner_ = owner;
        step_ = STEP_CREATE_SESSION;
        ask("CreateSession", "vlmirror_session", callWaitMs);
        return;
    }
    case STEP_CREATE_SESSION:
    case STEP_SELECT_SOURCES:
    case STEP_START: {
        const char* handle = nullptr;
        // When the handle equals the path ask() worked out, the match made there is enough.
        // Otherwise requestPath_ is replaced, and from then on onResponse takes signals from the
        // new path only.
        if (sd_bus_message_read(reply, "o", &handle) > 0 && handle != nullptr &&
            requestPath_ != handle) {
            // A portal older than the predictable request paths: listen
            // there too.
            requestPath_ = handle;
            sd_bus_match_signal(bus_, &otherMatch_, nullptr, handle,
                                "org.freedesktop.portal.Request", "Response",
                                PortalAnswer::onResponse, this);
        }
        return;
    }
    case STEP_REMOTE: {
        int fd = -1;
        if (sd_bus_message_read(reply, "h", &fd) > 0 && fd >= 0) {
            // The descriptor that was read belongs to the message and is closed with it, so a
            // duplicate is kept. The 3 keeps the duplicate clear of standard input, output and
            // error.
            pipewireFd_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        }
        if (pipewireFd_ < 0) {
            fail(PORTAL_BROKEN, "the ScreenCast portal could not open the PipeWire remote (" +
                                    std::string(strerror(fd < 0 ? EBADF : errno)) + ")");
            return;
        }
        step_ = STEP_DONE;
        result_ = PORTAL_OK;
        return;
    }
    default:
        return;
    }
}

void PortalSession::afterResponse()
{
    // 0 means that no answer is awaited: rearm() leaves it out of the timer and advance() skips
    // the deadline check. ask() sets it again for the next request.
    answerDeadlineUs_ = 0;
    // Tested before the restore case, so a user who cancels gives PORTAL_CANCELLED even when a
    // token was sent. Response 2 to Start gives PORTAL_TOKEN_REFUSED with a token and
    // PORTAL_REFUSED without one.
    if (response_ == 1) {
        fail(PORTAL_CANCELLED, "the user cancelled the screen-sharing request");
        return;
    }
    if (response_ != 0) {
        // A restored start that fails is how a back end says it cannot use
        // the permission it was given.
        const bool restoring = !restoreToken_.empty() &&
                               (step_ == STEP_SELECT_SOURCES || step_ == STEP_START);
        fail(restoring ? PORTAL_TOKEN_REFUSED : PORTAL_REFUSED,
             std::string("the ScreenCast portal refused ") + method_ + " (response " +
                 std::to_string(response_) + ")");
        return;
    }
    switch (step_) {
    case STEP_CREATE_SESSION:
        if (resultSession_.empty()) {
            fail(PORTAL_BROKEN, "the ScreenCast portal made a session without naming it");
            return;
        }
        // Stored before ask(), which passes it as the first argument of the later calls; close()
        // also uses it to end the session.
        sessionPath_ = resultSession_;
        step_ = STEP_SELECT_SOURCES;
        ask("SelectSources", "vlmirror_select", userWaitMs);
        return;
    case STEP_SELECT_SOURCES:
        step_ = STEP_START;
        ask("Start", "vlmirror_start", userWaitMs);
        return;
    case STEP_START: {
        if (resultStreams_ == 0) {
            fail(PORTAL_BROKEN, "the ScreenCast portal started without a stream");
            return;
        }
        // This method answers in its reply and has no request object, so it goes through send()
        // and not ask(). Only the call's own time limit applies.
        step_ = STEP_REMOTE;
        method_ = "OpenPipeWireRemote";
        sd_bus_message* call = nullptr;
        if (sd_bus_message_new_method_call(bus_, &call, PORTAL_NAME, PORTAL_PATH, SCREENCAST,
                                           "OpenPipeWireRemote") < 0 ||
            sd_bus_message_append(call, "oa{sv}", sessionPath_.c_str(), 0) < 0) {
            sd_bus_message_unref(call);
            fail(PORTAL_BROKEN, "the ScreenCast portal could not open the PipeWire remote");
            return;
        }
        send(call, "ScreenCast.OpenPipeWireRemote");
        return;
    }
    default:
        return;
    }
}

// Arms the wait descriptor: the bus for what it waits for, the timer for the
// earlier of the bus's own time limit and the answer's.
void PortalSession::rearm()
{
    // What the bus waits for changes as messages are queued and written, so this must run again
    // after each round of processing. Otherwise unsent data could wait without anything waking the
    // loop.
    const int events = sd_bus_get_events(bus_);
    epoll_event busEvent = {};
    busEvent.events = ((events & POLLIN) != 0 ? EPOLLIN : 0u) |
                      ((events & POLLOUT) != 0 ? EPOLLOUT : 0u);
    busEvent.data.fd = busFd_;
    epoll_ctl(waitFd_, EPOLL_CTL_MOD, busFd_, &busEvent);

    // UINT64_MAX stands for no time limit. If the answer has no deadline either, the timer value
    // stays all zero and timerfd_settime disarms the timer.
    uint64_t busTimeout = UINT64_MAX;
    if (sd_bus_get_timeout(bus_, &busTimeout) < 0) {
        busTimeout = UINT64_MAX;
    }
    uint64_t due = busTimeout;
    if (answerDeadlineUs_ > 0 && static_cast<uint64_t>(answerDeadlineUs_) < due) {
        due = static_cast<uint64_t>(answerDeadlineUs_);
    }
    itimerspec timer = {};
    if (due != UINT64_MAX) {
        due = std::max<uint64_t>(due, 1);  // 0 would disarm the timer
        // A limit of 12345678 µs becomes 12 s and 345678000 ns. It is an absolute time, so one
        // already in the past fires at once.
        timer.it_value.tv_sec = static_cast<time_t>(due / 1000000);
        timer.it_value.tv_nsec = static_cast<long>(due % 1000000) * 1000;
    }
    timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &timer, nullptr);
}

// May be called again on a used object, since it closes the earlier conversation first. `cause` is
// written only when the result is not PORTAL_PENDING.
int32_t PortalSession::begin(const std::string& restoreToken, std::string* cause)
{
    close();
    result_ = PORTAL_PENDING;
    cause_.clear();
    restoreToken_ = restoreToken;
    version_ = 0;
    cursorMode_ = 0;
    int r = sd_bus_open_user(&bus_);
    if (r < 0) {
        bus_ = nullptr;
        *cause = std::string("no session D-Bus to reach the desktop portal: ") + strerror(-r);
        result_ = PORTAL_NO_BUS;
        return result_;
    }
    busFd_ = sd_bus_get_fd(bus_);
    // One descriptor covers both the bus and the timer, so the caller has a single thing to wait
    // on.
    waitFd_ = epoll_create1(EPOLL_CLOEXEC);
    // Must not block: advance() reads it until nothing is left, and would hang on the last read.
    timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    epoll_event busEvent = {};
    busEvent.events = EPOLLIN;
    busEvent.data.fd = busFd_;
    epoll_event timerEvent = {};
    timerEvent.events = EPOLLIN;
    timerEvent.data.fd = timerFd_;
    if (busFd_ < 0 || waitFd_ < 0 || timerFd_ < 0 ||
        epoll_ctl(waitFd_, EPOLL_CTL_ADD, busFd_, &busEvent) < 0 ||
        epoll_ctl(waitFd_, EPOLL_CTL_ADD, timerFd_, &timerEvent) < 0) {
        *cause = std::string("cannot wait for the desktop portal: ") + strerror(errno);
        // The text above is made first, because close() may change errno.
        close();
        result_ = PORTAL_BROKEN;
        return result_;
    }

    // Asking for the interface's properties starts the portal where the bus
    // can start it, and tells whether it has ScreenCast at all.
    step_ = STEP_PROPERTIES;
    method_ = "Properties.GetAll";
    sd_bus_message* call = nullptr;
    r = sd_bus_message_new_method_call(bus_, &call, PORTAL_NAME, PORTAL_PATH,
                                       "org.freedesktop.DBus.Properties", "GetAll");
    if (r >= 0) {
        r = sd_bus_message_append(call, "s", SCREENCAST);
    }
    if (r < 0) {
        sd_bus_message_unref(call);
        fail(PORTAL_BROKEN, std::string("cannot ask the desktop portal: ") + strerror(-r));
    } else {
        send(call, "Properties.GetAll");
    }
    if (result_ != PORTAL_PENDING) {
        *cause = cause_;
        close();
        return result_;
    }
    // Needed before the first wait, as it arms the timer and asks for write readiness if the call
    // has not been fully sent.
    rearm();
    return PORTAL_PENDING;
}

// Never waits, and may be called when nothing has happened. `grant` is filled only on PORTAL_OK,
// and `cause` is written only on failure.
int32_t PortalSession::advance(PortalGrant* grant, std::string* cause)
{
    if (result_ == PORTAL_PENDING && bus_ != nullptr) {
        uint64_t expirations = 0;
        // An expired timer stays readable until it is read, and the caller's next wait would
        // return at once.
        while (read(timerFd_, &expirations, sizeof expirations) > 0) {
        }
        // sd_bus_process handles a little at a time and returns more than 0 while there may be
        // more. Messages can already sit in the bus's own queue, where waiting on the socket would
        // not reveal them, so it runs until 0.
        for (;;) {
            const int r = sd_bus_process(bus_, nullptr);
            if (r < 0) {
                fail(PORTAL_BROKEN, std::string("the session bus failed while waiting for ") +
                                        method_ + ": " + strerror(-r));
            }
            if (r <= 0 || result_ != PORTAL_PENDING) {
                break;
            }
        }
        // Checked after the messages, so an answer that has already arrived counts even if the
        // deadline has just passed.
        if (result_ == PORTAL_PENDING && answerDeadlineUs_ > 0 && nowUs() >= answerDeadlineUs_) {
            fail(PORTAL_BROKEN, std::string("no answer to ScreenCast.") + method_ + " within " +
                                    std::to_string(answerWaitMs_ / 1000) + " s");
        }
        if (result_ == PORTAL_PENDING) {
            rearm();
        }
    }
    if (result_ == PORTAL_OK) {
        grant->node = resultNode_;
        grant->width = resultWidth_;
        grant->height = resultHeight_;
        grant->restoreToken = resultToken_;
        // Ownership goes to the caller. Setting the member to -1 keeps close() from closing the
        // descriptor; a further call would hand over -1.
        grant->pipewireFd = pipewireFd_;
        pipewireFd_ = -1;
        // The bus stays: the portal session lives as long as this connection.
        closeWait();
    } else if (result_ != PORTAL_PENDING) {
        *cause = cause_;
        // close() leaves result_ alone, so the failure can still be returned below.
        close();
    }
    return result_;
}

int32_t PortalSession::open(const std::string& restoreToken, PortalGrant* grant, std::string* cause)
{
    *grant = PortalGrant{};
    int32_t result = begin(restoreToken, cause);
    while (result == PORTAL_PENDING) {
        // No limit is needed here, because the timer inside waitFd_ ends the wait.
        pollfd ready = {waitFd_, POLLIN, 0};
        // An interrupted wait just goes on to advance(). After a real failure, advance() finds the
        // result settled, copies the cause and closes, which ends the loop.
        if (poll(&ready, 1, -1) < 0 && errno != EINTR) {
            fail(PORTAL_BROKEN,
                 std::string("cannot wait for the desktop portal: ") + strerror(errno));
        }
        result = advance(grant, cause);
    }
    return result;
}

void PortalSession::closeWait()
{
    if (waitFd_ >= 0) {
        ::close(waitFd_);
        waitFd_ = -1;
    }
    if (timerFd_ >= 0) {
        ::close(timerFd_);
        timerFd_ = -1;
    }
    busFd_ = -1;
}

// Can be called at any stage and more than once, as each part is released only if it is held and
// then marked as gone.
void PortalSession::close()
{
    if (bus_ != nullptr) {
        // Nobody waits for these answers: a stuck back end cannot hold the
        // program up.  An open picker is taken back first.
        const bool asking =
            (step_ == STEP_CREATE_SESSION || step_ == STEP_SELECT_SOURCES || step_ == STEP_START) &&
            !answered_ && !requestPath_.empty();
        // An unanswered request may still have its dialog open, so it is closed before the session
        // it belongs to.
        if (asking) {
            sendWithoutReply(bus_, requestPath_.c_str(), "org.freedesktop.portal.Request");
        }
        if (!sessionPath_.empty()) {
            sendWithoutReply(bus_, sessionPath_.c_str(), "org.freedesktop.portal.Session");
        }
        // Dropping the slots cancels the pending call and the matches, so no callback can reach
        // this object afterwards.
        sd_bus_slot_unref(callSlot_);
        sd_bus_slot_unref(match_);
        sd_bus_slot_unref(otherMatch_);
        callSlot_ = nullptr;
        match_ = nullptr;
        otherMatch_ = nullptr;
        // Writes out the queued Close messages before disconnecting; without the flush they could
        // be lost.
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
    }
    closeWait();
    if (pipewireFd_ >= 0) {
        ::close(pipewireFd_);
        pipewireFd_ = -1;
    }
    step_ = STEP_NONE;
    answerDeadlineUs_ = 0;
    requestPath_.clear();
    sessionPath_.clear();
    portalOwner_.clear();
}
