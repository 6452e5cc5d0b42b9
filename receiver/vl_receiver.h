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

// Asks the receiver (port 8082) to open vnc://senderAddress:5901.  Returns 0
// whatever happens; failures show only as diagnostic lines.
int32_t vl_receiverOpenStream(const char* receiverAddress, const char* senderAddress);

// Sends the receiver (port 8173) the Home key.
void vl_receiverHome(const char* receiverAddress);
