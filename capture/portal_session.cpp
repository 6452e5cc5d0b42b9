// The ScreenCast portal conversation.  Each step is a method call that
// returns a request object at once and answers later with that request's
// Response signal; the match for the signal is made before the call, so an
// answer cannot come before anyone listens.  Only answers from the portal's
// own connection are taken.
#include "capture/portal_session.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

// Milliseconds, shared by every session: 300000 is five minutes for a person to use the picker,
// 25000 is 25 seconds for an answer that needs nobody.
int32_t PortalSession::userWaitMs = 300000;
int32_t PortalSession::callWaitMs = 25000;
void (*PortalSession::waitHook)() = nullptr;

namespace {

constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* SCREENCAST = "org.freedesktop.portal.ScreenCast";

// Portal values: source type "monitor", cursor modes, persist "until revoked".
constexpr uint32_t SOURCE_MONITOR = 1;
// The cursor values are single bits, so each serves both as a mask on AvailableCursorModes and as
// the one value sent in cursor_mode.
constexpr uint32_t CURSOR_HIDDEN = 1;
constexpr uint32_t CURSOR_EMBEDDED = 2;
constexpr uint32_t PERSIST_UNTIL_REVOKED = 2;

// Microseconds on the monotonic clock, so a change of the wall clock cannot stretch or cut short
// the deadline in request().
int64_t nowUs()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Prefers the D-Bus error name and message. When the failure arose locally and no bus error was
// set, r is a negative errno value and gives the text.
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
    // A variant of another type is skipped whole, which leaves the read position after it so that
    // the caller can leave the dictionary entry. The output then keeps its old value.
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

}  // namespace

// Parses a Response signal into the session's result fields.
struct PortalAnswer {
    // Runs inside sd_bus_process() in the loop of request(), on the same thread, so the fields
    // need no lock. Signals that arrive during a blocking sd_bus_call() are queued until that loop
    // runs.
    static int onResponse(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/)
    {
        PortalSession* session = static_cast<PortalSession*>(userdata);
        const char* sender = sd_bus_message_get_sender(m);
        const char* path = sd_bus_message_get_path(m);
        // A signal carries the sender's unique name, not the well-known one, so it is compared
        // with the owner that open() looked up beforehand. The path check also drops late answers
        // to an earlier step.
        if (sender == nullptr || session->portalOwner_ != sender || path == nullptr ||
            session->requestPath_ != path) {
            return 0;  // not the portal, or not this request
        }
        // Every step shares these fields. Clearing them first keeps values from CreateSession from
        // passing as results of Start when that answer leaves them out.
        session->resultSession_.clear();
        session->resultToken_.clear();
        session->resultNode_ = 0;
        session->resultStreams_ = 0;
        session->resultWidth_ = 0;
        session->resultHeight_ = 0;
        // Starts as a failure code, so an answer that cannot be read ends the wait at once as
        // PORTAL_REFUSED instead of running into the timeout.
        uint32_t response = 2;
        if (sd_bus_message_read(m, "u", &response) <= 0 ||
            sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) {
            session->response_ = 2;
            session->answered_ = true;
            return 0;
        }
        // Entering returns 0 at the end of the array and a negative value on an error; both end
        // the loop.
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
                // An unknown value must still be consumed, as sd-bus will not leave a container
                // that has unread content.
                sd_bus_message_skip(m, "v");
            }
            sd_bus_message_exit_container(m);
        }
        // The response is stored even when the loop above broke off early. Setting answered_ is
        // what ends the wait in request().
        session->response_ = response;
        session->answered_ = true;
        return 0;
    }

    // streams: a(ua{sv}); the first stream is the one shared.
    static void readStreams(sd_bus_message* m, PortalSession* session)
    {
        if (sd_bus_message_enter_container(m, 'v', "a(ua{sv})") <= 0) {
            sd_bus_message_skip(m, "v");
            return;
        }
        sd_bus_message_enter_container(m, 'a', "(ua{sv})");
        while (sd_bus_message_enter_container(m, 'r', "ua{sv}") > 0) {
            // The size is optional in the stream's properties; width and height stay 0 when it is
            // absent.
            uint32_t node = 0;
            sd_bus_message_read(m, "u", &node);
            int32_t width = 0;
            int32_t height = 0;
            sd_bus_message_enter_container(m, 'a', "{sv}");
            while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
                const char* key = nullptr;
                sd_bus_message_read(m, "s", &key);
                // If "size" holds something other than (ii), entering fails without moving the
                // read position, and the branch below skips the variant like any other property.
                if (key != nullptr && strcmp(key, "size") == 0 &&
                    sd_bus_message_enter_container(m, 'v', "(ii)") > 0) {
                    sd_bus_message_read(m, "(ii)", &width, &height);
                    sd_bus_message_exit_container(m);
                } else {
                    sd_bus_message_skip(m, "v");
                }
                sd_bus_message_exit_container(m);
            }
            // Leaves the property array, then the stream's struct, so that the loop can enter the
            // next struct.
            sd_bus_message_exit_container(m);
            sd_bus_message_exit_container(m);
            // All streams are counted but just the first is kept: with two streams, resultStreams_
            // ends at 2 and resultNode_ is the first one's. open() reads a count of 0 as a
            // failure.
            if (session->resultStreams_++ == 0) {
                session->resultNode_ = node;
                session->resultWidth_ = width;
                session->resultHeight_ = height;
            }
        }
        // Leaves the array, then the variant around it.
        sd_bus_message_exit_container(m);
        sd_bus_message_exit_container(m);
    }
};

