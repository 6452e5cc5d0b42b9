// A ScreenCast back end of the desktop portal for tests.  It owns
// org.freedesktop.impl.portal.desktop.vltest on the session bus, offers the
// one monitor of the headless compositor, and hands out the compositor's own
// PipeWire stream of it.  No dialog is shown: what the "user" does is read at
// each call from the file named by VLTEST_BACKEND_CONTROL, one word:
//   grant           (default) every step succeeds;
//   cancel          SelectSources answers 1 (the user cancelled the picker);
//   fail            Start answers 2 (something went wrong);
//   refuse-restore  restore data is ignored and the picker is "shown";
//   fake-node       Start answers at once with a stream node that PipeWire
//                   does not have, without asking the compositor;
//   slow-picker     as grant, but the picker takes 0.4 s to answer;
//   hold-picker     the picker stays open until the request or the session
//                   is closed (it is never answered).
// SIGUSR1 stops every session's sharing and says so with the session's
// Closed signal, as the desktop's own "stop sharing" indicator does.
// Each event is appended as one line to the file named by VLTEST_BACKEND_LOG:
// "picker" (SelectSources without usable restore data), "restored" (with it),
// "start", "close", "stopped", "picker closed" (an open picker taken back).
#include <systemd/sd-bus.h>

#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* BUS_NAME = "org.freedesktop.impl.portal.desktop.vltest";
constexpr const char* SCREENCAST_IFACE = "org.freedesktop.impl.portal.ScreenCast";
constexpr const char* SESSION_IFACE = "org.freedesktop.impl.portal.Session";
constexpr const char* REQUEST_IFACE = "org.freedesktop.impl.portal.Request";
constexpr const char* MUTTER_NAME = "org.gnome.Mutter.ScreenCast";
constexpr const char* MUTTER_PATH = "/org/gnome/Mutter/ScreenCast";
constexpr const char* MUTTER_IFACE = "org.gnome.Mutter.ScreenCast";
constexpr const char* MUTTER_SESSION_IFACE = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* MUTTER_STREAM_IFACE = "org.gnome.Mutter.ScreenCast.Stream";
// The virtual monitor of "mutter --headless --virtual-monitor WxH".
constexpr const char* CONNECTOR = "Meta-0";
constexpr const char* RESTORE_VENDOR = "vltest";
constexpr uint32_t RESTORE_VERSION = 1;

constexpr uint32_t RESPONSE_OK = 0;
constexpr uint32_t RESPONSE_CANCELLED = 1;
constexpr uint32_t RESPONSE_FAILED = 2;

constexpr uint32_t SOURCE_MONITOR = 1;
constexpr uint32_t CURSOR_HIDDEN = 1;
constexpr uint32_t CURSOR_EMBEDDED = 2;
constexpr uint32_t CURSOR_METADATA = 4;

sd_bus* pBus = nullptr;

struct PortalSession {
    std::string path;
    sd_bus_slot* pObject = nullptr;
    sd_bus_slot* pClosedMatch = nullptr;
    sd_bus_slot* pStreamMatch = nullptr;
    uint32_t cursorMode = CURSOR_HIDDEN;
    uint32_t persistMode = 0;
    std::string mutterSession;
    std::string mutterStream;
    // The Start call waiting for the compositor's stream.
    sd_bus_message* pPendingStart = nullptr;
    sd_bus_slot* pPendingRequest = nullptr;
    // "hold-picker": the SelectSources call whose picker is open.
    sd_bus_message* pHeldSelect = nullptr;
    sd_bus_slot* pHeldRequest = nullptr;
};

std::map<std::string, std::unique_ptr<PortalSession>> sessions;

void logEvent(const char* event)
{
    const char* path = getenv("VLTEST_BACKEND_LOG");
    if (path == nullptr || *path == '\0') {
        return;
    }
    FILE* file = fopen(path, "a");
    if (file != nullptr) {
        fprintf(file, "%s\n", event);
        fclose(file);
    }
}

// "slow-picker": how long the "user" takes to choose in the picker.
constexpr useconds_t SLOW_PICKER_US = 400000;

