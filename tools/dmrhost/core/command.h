// dmrhost's building blocks: the table of subcommands (each command file registers
// itself with a static CommandRegistrar, so a new command is a new file), a small
// option parser that every command shares, and the Session that brings up the
// platform, the simulated modem and the module.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ce/windows.h"
#include "host/board_link.h"
#include "host/uio.h"
#include "sim/modem.h"

namespace dmrhost {

// ---------------------------------------------------------------- command table
struct Command {
    std::string name;
    std::string summary;                            // one line for 'dmrhost --help'
    std::function<int(int argc, char** argv)> run;  // argv[0] is the command's name
};

// Exit codes shared by every command.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the command could not do its job
constexpr int kExitUsage = 2;    // bad arguments

std::vector<Command>& Commands();  // sorted by name when listed
const Command* FindCommand(const std::string& name);

struct CommandRegistrar {
    explicit CommandRegistrar(Command c);
};

// ---------------------------------------------------------------- options
struct OptionSpec {
    std::string name;       // without the leading "--"
    std::string valueName;  // empty: a flag without value
    std::string help;
};

// The one-letter form of a long option ('b' for "baud"), 0 when it has none. A
// command's spec list decides whether the letter means anything there.
char ShortOption(const std::string& name);

class Options {
public:
    // Parses "--name value", "--name=value" and flags, and the short forms ("-h" is
    // "--help", "-b 9600" or "-b9600" "--baud 9600" where there is one). Positional
    // arguments are refused unless allowPositional. False with *error set on failure.
    bool Parse(int argc, char** argv, const std::vector<OptionSpec>& specs, std::string* error,
               bool allowPositional = false);
    bool Has(const std::string& name) const { return values_.count(name) != 0; }
    std::string Get(const std::string& name, const std::string& fallback = {}) const;
    // A whole decimal number in [min, max]; false with *error naming the option.
    bool GetNumber(const std::string& name, uint64_t fallback, uint64_t min, uint64_t max, uint64_t* out,
                   std::string* error) const;
    const std::vector<std::string>& Positional() const { return positional_; }

private:
    std::map<std::string, std::string> values_;
    std::vector<std::string> positional_;
};

// The options every command that boots the module takes.
std::vector<OptionSpec> SessionOptionSpecs();
// "usage" text: synopsis, description, then the option list.
std::string FormatHelp(const std::string& synopsis, const std::string& description,
                       const std::vector<OptionSpec>& specs);
// Prints "dmrhost CMD: message" and the hint to --help; returns kExitUsage.
int UsageError(const std::string& command, const std::string& message);
// Prints "dmrhost CMD: message"; returns kExitFailure.
int Failure(const std::string& command, const std::string& message);

// ---------------------------------------------------------------- session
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
