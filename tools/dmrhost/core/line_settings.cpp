/*
 * Copies a client's line settings into a DCB and turns a DCB into one readable line. ApplyLine
 * only changes the structure in memory; the caller still has to hand it to the port.
 */
#include "core/line_settings.h"

#include <cstdio>

namespace dmrhost {

void ApplyLine(const LineSettings& l, DCB* dcb) {
    if (l.baud != 0) dcb->BaudRate = l.baud;
    dcb->ByteSize = l.byteSize;
    dcb->Parity = l.parity;
    dcb->fParity = l.parity != NOPARITY;
    dcb->StopBits = l.stopBits;
    dcb->fOutX = l.outX;
    dcb->fInX = l.inX;
    dcb->XonChar = l.xon;
    dcb->XoffChar = l.xoff;
    dcb->fOutxCtsFlow = l.rtscts;
    // Without handshake RTS is held on, not dropped, so a peer that watches it keeps sending.
    dcb->fRtsControl = l.rtscts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
}

std::string DescribeLine(const DCB& d) {
    static const char kParity[] = {'N', 'O', 'E', 'M', 'S'};
    const char* stop = d.StopBits == ONESTOPBIT ? "1" : d.StopBits == ONE5STOPBITS ? "1.5" : "2";
    char text[160];
    // For example 9600 baud, 7 bits, even parity, two stop bits and only fOutX set gives "9600
    // 7E2, XON/XOFF out, RTS/CTS off". A parity above 4 prints '?' instead of reading past the
    // table.
    std::snprintf(text, sizeof text, "%u %u%c%s, XON/XOFF %s, RTS/CTS %s", d.BaudRate, d.ByteSize,
                  d.Parity < 5 ? kParity[d.Parity] : '?', stop,
                  d.fOutX && d.fInX ? "in+out"
                  : d.fOutX         ? "out"
                  : d.fInX          ? "in"
                                    : "off",
                  d.fOutxCtsFlow || d.fRtsControl == RTS_CONTROL_HANDSHAKE ? "on" : "off");
    return text;
}

}  // namespace dmrhost