// "fake-node": Start answers with this node, which PipeWire does not have.
constexpr uint32_t FAKE_NODE = 4242424;

// SIGUSR1 asks to stop sharing, as the desktop's own indicator would.
volatile sig_atomic_t stopSharingAsked = 0;

void onStopSharing(int) { stopSharingAsked = 1; }

std::string controlWord()
{
    const char* path = getenv("VLTEST_BACKEND_CONTROL");
    if (path == nullptr || *path == '\0') {
        return "grant";
    }
    std::ifstream in(path);
    std::string word;
    in >> word;
    return word.empty() ? "grant" : word;
}

// Reads an a{sv}, calling onEntry(key) with the message positioned at the
// variant; onEntry returns true when it consumed the variant, false to have
// it skipped.
template <typename OnEntry>
int readOptions(sd_bus_message* pMsg, OnEntry onEntry)
{
    int r = sd_bus_message_enter_container(pMsg, 'a', "{sv}");
    if (r < 0) {
        return r;
    }
    while ((r = sd_bus_message_enter_container(pMsg, 'e', "sv")) > 0) {
        const char* key = nullptr;
        r = sd_bus_message_read(pMsg, "s", &key);
        if (r < 0) {
            return r;
        }
        if (!onEntry(std::string(key))) {
            r = sd_bus_message_skip(pMsg, "v");
            if (r < 0) {
                return r;
            }
        }
        r = sd_bus_message_exit_container(pMsg);
        if (r < 0) {
            return r;
        }
    }
    if (r < 0) {
        return r;
    }
    return sd_bus_message_exit_container(pMsg);
}

// Reads a variant holding a u; false when it holds something else.
bool readVariantU(sd_bus_message* pMsg, uint32_t* pValue)
{
    if (sd_bus_message_enter_container(pMsg, 'v', "u") <= 0) {
        return false;
    }
    sd_bus_message_read(pMsg, "u", pValue);
    sd_bus_message_exit_container(pMsg);
    return true;
}

// Restore data this back end can use: ("vltest", 1, <"Meta-0">).
bool readRestoreData(sd_bus_message* pMsg)
{
    if (sd_bus_message_enter_container(pMsg, 'v', "(suv)") <= 0) {
        return false;
    }
    bool usable = false;
    const char* vendor = nullptr;
    uint32_t version = 0;
    if (sd_bus_message_enter_container(pMsg, 'r', "suv") > 0 &&
        sd_bus_message_read(pMsg, "su", &vendor, &version) >= 0) {
        const char* connector = nullptr;
        if (sd_bus_message_enter_container(pMsg, 'v', "s") > 0) {
            sd_bus_message_read(pMsg, "s", &connector);
            sd_bus_message_exit_container(pMsg);
        } else {
            sd_bus_message_skip(pMsg, "v");
        }
        usable = strcmp(vendor, RESTORE_VENDOR) == 0 && version == RESTORE_VERSION &&
                 connector != nullptr && strcmp(connector, CONNECTOR) == 0;
        sd_bus_message_exit_container(pMsg);
    }
    sd_bus_message_exit_container(pMsg);
    return usable;
}

// Replies (u response, a{sv} results) with empty results.
int replyEmpty(sd_bus_message* pCall, uint32_t response)
{
    return sd_bus_reply_method_return(pCall, "ua{sv}", response, 0);
}

int onRequestClose(sd_bus_message* pMsg, void*, sd_bus_error*)
{
    return sd_bus_reply_method_return(pMsg, "");
}

const sd_bus_vtable requestVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Close", "", "", onRequestClose, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

