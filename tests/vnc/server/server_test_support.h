// Helpers for the server's tests: loopback TCP pairs, byte strings, and a
// frame source for the engine's grab callback.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A connected TCP pair over 127.0.0.1: serverSide is non-blocking (as the
// service loop's accepted sockets are), clientSide blocking with a 2 s
// receive time-out.  Returns false when the pair cannot be made.
bool test_tcpPair(int* serverSide, int* clientSide);

// Sends all bytes (blocking).
void test_send(int fd, const std::string& bytes);

// Reads exactly length bytes, or fewer when the time-out or the end of the
// stream comes first.
std::string test_recvExactly(int fd, size_t length);

// A viewer's socket connected to 127.0.0.1:port with a 4 KiB receive
// buffer, made non-blocking once connected: a viewer that stops reading
// soon holds back what the server writes to it.  -1 when it cannot connect.
int test_connectSmallWindow(uint16_t port);

// Whether the peer has closed (end of stream within the time-out).
bool test_peerClosed(int fd);

// Whether no byte is waiting right now.
bool test_nothingWaiting(int fd);

// What a non-blocking fd holds now, appended to data up to length bytes in
// all; returns whether data holds length bytes.  Meant as one step of a loop
// that runs the server between calls.
bool test_recvAvailable(int fd, std::string* data, size_t length);

// Reads and drops what a non-blocking fd holds now: true once it shows the
// end of the stream (or a reset), false while it is still open.
bool test_drainShowsClose(int fd);

// Waits until fd is readable (up to 2 s).
bool test_waitReadable(int fd);

// Big-endian byte strings.
std::string be16(uint32_t value);
std::string be32(uint32_t value);
std::string bytes(std::initializer_list<int> values);

// Client messages.
std::string msgSetPixelFormat(int bpp, int depth, int bigEndian, int trueColour, int redMax,
                              int greenMax, int blueMax, int redShift, int greenShift,
                              int blueShift);
std::string msgSetEncodings(const std::vector<int32_t>& encodings);
std::string msgUpdateRequest(int incremental, int x, int y, int width, int height);
std::string msgKeyEvent(int down, uint32_t keySym);
std::string msgPointerEvent(int buttons, int x, int y);
std::string msgCutText(const std::string& text);
