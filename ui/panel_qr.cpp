// The web address as a QR code, through libqrencode.
#include "ui/panel_qr.h"

#include <qrencode.h>

#include <cstring>

int32_t panel_qrEncode(const char* text, PanelQr* qr)
{
    *qr = PanelQr{};
    if (text == nullptr || text[0] == '\0')
        return 0;
    // Byte mode keeps the text exactly as it is (an address with lower-case
    // hex); version 0 lets the library pick the smallest that fits.
    QRcode* code = QRcode_encodeString8bit(text, 0, QR_ECLEVEL_M);
    if (code == nullptr)
        return 0;
    qr->version = code->version;
    qr->size = code->width;
    qr->modules.resize(static_cast<size_t>(code->width) * code->width);
    for (size_t i = 0; i < qr->modules.size(); ++i)
        qr->modules[i] = code->data[i] & 1;
    QRcode_free(code);
    return 1;
}
