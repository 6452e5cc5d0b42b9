// The ScreenCast calls of the desktop portal as the tests make them, each
// with its Request/Response exchange: the Response signal is subscribed to
// on the request path (made from this connection's unique name and a
// handle_token) before the call goes out.  For checking the test session
// only; it is deliberately not the screen source's own portal client.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vltest {

struct PortalStream {
    uint32_t nodeId = 0;
    int width = 0;
    int height = 0;
};

struct PortalReply {
    // The Response's code: 0 granted, 1 cancelled, 2 failed; -1 when no
    // Response came (error says why).
    int response = -1;
    std::string error;
    std::string sessionHandle;
    std::vector<PortalStream> streams;
    std::string restoreToken;
};

class PortalCalls {
public:
    PortalCalls() = default;
    ~PortalCalls();
    PortalCalls(const PortalCalls&) = delete;
    PortalCalls& operator=(const PortalCalls&) = delete;

    // Connects to the bus at this address; false when it cannot.
    bool connect(const std::string& busAddress);

    PortalReply createSession();
    // Monitors only; restoreToken is left out when empty.
    PortalReply selectSources(const std::string& session, uint32_t cursorMode, uint32_t persistMode,
                              const std::string& restoreToken = "");
    PortalReply start(const std::string& session);
    // The PipeWire connection for the session (a duplicate the caller owns),
    // or -1.
    int openPipeWireRemote(const std::string& session);
    bool closeSession(const std::string& session);

private:
    using Append = std::function<void(sd_bus_message*)>;
    // Calls method with what appendArgs adds before the options, then the
    // options (handle_token plus what appendOptions adds), and waits for
    // the Response.
    PortalReply request(const char* method, const Append& appendArgs, const Append& appendOptions);

    sd_bus* pBus_ = nullptr;
    int tokenCounter_ = 0;
};

}  // namespace vltest