// Runs one portal step from call to answer, blocking throughout. It needs bus_ and portalOwner_
// set, and for SelectSources also version_ and cursorMode_. The method name decides which
// arguments are added. On PORTAL_OK the result fields hold this step's answer until the next
// step's answer clears them.
int32_t PortalSession::request(const char* method, const std::string& sessionPath,
                               const char* token, const std::string& restoreToken, int32_t waitMs,
                               std::string* cause)
{
    const char* unique = nullptr;
    sd_bus_get_unique_name(bus_, &unique);
    // The request path is made of our unique name without its ":" and with
    // "." as "_", and the token we choose.
    std::string sender = unique != nullptr ? unique + 1 : "";
    for (char& c : sender) {
        if (c == '.') {
            c = '_';
        }
    }
    // For example, unique name ":1.42" and token "vlmirror_start" give
    // /org/freedesktop/portal/desktop/request/1_42/vlmirror_start.
    requestPath_ = std::string(PORTAL_PATH) + "/request/" + sender + "/" + token;
    // Still true from the step before; left so, the loop below would end at once with the old
    // results.
    answered_ = false;

    sd_bus_slot* match = nullptr;
    // Returns after the bus has confirmed the match. No sender is given here, so onResponse does
    // that check itself.
    int r = sd_bus_match_signal(bus_, &match, nullptr, requestPath_.c_str(),
                                "org.freedesktop.portal.Request", "Response",
                                PortalAnswer::onResponse, this);
    if (r < 0) {
        *cause = std::string("cannot listen for the portal's answer: ") + strerror(-r);
        return PORTAL_BROKEN;
    }

    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // From here each append runs only while r is not negative, so the first failure falls through
    // to the one error exit after the call.
    r = sd_bus_message_new_method_call(bus_, &call, PORTAL_NAME, PORTAL_PATH, SCREENCAST, method);
    // CreateSession passes an empty path because no session exists yet; for the other steps the
    // path is the first argument.
    if (r >= 0 && !sessionPath.empty()) {
        r = sd_bus_message_append(call, "o", sessionPath.c_str());
    }
    if (r >= 0 && strcmp(method, "Start") == 0) {
        r = sd_bus_message_append(call, "s", "");  // no parent window to name
    }
    if (r >= 0) {
        r = sd_bus_message_open_container(call, 'a', "{sv}");
    }
    if (r >= 0) {
        // Must be the same token that went into requestPath_, or the portal answers on another
        // path.
        r = sd_bus_message_append(call, "{sv}", "handle_token", "s", token);
    }
    if (r >= 0 && strcmp(method, "CreateSession") == 0) {
        r = sd_bus_message_append(call, "{sv}", "session_handle_token", "s", token);
    }
    if (r >= 0 && strcmp(method, "SelectSources") == 0) {
        r = sd_bus_message_append(call, "{sv}{sv}", "types", "u", SOURCE_MONITOR, "multiple", "b",
                                  0);
        // 0 means a portal below version 2, which does not know this option.
        if (r >= 0 && cursorMode_ != 0) {
            r = sd_bus_message_append(call, "{sv}", "cursor_mode", "u", cursorMode_);
        }
        // Persisting and restore tokens came with version 4 of the interface, so older portals are
        // not sent either option.
        if (r >= 0 && version_ >= 4) {
            r = sd_bus_message_append(call, "{sv}", "persist_mode", "u", PERSIST_UNTIL_REVOKED);
            if (r >= 0 && !restoreToken.empty()) {
                r = sd_bus_message_append(call, "{sv}", "restore_token", "s",
                                          restoreToken.c_str());
            }
        }
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(call);
    }
    if (r >= 0) {
        // sd-bus takes microseconds: 25000 ms becomes 25000000. This reply merely acknowledges the
        // request; the result comes with the signal.
        r = sd_bus_call(bus_, call, uint64_t{static_cast<uint32_t>(callWaitMs)} * 1000, &error,
                        &reply);
    }
    // Unref accepts null, so this also covers a message that could not be created.
    sd_bus_message_unref(call);
    if (r < 0) {
        *cause = std::string("ScreenCast.") + method + " failed: " + errorText(&error, r);
        sd_bus_error_free(&error);
        sd_bus_slot_unref(match);
        return PORTAL_BROKEN;
    }
    // handle points into the reply, so it has to be copied into requestPath_ before the reply is
    // released. After that, onResponse accepts the new path alone.
    const char* handle = nullptr;
    sd_bus_slot* otherMatch = nullptr;
    if (sd_bus_message_read(reply, "o", &handle) > 0 && handle != nullptr &&
        requestPath_ != handle) {
        // A portal older than the predictable request paths: listen there too.
        requestPath_ = handle;
        sd_bus_match_signal(bus_, &otherMatch, nullptr, handle, "org.freedesktop.portal.Request",
                            "Response", PortalAnswer::onResponse, this);
    }
    sd_bus_message_unref(reply);

    // Counted from the reply, so a step may take up to callWaitMs for the call and then waitMs for
    // the answer.
    const int64_t deadline = nowUs() + int64_t{waitMs} * 1000;
    int32_t result = PORTAL_OK;
    while (!answered_) {
        r = sd_bus_process(bus_, nullptr);
        if (r < 0) {
            *cause = std::string("the session bus failed while waiting for ScreenCast.") + method +
                     ": " + strerror(-r);
            result = PORTAL_BROKEN;
            break;
        }
        // Something was processed: look at answered_ again and drain the queue before sleeping.
        if (r > 0) {
            continue;
        }
        const int64_t left = deadline - nowUs();
        if (left <= 0) {
            *cause = std::string("no answer to ScreenCast.") + method + " within " +
                     std::to_string(waitMs / 1000) + " s";
            // Take the question back, so that no picker is left open.
            sd_bus_call_method(bus_, PORTAL_NAME, requestPath_.c_str(),
                               "org.freedesktop.portal.Request", "Close", nullptr, nullptr, "");
            result = PORTAL_BROKEN;
            break;
        }
        constexpr int64_t HOOK_PERIOD_US = 50000;
        // Without a hook it sleeps for all the time left, and bus traffic wakes it early. With a
        // hook no sleep exceeds 50 ms, so 20 ms left means a sleep of at most 20 ms.
        sd_bus_wait(bus_, static_cast<uint64_t>(waitHook != nullptr ? std::min(left, HOOK_PERIOD_US)
                                                                    : left));
        // Called on the thread that is inside open(), so the hook must not close or reopen this
        // session.
        if (waitHook != nullptr) {
            waitHook();
        }
    }
    // Both matches hold a pointer to this session, so they are dropped on every way out of the
    // wait. otherMatch may be null.
    sd_bus_slot_unref(match);
    sd_bus_slot_unref(otherMatch);
    if (result != PORTAL_OK) {
        return result;
    }
    if (response_ == 1) {
        *cause = "the user cancelled the screen-sharing request";
        return PORTAL_CANCELLED;
    }
    if (response_ != 0) {
        *cause = std::string("the ScreenCast portal refused ") + method + " (response " +
                 std::to_string(response_) + ")";
        return PORTAL_REFUSED;
    }
    return PORTAL_OK;
}

