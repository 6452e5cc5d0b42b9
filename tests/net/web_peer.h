// A loopback connection for the web port's tests: the test writes as the
// browser on `client`; pump() reads what reached `server`, hands it to the
// layer under test and writes the layer's output back, all on this thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace webtest {

struct Peer {
    int client = -1;
    int server = -1;
    Peer();
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Reads everything the server side has now (waiting up to waitMs for the
    // first bytes) and passes it to feed; writes *out to the server socket
    // and empties it.  Returns the bytes read (-1 at end of stream).
    long pump(const std::function<void(const uint8_t*, size_t)>& feed, std::vector<uint8_t>* out,
              int waitMs = 50);
    // Sends bytes as the client.
    void send(const std::string& bytes) const;
    // What the client can read within waitMs after the last byte.
    std::string receive(int waitMs = 50) const;
};

// A client frame: opcode, payload, FIN, masked with key (when masked), the
// length in the form asked (0: shortest, 2: 16 bits, 8: 64 bits).
std::string clientFrame(uint8_t opcode, const std::string& payload, bool fin = true,
                        bool masked = true, int lengthForm = 0, uint32_t key = 0x37FA213D);

// A frame the server sent.
struct ServerFrame {
    uint8_t opcode;
    bool fin;
    size_t headerBytes;
    std::string payload;
};
// Splits unmasked server frames; false when the bytes do not end on a whole
// frame or a frame is masked.
bool parseServerFrames(const std::string& bytes, std::vector<ServerFrame>* frames);

}  // namespace webtest
