/*
 * Makes ScreenCast portal calls over a private sd-bus connection and turns each asynchronous
 * answer into a plain return value. createSession, selectSources and start hand their arguments to
 * request, which subscribes, sends the call and runs the bus until onResponse has filled a Waiting
 * on its stack. openPipeWireRemote and closeSession are plain method calls with no such wait.
 * connect must succeed first, and the session handle from createSession is what the later calls
 * take.
 */
#include "tests/wayland/portal_calls.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vltest {

namespace {

constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* SCREENCAST_IFACE = "org.freedesktop.portal.ScreenCast";
constexpr const char* REQUEST_IFACE = "org.freedesktop.portal.Request";
constexpr const char* SESSION_IFACE = "org.freedesktop.portal.Session";
// In microseconds, the unit of nowUs and sd_bus_wait: 30,000,000 is 30 s.
constexpr uint64_t RESPONSE_TIMEOUT_US = 30ull * 1000 * 1000;

// Monotonic, so setting the system clock cannot stretch or cut short a wait. 2 s and 500,000 ns
// give 2,000,500.
uint64_t nowUs()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// Reads the a{sv} of a Response or a stream, calling onEntry(key) at each
// variant; onEntry returns false to have the variant skipped.
template <typename OnEntry>
bool readDict(sd_bus_message* pMsg, OnEntry onEntry)
{
    if (sd_bus_message_enter_container(pMsg, 'a', "{sv}") < 0) {
        return false;
    }
    int r = 0;
    // Positive for an entry, 0 at the end of the array, negative for a malformed message; the
    // final return tells the last two apart.
    while ((r = sd_bus_message_enter_container(pMsg, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(pMsg, "s", &key) < 0) {
            return false;
        }
        // onEntry must either consume the whole variant and return true, or leave it unread and
        // return false. Anything left unread would make leaving the entry fail.
        if (!onEntry(std::string(key)) && sd_bus_message_skip(pMsg, "v") < 0) {
            return false;
        }
        sd_bus_message_exit_container(pMsg);
    }
    return r >= 0 && sd_bus_message_exit_container(pMsg) >= 0;
}

// Enters the variant only if it holds exactly this type; on a mismatch nothing is consumed, so the
// caller can try another type or skip it. type must be "s" or "o", since both are read as a C
// string.
bool readVariantString(sd_bus_message* pMsg, const char* type, std::string* pValue)
{
    if (sd_bus_message_enter_container(pMsg, 'v', type) <= 0) {
        return false;
    }
    const char* text = nullptr;
    // The text belongs to the message, so it is copied into the string before the message can go
    // away.
    sd_bus_message_read_basic(pMsg, type[0], &text);
    *pValue = text != nullptr ? text : "";
    sd_bus_message_exit_container(pMsg);
    return true;
}

// Unpacks a variant holding an array of (node id, properties) structs, appending one PortalStream
// for each.
bool readStreams(sd_bus_message* pMsg, std::vector<PortalStream>* pStreams)
{
    if (sd_bus_message_enter_container(pMsg, 'v', "a(ua{sv})") <= 0 ||
        sd_bus_message_enter_container(pMsg, 'a', "(ua{sv})") < 0) {
        return false;
    }
    while (sd_bus_message_enter_container(pMsg, 'r', "ua{sv}") > 0) {
        PortalStream stream;
        sd_bus_message_read(pMsg, "u", &stream.nodeId);
        readDict(pMsg, [&](const std::string& key) {
            // Of the properties only the size is kept; a stream without one, or with another type
            // for it, stays 0 by 0.
            if (key != "size" || sd_bus_message_enter_container(pMsg, 'v', "(ii)") <= 0) {
                return false;
            }
            sd_bus_message_read(pMsg, "(ii)", &stream.width, &stream.height);
            sd_bus_message_exit_container(pMsg);
            return true;
        });
        sd_bus_message_exit_container(pMsg);
        pStreams->push_back(stream);
    }
    sd_bus_message_exit_container(pMsg);
    sd_bus_message_exit_container(pMsg);
    return true;
}

// Shared between request and onResponse through the userdata pointer, so it must outlive the match
// slot.
struct Waiting {
    bool answered = false;
    PortalReply reply;
};

// Runs inside sd_bus_process on the calling thread, so Waiting needs no lock.
int onResponse(sd_bus_message* pMsg, void* userdata, sd_bus_error*)
{
    Waiting* pWaiting = static_cast<Waiting*>(userdata);
    uint32_t response = 0;
    if (sd_bus_message_read(pMsg, "u", &response) < 0) {
        pWaiting->reply.error = "malformed Response";
        // A malformed signal still counts as an answer, so that request stops at once instead of
        // running to its timeout.
        pWaiting->answered = true;
        return 0;
    }
    pWaiting->reply.response = static_cast<int>(response);
    readDict(pMsg, [&](const std::string& key) {
        if (key == "session_handle") {
            // A string in version 1 of the interface, an object path later.
            return readVariantString(pMsg, "s", &pWaiting->reply.sessionHandle) ||
                   readVariantString(pMsg, "o", &pWaiting->reply.sessionHandle);
        }
        if (key == "restore_token") {
            return readVariantString(pMsg, "s", &pWaiting->reply.restoreToken);
        }
        if (key == "streams") {
            return readStreams(pMsg, &pWaiting->reply.streams);
        }
        // Unknown keys are skipped by readDict.
        return false;
    });
    pWaiting->answered = true;
    return 0;
}

}  // namespace

PortalCalls::~PortalCalls() { sd_bus_flush_close_unref(pBus_); }

bool PortalCalls::connect(const std::string& busAddress)
{
    // Connecting again replaces the old connection; on the first call the pointer is null, which
    // sd-bus accepts.
    sd_bus_flush_close_unref(pBus_);
    pBus_ = nullptr;
    if (sd_bus_new(&pBus_) < 0) {
        return false;
    }
    // Being a bus client makes sd-bus send Hello, through which the bus assigns the unique name
    // that request builds its path from.
    if (sd_bus_set_address(pBus_, busAddress.c_str()) < 0 || sd_bus_set_bus_client(pBus_, 1) < 0 ||
        sd_bus_start(pBus_) < 0) {
        sd_bus_flush_close_unref(pBus_);
        pBus_ = nullptr;
        return false;
    }
    return true;
}

PortalReply PortalCalls::request(const char* method, const Append& appendArgs,
                                 const Append& appendOptions)
{
    Waiting waiting;
    const char* unique = nullptr;
    if (pBus_ == nullptr || sd_bus_get_unique_name(pBus_, &unique) < 0) {
        waiting.reply.error = "not connected";
        return waiting.reply;
    }
    // ":1.42" becomes "1_42" in the request path.
    std::string sender = unique + 1;
    for (char& c : sender) {
        if (c == '.') {
            c = '_';
        }
    }
    // The counter goes up with each request and is not reset by connect, so two requests of this
    // object never share a path.
    const std::string token = "vltest" + std::to_string(++tokenCounter_);
    const std::string requestPath = std::string(PORTAL_PATH) + "/request/" + sender + "/" + token;

    sd_bus_slot* pMatch = nullptr;
    // Subscribing before the call matters because the Response may come right behind the method
    // reply, or ahead of it.
    int r = sd_bus_match_signal(pBus_, &pMatch, nullptr, requestPath.c_str(), REQUEST_IFACE,
                                "Response", onResponse, &waiting);
    if (r < 0) {
        waiting.reply.error = std::string("cannot subscribe to Response: ") + strerror(-r);
        return waiting.reply;
    }

    sd_bus_message* pCall = nullptr;
    sd_bus_message_new_method_call(pBus_, &pCall, PORTAL_NAME, PORTAL_PATH, SCREENCAST_IFACE,
                                   method);
    // The order is fixed by the method signature: plain arguments first, then the options
    // dictionary.
    appendArgs(pCall);
    sd_bus_message_open_container(pCall, 'a', "{sv}");
    sd_bus_message_append(pCall, "{sv}", "handle_token", "s", token.c_str());
    appendOptions(pCall);
    sd_bus_message_close_container(pCall);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* pReply = nullptr;
    // A timeout of 0 means sd-bus's default. A Response arriving meanwhile is queued, and is
    // dispatched by the loop below.
    r = sd_bus_call(pBus_, pCall, 0, &error, &pReply);
    sd_bus_message_unref(pCall);
    if (r < 0) {
        waiting.reply.error = std::string(method) + " failed: " +
                              (error.message != nullptr ? error.message : strerror(-r));
        sd_bus_error_free(&error);
        // Drops the match before waiting leaves scope, as its callback holds a pointer to it.
        sd_bus_slot_unref(pMatch);
        return waiting.reply;
    }
    const char* handle = nullptr;
    sd_bus_message_read(pReply, "o", &handle);
    // The match listens only on the predicted path, so a different handle is recorded as an error.
    // handle points into pReply, which is therefore released afterwards.
    if (handle == nullptr || requestPath != handle) {
        waiting.reply.error = std::string(method) + " answered request " +
                              (handle != nullptr ? handle : "(none)") + ", not " + requestPath;
    }
    sd_bus_message_unref(pReply);

    const uint64_t end = nowUs() + RESPONSE_TIMEOUT_US;
    while (!waiting.answered && nowUs() < end) {
        r = sd_bus_process(pBus_, nullptr);
        if (r < 0) {
            waiting.reply.error = std::string("bus lost: ") + strerror(-r);
            break;
        }
        // A positive result means something was processed and more may be queued, so only 0 leads
        // to a wait.
        if (r == 0) {
            sd_bus_wait(pBus_, end - nowUs());
        }
    }
    // An earlier error, such as the differing handle, is more telling than the timeout and is
    // kept.
    if (!waiting.answered && waiting.reply.error.empty()) {
        waiting.reply.error = std::string("no Response to ") + method;
    }
    sd_bus_slot_unref(pMatch);
    return waiting.reply;
}

PortalReply PortalCalls::createSession()
{
    // request increments the counter before use, so adding 1 here gives both tokens the same
    // number: first "vltestsession1" with "vltest1".
    const std::string token = "vltestsession" + std::to_string(tokenCounter_ + 1);
    return request(
        "CreateSession", [](sd_bus_message*) {},
        [&](sd_bus_message* pCall) {
            sd_bus_message_append(pCall, "{sv}", "session_handle_token", "s", token.c_str());
        });
}

PortalReply PortalCalls::selectSources(const std::string& session, uint32_t cursorMode,
                                       uint32_t persistMode, const std::string& restoreToken)
{
    return request(
        "SelectSources",
        [&](sd_bus_message* pCall) { sd_bus_message_append(pCall, "o", session.c_str()); },
        [&](sd_bus_message* pCall) {
            sd_bus_message_append(pCall, "{sv}", "types", "u", 1u);
            // sd-bus takes a D-Bus boolean as an int.
            sd_bus_message_append(pCall, "{sv}", "multiple", "b", 0);
            sd_bus_message_append(pCall, "{sv}", "cursor_mode", "u", cursorMode);
            sd_bus_message_append(pCall, "{sv}", "persist_mode", "u", persistMode);
            if (!restoreToken.empty()) {
                sd_bus_message_append(pCall, "{sv}", "restore_token", "s", restoreToken.c_str());
            }
        });
}

PortalReply PortalCalls::start(const std::string& session)
{
    return request(
        "Start",
        [&](sd_bus_message* pCall) { sd_bus_message_append(pCall, "os", session.c_str(), ""); },
        [](sd_bus_message*) {});
}

// This method answers directly with a descriptor, not through a Request object. The 0 after the
// session is the entry count of an empty options dictionary.
int PortalCalls::openPipeWireRemote(const std::string& session)
{
    sd_bus_message* pReply = nullptr;
    if (sd_bus_call_method(pBus_, PORTAL_NAME, PORTAL_PATH, SCREENCAST_IFACE, "OpenPipeWireRemote",
                           nullptr, &pReply, "oa{sv}", session.c_str(), 0) < 0) {
        return -1;
    }
    int fd = -1;
    int copy = -1;
    if (sd_bus_message_read(pReply, "h", &fd) >= 0 && fd >= 0) {
        // The descriptor in the reply is closed with the message, so it is duplicated before the
        // unref. The minimum of 3 keeps the copy off the standard streams.
        copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    }
    sd_bus_message_unref(pReply);
    return copy;
}

// Close is called on the session's own object path, not on the portal's; true means the call was
// answered without an error.
bool PortalCalls::closeSession(const std::string& session)
{
    return sd_bus_call_method(pBus_, PORTAL_NAME, session.c_str(), SESSION_IFACE, "Close", nullptr,
                              nullptr, "") >= 0;
}

}  // namespace vltest
