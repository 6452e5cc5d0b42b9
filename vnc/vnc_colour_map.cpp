/*
 * Expresses one fixed palette twice, as the shifts and maxima that turn a colour into an index and
 * as the message that turns an index back into a colour, so the two must change together.
 */
#include "vnc/vnc_colour_map.h"

#include "vnc/vnc_wire.h"

namespace {

constexpr uint8_t VNC_MSG_SET_COLOUR_MAP_ENTRIES = 1;

// A channel value from 0 to max widened to 0 to 65535.
uint32_t vnc_widen(uint32_t value, uint32_t max) { return value * 65535u / max; }

}  // namespace

void vnc_setColourMapLayout(ClientPixelFormat* pFormat)
{
    pFormat->redMax = 7;
    pFormat->greenMax = 7;
    pFormat->blueMax = 3;
    pFormat->redShift = 5;
    pFormat->greenShift = 2;
    pFormat->blueShift = 0;
}

int32_t vnc_buildColourMapMessage(uint8_t* buffer)
{
    buffer[0] = VNC_MSG_SET_COLOUR_MAP_ENTRIES;
    buffer[1] = 0;
    vnc_write16(buffer + 2, 0);    // first colour
    vnc_write16(buffer + 4, 256);  // number of colours
    uint8_t* p = buffer + 6;
    for (uint32_t index = 0; index < 256; ++index) {
        // Index 200 (binary 110 010 00) splits into red 6, green 2 and blue 0, sent as 56172,
        // 18724 and 0.
        vnc_write16(p + 0, vnc_widen((index >> 5) & 7, 7));
        vnc_write16(p + 2, vnc_widen((index >> 2) & 7, 7));
        vnc_write16(p + 4, vnc_widen(index & 3, 3));
        p += 6;
    }
    return VNC_COLOUR_MAP_MESSAGE_SIZE;
}