void stopMutterSession(PortalSession* pSession)
{
    sd_bus_slot_unref(pSession->pStreamMatch);
    pSession->pStreamMatch = nullptr;
    sd_bus_slot_unref(pSession->pClosedMatch);
    pSession->pClosedMatch = nullptr;
    if (!pSession->mutterSession.empty()) {
        sd_bus_call_method(pBus, MUTTER_NAME, pSession->mutterSession.c_str(), MUTTER_SESSION_IFACE,
                           "Stop", nullptr, nullptr, "");
        pSession->mutterSession.clear();
    }
    if (pSession->pPendingStart != nullptr) {
        replyEmpty(pSession->pPendingStart, RESPONSE_FAILED);
        sd_bus_message_unref(pSession->pPendingStart);
        pSession->pPendingStart = nullptr;
    }
    sd_bus_slot_unref(pSession->pPendingRequest);
    pSession->pPendingRequest = nullptr;
    if (pSession->pHeldSelect != nullptr) {
        replyEmpty(pSession->pHeldSelect, RESPONSE_FAILED);
        sd_bus_message_unref(pSession->pHeldSelect);
        pSession->pHeldSelect = nullptr;
        logEvent("picker closed");
    }
    sd_bus_slot_unref(pSession->pHeldRequest);
    pSession->pHeldRequest = nullptr;
}

// Ends a session: the compositor's session stops, the object goes away.
void closeSession(const std::string& path, bool emitClosed)
{
    auto it = sessions.find(path);
    if (it == sessions.end()) {
        return;
    }
    PortalSession* pSession = it->second.get();
    stopMutterSession(pSession);
    if (emitClosed) {
        sd_bus_emit_signal(pBus, path.c_str(), SESSION_IFACE, "Closed", "");
    }
    sd_bus_slot_unref(pSession->pObject);
    sessions.erase(it);
    logEvent("close");
}

// The open picker of "hold-picker" is taken back: it goes away unanswered.
int onHeldPickerClose(sd_bus_message* pMsg, void* userdata, sd_bus_error*)
{
    PortalSession* pSession = static_cast<PortalSession*>(userdata);
    const int r = sd_bus_reply_method_return(pMsg, "");
    if (pSession->pHeldSelect != nullptr) {
        sd_bus_message_unref(pSession->pHeldSelect);
        pSession->pHeldSelect = nullptr;
        logEvent("picker closed");
    }
    sd_bus_slot_unref(pSession->pHeldRequest);
    pSession->pHeldRequest = nullptr;
    return r;
}

const sd_bus_vtable heldPickerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Close", "", "", onHeldPickerClose, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

int onSessionClose(sd_bus_message* pMsg, void* userdata, sd_bus_error*)
{
    const std::string path = static_cast<PortalSession*>(userdata)->path;
    const int r = sd_bus_reply_method_return(pMsg, "");
    closeSession(path, false);
    return r;
}

int onSessionVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* pReply, void*,
                     sd_bus_error*)
{
    return sd_bus_message_append(pReply, "u", 1u);
}

