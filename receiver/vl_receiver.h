// Receiver control: the two one-shot HTTP/1.0 requests that drive the
// receiver device.  Each opens a connection, writes its request in one
// vl_sendData call and closes; no reply is read and nothing is retried.
// Both block the calling thread for up to the writability wait of
// vl_sendData (about 1 s) when the receiver does not answer.
#pragma once

#include <cstdint>

constexpr uint16_t VL_RECEIVER_SETUP_PORT = 8082;    // stream set-up service
constexpr uint16_t VL_RECEIVER_CONTROL_PORT = 8173;  // control (key) service
constexpr int32_t VL_RECEIVER_SETUP_BUFFER = 2000;   // room for the set-up request
constexpr int32_t VL_RECEIVER_HOME_LENGTH = 64;      // bytes of the control request

// The control request carrying the Home key (X11 keysym 65360), exactly
// VL_RECEIVER_HOME_LENGTH bytes without a terminator.
extern const char vl_receiverHomeRequest[];

// Formats the stream set-up request for senderAddress, the dotted address
// text of this computer (7 to 15 characters of digits and dots).  Returns
// the request length, 107 + strlen(senderAddress), or -1 (buffer untouched
// beyond its first byte) when the address text is not of that form or the
// request does not fit in size bytes.
int32_t vl_receiverFormatSetup(char* buffer, int32_t size, const char* senderAddress);

// Resolves receiverAddress, connects to it on port and sends length bytes
// with one vl_sendData call, then closes.  Returns what vl_sendData returned,
// or -1 when no connection could be opened (nothing sent).
int32_t vl_receiverSend(const char* receiverAddress, uint16_t port, const char* bytes,
                        int32_t length);

// How the set-up request went.  The receiver sends no answer that is read,
// so "taken" means the whole request was written to its port.
enum VlReceiverResult : int32_t {
    VL_RECEIVER_TAKEN = 0,
    VL_RECEIVER_REFUSED = 1,      // the connection was refused: nothing listens on the port
    VL_RECEIVER_UNREACHABLE = 2,  // no route to the receiver, or no answer within the wait
    VL_RECEIVER_NOT_SENT = 3,     // the sender address could not go into a request
};

// Asks the receiver (port 8082) to open vnc://senderAddress:5901 and returns
// a VlReceiverResult.  When the request was not taken, one diagnostic line
// names the receiver and the likely cause.
int32_t vl_receiverRequestStream(const char* receiverAddress, const char* senderAddress);

// The same request; returns 0 whatever happens (failures show only as
// diagnostic lines).
int32_t vl_receiverOpenStream(const char* receiverAddress, const char* senderAddress);

// The likely cause of a result, for people: a short text without a line end.
const char* vl_receiverResultText(int32_t result);

// Sends the receiver (port 8173) the Home key.
void vl_receiverHome(const char* receiverAddress);
