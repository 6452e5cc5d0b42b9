// The engine tests' view of an engine's sessions.
#pragma once

#include "vnc/vnc_engine.h"

namespace enginetest {

// The session a unit test works with: the engine's first, made when it has
// none (no socket, not yet in its handshake).
inline VncSession& viewerOf(VncEngine& e)
{
    if (e.sessions.empty())
        vnc_addSession(e, -1);
    return *e.sessions.front();
}

// The viewer an engine serves over its port: the last live session that
// counts (its ClientInit read), else the last live one, else an empty
// record (no connection, no socket, no buffers).
inline VncSession& servedViewer(VncEngine& e)
{
    VncSession* found = nullptr;
    for (VncSession* s : e.sessions) {
        if (vnc_live(*s) && (found == nullptr || s->counted || !found->counted))
            found = s;
    }
    static VncSession none;
    if (found == nullptr) {
        none = VncSession{};
        return none;
    }
    return *found;
}

inline const VncSession& servedViewer(const VncEngine& e)
{
    return servedViewer(const_cast<VncEngine&>(e));
}

}  // namespace enginetest
