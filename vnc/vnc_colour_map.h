// Colour-map mode for viewers that ask for it (SetPixelFormat with the
// true-colour flag 0, 8 bits per pixel).  The server picks one fixed map of
// 256 colours, 3 bits of red, 3 of green and 2 of blue, so that a pixel's
// index is its colour in that 3-3-2 layout: red in bits 5-7, green in bits
// 2-4, blue in bits 0-1.  The frame check then translates to indices through
// the usual colour table, and the viewer is sent the map once, with
// SetColourMapEntries, before any update in that format.
#pragma once

#include <cstdint>

#include "vnc/vnc_engine.h"

// Bytes of the SetColourMapEntries message that carries the whole map.
constexpr int32_t VNC_COLOUR_MAP_MESSAGE_SIZE = 6 + 256 * 6;

// Sets the maxima and shifts of an 8-bit colour-map format to the 3-3-2
// layout of the map's indices.  Other fields are left as the viewer sent them.
void vnc_setColourMapLayout(ClientPixelFormat* pFormat);

// Writes SetColourMapEntries (type 1, first colour 0, 256 colours, each as
// 16-bit red, green, blue) for the fixed map into buffer, which must hold
// VNC_COLOUR_MAP_MESSAGE_SIZE bytes.  Returns the bytes written.
int32_t vnc_buildColourMapMessage(uint8_t* buffer);
