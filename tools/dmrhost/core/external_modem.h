// The modem in a process of its own, from both ends: the board a session offers a modem
// to attach to (--modem external), and the body of `dmrhost modem`, which runs the
// simulator on the board of a running dmrhost.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/session.h"
#include "host/board_link.h"
#include "sim/modem.h"

namespace dmrhost {

struct SessionConfig;

// A behaviour of the kind named ("at" with the guard time; nullptr for "none"); false
// for an unknown kind.
bool MakeChannelBehaviour(const std::string& kind, std::chrono::milliseconds guard,
                          std::shared_ptr<sim::Behaviour>* out);

// The session's board, shared with a modem process: created, listening, announced on
// standard error. Null with *error.
std::unique_ptr<host::BoardHost> OpenSharedBoard(const SessionConfig& cfg, std::string* error);
// Waits for the first modem to attach (a stop signal ends the wait: false with *error).
bool WaitForFirstModem(host::BoardHost& board, std::string* error);

// One line on standard error with the doorbells' counts, at the end of a session.
void ReportBoardStats(const host::BoardHost& board);

// What `dmrhost modem` runs.
struct ModemProcessConfig {
    std::string socketPath;
    std::string channel2 = "at";
    std::string otherChannels = "loopback";
    std::chrono::milliseconds guard{1000};
    std::optional<std::chrono::nanoseconds> spin;
    struct Knob {
        int channel;
        uint64_t a, b;  // drain rate: bytes/s; stall: tx, rx; burst: bytes, ms
    };
    std::vector<Knob> drain, stall, burst;
    std::string fatal;
};
int RunModemProcess(const ModemProcessConfig& cfg);

}  // namespace dmrhost
