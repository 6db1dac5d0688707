// The observer's end: a watcher takes the board of a running host read-only, on a
// socket of its own so that it never takes the one modem slot.
#include <fcntl.h>

#include "board/board_wire.h"
#include "host/board_link.h"

namespace host {

std::string ObserverSocketPath(const std::string& modemSocket) { return modemSocket + ".observe"; }

int ObserveBoard(const std::string& modemSocket, region::Hello* hello, std::string* error) {
    const std::string path = ObserverSocketPath(modemSocket);
    detail::Fd sock = detail::Connect(path, error);
    if (!sock.valid()) {
        *error += "; watching through a socket needs a dmrhost of this build there, or give its --board file";
        return -1;
    }
    detail::Fd board;
    if (!detail::ReceiveHello(sock.get(), std::chrono::seconds(5), hello, &board, 1, error)) return -1;
    // The host opened it read-only; a descriptor that could write is not what it promised.
    const int mode = fcntl(board.get(), F_GETFL);
    if (mode < 0 || (mode & O_ACCMODE) != O_RDONLY) {
        *error = "the host on '" + path + "' handed out a board that is not read-only";
        return -1;
    }
    return board.Release();
}

}  // namespace host