const sd_bus_vtable sessionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Close", "", "", onSessionClose, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("Closed", "", 0),
    SD_BUS_PROPERTY("version", "u", onSessionVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

int onCreateSession(sd_bus_message* pMsg, void*, sd_bus_error*)
{
    const char* handle = nullptr;
    const char* sessionPath = nullptr;
    const char* appId = nullptr;
    int r = sd_bus_message_read(pMsg, "oos", &handle, &sessionPath, &appId);
    if (r < 0) {
        return r;
    }
    auto session = std::make_unique<PortalSession>();
    session->path = sessionPath;
    r = sd_bus_add_object_vtable(pBus, &session->pObject, sessionPath, SESSION_IFACE, sessionVtable,
                                 session.get());
    if (r < 0) {
        fprintf(stderr, "cannot export session %s: %s\n", sessionPath, strerror(-r));
        return replyEmpty(pMsg, RESPONSE_FAILED);
    }
    sessions[sessionPath] = std::move(session);
    return sd_bus_reply_method_return(pMsg, "ua{sv}", RESPONSE_OK, 1, "session_id", "s",
                                      sessionPath);
}

int onSelectSources(sd_bus_message* pMsg, void*, sd_bus_error*)
{
    const char* handle = nullptr;
    const char* sessionPath = nullptr;
    const char* appId = nullptr;
    int r = sd_bus_message_read(pMsg, "oos", &handle, &sessionPath, &appId);
    if (r < 0) {
        return r;
    }
    auto it = sessions.find(sessionPath);
    if (it == sessions.end()) {
        return replyEmpty(pMsg, RESPONSE_FAILED);
    }
    PortalSession* pSession = it->second.get();
    uint32_t types = SOURCE_MONITOR;
    uint32_t cursorMode = CURSOR_HIDDEN;
    uint32_t persistMode = 0;
    bool restorable = false;
    r = readOptions(pMsg, [&](const std::string& key) {
        if (key == "types") {
            return readVariantU(pMsg, &types);
        }
        if (key == "cursor_mode") {
            return readVariantU(pMsg, &cursorMode);
        }
        if (key == "persist_mode") {
            return readVariantU(pMsg, &persistMode);
        }
        if (key == "restore_data") {
            restorable = readRestoreData(pMsg);
            return true;
        }
        return false;
    });
    if (r < 0) {
        return r;
    }
    const std::string word = controlWord();
    if (word == "refuse-restore") {
        restorable = false;
    }
    logEvent(restorable ? "restored" : "picker");
    if (word == "slow-picker" && !restorable) {
        // The user takes a moment to choose.
        usleep(SLOW_PICKER_US);
    }
    if (word == "cancel") {
        return replyEmpty(pMsg, RESPONSE_CANCELLED);
    }
    if (word == "hold-picker" && !restorable && pSession->pHeldSelect == nullptr) {
        // The picker stays open; the answer never comes.
        sd_bus_add_object_vtable(pBus, &pSession->pHeldRequest, handle, REQUEST_IFACE,
                                 heldPickerVtable, pSession);
        pSession->pHeldSelect = sd_bus_message_ref(pMsg);
        return 1;
    }
    if ((types & SOURCE_MONITOR) == 0) {
        return replyEmpty(pMsg, RESPONSE_FAILED);
    }
    pSession->cursorMode = cursorMode;
    pSession->persistMode = persistMode;
    return replyEmpty(pMsg, RESPONSE_OK);
}

// Portal cursor modes to the compositor's "cursor-mode" values.
uint32_t mutterCursorMode(uint32_t portalMode)
{
    switch (portalMode) {
    case CURSOR_EMBEDDED:
        return 1;
    case CURSOR_METADATA:
        return 2;
    default:
        return 0;
    }
}

int onMutterClosed(sd_bus_message*, void* userdata, sd_bus_error*)
{
    const std::string path = static_cast<PortalSession*>(userdata)->path;
    static_cast<PortalSession*>(userdata)->mutterSession.clear();
    closeSession(path, true);
    return 0;
}

void answerStart(PortalSession* pSession, sd_bus_message* pStart, uint32_t nodeId, int32_t width,
                 int32_t height, int32_t x, int32_t y);

// The compositor's stream is in PipeWire: answer the waiting Start.
int onStreamAdded(sd_bus_message* pSignal, void* userdata, sd_bus_error*)
{
    PortalSession* pSession = static_cast<PortalSession*>(userdata);
    if (pSession->pPendingStart == nullptr) {
        return 0;
    }
    uint32_t nodeId = 0;
    if (sd_bus_message_read(pSignal, "u", &nodeId) < 0) {
        return 0;
    }
    int32_t width = 0;
    int32_t height = 0;
    int32_t x = 0;
    int32_t y = 0;
    sd_bus_message* pParams = nullptr;
    if (sd_bus_get_property(pBus, MUTTER_NAME, pSession->mutterStream.c_str(), MUTTER_STREAM_IFACE,
                            "Parameters", nullptr, &pParams, "a{sv}") >= 0) {
        readOptions(pParams, [&](const std::string& key) {
            int32_t* pFirst = key == "size" ? &width : key == "position" ? &x : nullptr;
            int32_t* pSecond = key == "size" ? &height : key == "position" ? &y : nullptr;
            if (pFirst == nullptr || sd_bus_message_enter_container(pParams, 'v', "(ii)") <= 0) {
                return false;
            }
            sd_bus_message_read(pParams, "(ii)", pFirst, pSecond);
            sd_bus_message_exit_container(pParams);
            return true;
        });
        sd_bus_message_unref(pParams);
    }

    answerStart(pSession, pSession->pPendingStart, nodeId, width, height, x, y);
    sd_bus_message_unref(pSession->pPendingStart);
    pSession->pPendingStart = nullptr;
    sd_bus_slot_unref(pSession->pPendingRequest);
    pSession->pPendingRequest = nullptr;
    return 0;
}

// Answers Start with one monitor stream.
void answerStart(PortalSession* pSession, sd_bus_message* pStart, uint32_t nodeId, int32_t width,
                 int32_t height, int32_t x, int32_t y)
{
    sd_bus_message* pReply = nullptr;
    sd_bus_message_new_method_return(pStart, &pReply);
    sd_bus_message_append(pReply, "u", RESPONSE_OK);
    sd_bus_message_open_container(pReply, 'a', "{sv}");
    sd_bus_message_append(pReply, "{sv}", "streams", "a(ua{sv})", 1, nodeId, 3, "size", "(ii)",
                          width, height, "position", "(ii)", x, y, "source_type", "u",
                          SOURCE_MONITOR);
    if (pSession->persistMode != 0) {
        sd_bus_message_append(pReply, "{sv}", "persist_mode", "u", pSession->persistMode);
        sd_bus_message_append(pReply, "{sv}", "restore_data", "(suv)", RESTORE_VENDOR,
                              RESTORE_VERSION, "s", CONNECTOR);
    }
    sd_bus_message_close_container(pReply);
    const int r = sd_bus_send(pBus, pReply, nullptr);
    if (r < 0) {
        fprintf(stderr, "cannot answer Start: %s\n", strerror(-r));
    }
    sd_bus_message_unref(pReply);
}

// Asks the compositor for a stream of the monitor and starts it; the answer
// to Start goes out when the stream's PipeWire node is there.
bool startMutterSession(PortalSession* pSession, std::string* pWhy)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* pReply = nullptr;
    int r = sd_bus_call_method(pBus, MUTTER_NAME, MUTTER_PATH, MUTTER_IFACE, "CreateSession",
                               &error, &pReply, "a{sv}", 0);
    const char* path = nullptr;
    if (r >= 0) {
        r = sd_bus_message_read(pReply, "o", &path);
    }
    if (r < 0) {
        *pWhy = std::string("CreateSession: ") + (error.message ? error.message : strerror(-r));
        sd_bus_error_free(&error);
        sd_bus_message_unref(pReply);
        return false;
    }
    pSession->mutterSession = path;
    sd_bus_message_unref(pReply);
    pReply = nullptr;
    sd_bus_match_signal(pBus, &pSession->pClosedMatch, MUTTER_NAME, pSession->mutterSession.c_str(),
                        MUTTER_SESSION_IFACE, "Closed", onMutterClosed, pSession);

    r = sd_bus_call_method(pBus, MUTTER_NAME, pSession->mutterSession.c_str(), MUTTER_SESSION_IFACE,
                           "RecordMonitor", &error, &pReply, "sa{sv}", CONNECTOR, 1, "cursor-mode",
                           "u", mutterCursorMode(pSession->cursorMode));
    if (r >= 0) {
        r = sd_bus_message_read(pReply, "o", &path);
    }
    if (r < 0) {
        *pWhy = std::string("RecordMonitor: ") + (error.message ? error.message : strerror(-r));
        sd_bus_error_free(&error);
        sd_bus_message_unref(pReply);
        return false;
    }
    pSession->mutterStream = path;
    sd_bus_message_unref(pReply);
    // Subscribe before Start, which makes the signal come.
    sd_bus_match_signal(pBus, &pSession->pStreamMatch, MUTTER_NAME, pSession->mutterStream.c_str(),
                        MUTTER_STREAM_IFACE, "PipeWireStreamAdded", onStreamAdded, pSession);
    r = sd_bus_call_method(pBus, MUTTER_NAME, pSession->mutterSession.c_str(), MUTTER_SESSION_IFACE,
                           "Start", &error, nullptr, "");
    if (r < 0) {
        *pWhy = std::string("Start: ") + (error.message ? error.message : strerror(-r));
        sd_bus_error_free(&error);
        return false;
    }
    return true;
}

