// RFB wire helpers: big-endian readers and writers, and the encoding
// numbers this server knows.  Multi-byte fields go most significant byte
// first.
#pragma once

#include <cstdint>

constexpr int32_t VNC_ENCODING_RAW = 0;
constexpr int32_t VNC_ENCODING_ZLIB = 6;
// VNC_ENCODING_TIGHT (7) and its pseudo-encodings: vnc/vnc_tight.h.

// A rectangle header: x, y, width, height, encoding.
constexpr int32_t VNC_RECT_HEADER = 12;

inline uint16_t vnc_read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline uint32_t vnc_read32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void vnc_write16(uint8_t* p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

inline void vnc_write32(uint8_t* p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}