int32_t PortalSession::open(const std::string& restoreToken, PortalGrant* grant,
                            std::string* cause)
{
    // Ends any earlier session first, so open() may be called again on the same object. Resetting
    // the grant does not close a descriptor it still holds; that stays the caller's task.
    close();
    *grant = PortalGrant{};
    int r = sd_bus_open_user(&bus_);
    if (r < 0) {
        *cause = std::string("no session D-Bus to reach the desktop portal: ") + strerror(-r);
        bus_ = nullptr;
        return PORTAL_NO_BUS;
    }

    // Asking for the interface's version starts the portal where the bus
    // can start it, and tells whether it has ScreenCast at all.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    uint32_t version = 0;
    r = sd_bus_get_property_trivial(bus_, PORTAL_NAME, PORTAL_PATH, SCREENCAST, "version", &error,
                                    'u', &version);
    if (r < 0) {
        // These three errors mean that nobody owns the name or that starting the service failed.
        // Any other error is taken as a portal without ScreenCast.
        const bool missing = sd_bus_error_has_names(&error, SD_BUS_ERROR_SERVICE_UNKNOWN,
                                                    SD_BUS_ERROR_NAME_HAS_NO_OWNER,
                                                    "org.freedesktop.DBus.Error.Spawn.ChildExited");
        *cause = (missing ? std::string("no desktop portal is running on the session bus (")
                          : std::string("the desktop portal has no ScreenCast interface (")) +
                 errorText(&error, r) + ")";
        sd_bus_error_free(&error);
        close();
        return missing ? PORTAL_NOT_RUNNING : PORTAL_NO_SCREENCAST;
    }
    version_ = version;

    sd_bus_message* owner = nullptr;
    // Asked after the version query, because that query may be what started the portal; before it
    // the name might have had no owner.
    r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetNameOwner", &error, &owner, "s",
                           PORTAL_NAME);
    const char* ownerName = nullptr;
    if (r < 0 || sd_bus_message_read(owner, "s", &ownerName) <= 0 || ownerName == nullptr) {
        *cause = std::string("no desktop portal is running on the session bus (") +
                 errorText(&error, r) + ")";
        sd_bus_error_free(&error);
        sd_bus_message_unref(owner);
        close();
        return PORTAL_NOT_RUNNING;
    }
    portalOwner_ = ownerName;
    sd_bus_message_unref(owner);

    uint32_t sourceTypes = 0;
    r = sd_bus_get_property_trivial(bus_, PORTAL_NAME, PORTAL_PATH, SCREENCAST,
                                    "AvailableSourceTypes", &error, 'u', &sourceTypes);
    // A bit mask: 3 (monitor and window) passes, while 2 (window alone) gives 0 and fails here,
    // before any picker appears.
    if (r < 0 || (sourceTypes & SOURCE_MONITOR) == 0) {
        *cause = r < 0 ? "the ScreenCast portal does not say what it can share (" +
                             errorText(&error, r) + ")"
                       : std::string("the ScreenCast portal cannot share a monitor");
        sd_bus_error_free(&error);
        close();
        return PORTAL_NO_SCREENCAST;
    }
    // Stays 0 when the query fails, which is no reason to give up. Modes 3 choose embedded, modes
    // 1 or 0 choose hidden, and a version 1 portal gets 0, so the option is not sent.
    uint32_t cursorModes = 0;
    if (version >= 2) {
        sd_bus_get_property_trivial(bus_, PORTAL_NAME, PORTAL_PATH, SCREENCAST,
                                    "AvailableCursorModes", &error, 'u', &cursorModes);
        sd_bus_error_free(&error);
    }
    // The TV has no pointer of its own: draw it into the picture where the
    // portal can.
    cursorMode_ = (cursorModes & CURSOR_EMBEDDED) != 0 ? CURSOR_EMBEDDED
                  : version >= 2                       ? CURSOR_HIDDEN
                                                       : 0;

    int32_t result = request("CreateSession", "", "vlmirror_session", "", callWaitMs, cause);
    if (result == PORTAL_OK && resultSession_.empty()) {
        *cause = "the ScreenCast portal made a session without naming it";
        result = PORTAL_BROKEN;
    }
    if (result == PORTAL_OK) {
        // Copied because the next answer clears resultSession_. From here on close() also has a
        // session to end at the portal.
        sessionPath_ = resultSession_;
        result = request("SelectSources", sessionPath_, "vlmirror_select", restoreToken,
                         userWaitMs, cause);
    }
    if (result == PORTAL_OK) {
        result = request("Start", sessionPath_, "vlmirror_start", "", userWaitMs, cause);
    }
    if (result == PORTAL_OK && resultStreams_ == 0) {
        *cause = "the ScreenCast portal started without a stream";
        result = PORTAL_BROKEN;
    }
    if (result == PORTAL_OK) {
        grant->node = resultNode_;
        grant->width = resultWidth_;
        grant->height = resultHeight_;
        grant->restoreToken = resultToken_;

        sd_bus_message* reply = nullptr;
        r = sd_bus_call_method(bus_, PORTAL_NAME, PORTAL_PATH, SCREENCAST, "OpenPipeWireRemote",
                               &error, &reply, "oa{sv}", sessionPath_.c_str(), 0);
        int fd = -1;
        if (r >= 0 && sd_bus_message_read(reply, "h", &fd) > 0 && fd >= 0) {
            // The reply owns fd and closes it when released, so the caller gets a duplicate.
            // Starting at 3 keeps it off the standard streams, and close-on-exec keeps it out of
            // child programs.
            grant->pipewireFd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        }
        // Reached with r not negative when the call worked but gave no usable descriptor; EBADF
        // then supplies the text.
        if (grant->pipewireFd < 0) {
            *cause = "the ScreenCast portal could not open the PipeWire remote (" +
                     errorText(&error, r < 0 ? r : -EBADF) + ")";
            result = PORTAL_BROKEN;
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
    }
    // On success the bus stays open, since the portal ends the session when its client
    // disconnects. So this object must live as long as the stream is used. On failure pipewireFd
    // is still -1, though other grant fields may be filled.
    if (result != PORTAL_OK) {
        close();
    }
    return result;
}

// May be called repeatedly and on a session that never opened: with bus_ null nothing is sent.
void PortalSession::close()
{
    if (bus_ != nullptr) {
        if (!sessionPath_.empty()) {
            // The result is ignored, as the connection is dropped next either way. It must come
            // before that, while bus_ can still carry the call.
            sd_bus_call_method(bus_, PORTAL_NAME, sessionPath_.c_str(),
                               "org.freedesktop.portal.Session", "Close", nullptr, nullptr, "");
        }
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
    }
    // Cleared so that a later open() that fails early does not close a stale session path on its
    // new connection.
    sessionPath_.clear();
    portalOwner_.clear();
}
