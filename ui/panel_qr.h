// The web address as a QR code for phones and tablets: the module matrix of
// a text (libqrencode, byte mode, error correction level M), for the dialog
// to draw.  Toolkit-free.
#pragma once

#include <cstdint>
#include <vector>

struct PanelQr {
    int32_t version = 0;           // 1 to 40
    int32_t size = 0;              // modules per side: 17 + 4 * version
    std::vector<uint8_t> modules;  // size * size, row by row; 1 = dark
};

// Fills *qr with the smallest code that holds text.  Returns 1, or 0 (qr
// emptied) when the text is empty or too long for any version.
int32_t panel_qrEncode(const char* text, PanelQr* qr);
