// The Session that brings up the platform, the modem (simulated in this process, in a
// process of its own over a shared board, or a card behind UIO) and the module, and
// takes them down again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/command.h"
#include "host/board_link.h"
#include "host/uio.h"
#include "sim/modem.h"

namespace dmrhost {
struct SessionConfig {
    std::string registryFile;                // empty: the built-in configuration
    std::string debugLog;                    // the module's debug output; empty: a new file per run
    bool debugLogChosen = false;             // given by --debug-log: truncated, not made anew
    std::string channel2 = "at";             // behaviour on the serial port's channel
    std::string otherChannels = "loopback";  // behaviour on channels 1, 3..6
    std::chrono::milliseconds guard{1000};   // AT responder's "+++" guard time
    bool needSerialPort = true;              // "DMR1:" must be there
    bool externalModem = false;              // --modem external: a modem process attaches
    std::string listenModem;                 // its socket (empty: a default path)
    std::string boardFile;                   // a named board file (empty: a memfd)
    std::string uioDevice;                   // --uio: a real card behind this UIO device
    std::vector<int> simulatorCpus;          // the in-process modem's threads run there (empty: anywhere)
};

// Reads the session options out of parsed options; false with *error.
bool SessionConfigFrom(const Options& o, SessionConfig* cfg, std::string* error);

class Session {
public:
    Session() = default;
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Debug output to the log file, configuration into the registry, a fresh DPRAM,
    // the simulated modem started, then the device manager boots the module.
    bool Open(const SessionConfig& cfg, std::string* error);
    void Close();
    // The in-process modem; a command that needs one refuses --modem external, and
    // reaching it then aborts with a message.
    sim::Modem& Modem();
    bool HasLocalModem() const { return modem_ != nullptr; }
    // The board shared with a modem process (--modem external), else null.
    host::BoardHost* SharedBoard() { return board_.get(); }
    // Channel 2's modem back to its idle state with a fresh behaviour of the configured
    // kind (command mode for "at"); returns the replies it dropped.
    uint64_t ResetSerialChannel();
    // Channel 2 made quiet before a new client: a modem that answers nothing takes it
    // while the TX ring, the modem's queue of replies and the RX ring drain (`poke` runs
    // between looks, so the port reads out what the modem left). False when they did
    // not drain within `within`. ResetSerialChannel then starts the configured kind.
    bool QuietSerialChannel(std::chrono::milliseconds within, const std::function<void()>& poke);
    // The modem took every byte of channel 2's TX ring.
    bool SerialTxRingEmpty() const;
    const SessionConfig& Config() const { return cfg_; }
    // Text the module wrote to the debug output while fn ran (the log gets it too).
    std::string CaptureDebug(const std::function<void()>& fn);

private:
    // The simulated modem with each channel's behaviour, running.
    bool StartModem(std::string* error);

    SessionConfig cfg_;
    std::unique_ptr<host::BoardHost> board_;
    std::unique_ptr<host::UioBoard> uio_;  // --uio: the card is the board and the modem
    std::unique_ptr<sim::Modem> modem_;
    bool booted_ = false;
};

}  // namespace dmrhost