int onStart(sd_bus_message* pMsg, void*, sd_bus_error*)
{
    const char* handle = nullptr;
    const char* sessionPath = nullptr;
    const char* appId = nullptr;
    const char* parentWindow = nullptr;
    int r = sd_bus_message_read(pMsg, "ooss", &handle, &sessionPath, &appId, &parentWindow);
    if (r < 0) {
        return r;
    }
    logEvent("start");
    auto it = sessions.find(sessionPath);
    if (it == sessions.end() || controlWord() == "fail") {
        return replyEmpty(pMsg, RESPONSE_FAILED);
    }
    PortalSession* pSession = it->second.get();
    if (pSession->pPendingStart != nullptr || !pSession->mutterSession.empty()) {
        return replyEmpty(pMsg, RESPONSE_FAILED);
    }
    if (controlWord() == "fake-node") {
        // A stream that PipeWire does not have, without asking the
        // compositor.
        answerStart(pSession, pMsg, FAKE_NODE, 1280, 720, 0, 0);
        return 1;
    }
    std::string why;
    if (!startMutterSession(pSession, &why)) {
        fprintf(stderr, "cannot start the screen cast: %s\n", why.c_str());
        stopMutterSession(pSession);
        return replyEmpty(pMsg, RESPONSE_FAILED);
    }
    sd_bus_add_object_vtable(pBus, &pSession->pPendingRequest, handle, REQUEST_IFACE, requestVtable,
                             nullptr);
    pSession->pPendingStart = sd_bus_message_ref(pMsg);
    return 1;
}

int onProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* pReply,
               void*, sd_bus_error*)
{
    uint32_t value = 4;
    if (strcmp(property, "AvailableSourceTypes") == 0) {
        value = SOURCE_MONITOR;
    } else if (strcmp(property, "AvailableCursorModes") == 0) {
        value = CURSOR_HIDDEN | CURSOR_EMBEDDED | CURSOR_METADATA;
    }
    return sd_bus_message_append(pReply, "u", value);
}

const sd_bus_vtable screenCastVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CreateSession", "oosa{sv}", "ua{sv}", onCreateSession,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SelectSources", "oosa{sv}", "ua{sv}", onSelectSources,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Start", "oossa{sv}", "ua{sv}", onStart, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("AvailableSourceTypes", "u", onProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AvailableCursorModes", "u", onProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("version", "u", onProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main()
{
    int r = sd_bus_open_user(&pBus);
    if (r < 0) {
        fprintf(stderr, "cannot connect to the session bus: %s\n", strerror(-r));
        return 1;
    }
    r = sd_bus_add_object_vtable(pBus, nullptr, "/org/freedesktop/portal/desktop", SCREENCAST_IFACE,
                                 screenCastVtable, nullptr);
    if (r < 0) {
        fprintf(stderr, "cannot export the ScreenCast object: %s\n", strerror(-r));
        return 1;
    }
    r = sd_bus_request_name(pBus, BUS_NAME, 0);
    if (r < 0) {
        fprintf(stderr, "cannot own %s: %s\n", BUS_NAME, strerror(-r));
        return 1;
    }
    struct sigaction action = {};
    action.sa_handler = onStopSharing;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    fprintf(stderr, "portal back end ready\n");
    for (;;) {
        if (stopSharingAsked) {
            stopSharingAsked = 0;
            std::vector<std::string> paths;
            for (const auto& entry : sessions) {
                paths.push_back(entry.first);
            }
            for (const std::string& path : paths) {
                closeSession(path, true);
            }
            logEvent("stopped");
        }
        r = sd_bus_process(pBus, nullptr);
        if (r < 0) {
            fprintf(stderr, "bus lost: %s\n", strerror(-r));
            break;
        }
        if (r > 0) {
            continue;
        }
        // Woken at least every 100 ms, so that a signal between the look at
        // the flag and the wait is not missed for long.
        r = sd_bus_wait(pBus, 100000);
        if (r < 0 && r != -EINTR) {
            break;
        }
    }
    sd_bus_flush_close_unref(pBus);
    return 0;
}
