/*
 * Opens the card as the session's board: a configuration that also names an external modem is
 * refused before the device is touched, otherwise the device path, window layout and interrupt id
 * go to host::UioBoard.
 */
#include "core/uio_board.h"

#include <cstdio>

#include "core/session.h"
#include "sim/board.h"

namespace dmrhost {

std::unique_ptr<host::UioBoard> OpenUioBoard(const SessionConfig& cfg, std::string* error) {
    if (cfg.externalModem) {
        *error = "--uio and --modem external both name the modem: the card's firmware is it with --uio; give one";
        return nullptr;
    }
    host::UioBoard::Options o;
    o.device = cfg.uioDevice;
    o.layout = sim::kBoardWindows;
    o.interruptId = sim::kModemInterrupt;
    auto board = host::UioBoard::Open(o, error);
    // Announced only once the board is open; a null board is returned as it is.
    if (board)
        std::fprintf(stderr, "dmrhost: the board is the card behind %s (this path is untested on real hardware)\n",
                     cfg.uioDevice.c_str());
    return board;
}

}  // namespace dmrhost
