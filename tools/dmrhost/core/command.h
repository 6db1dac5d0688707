// dmrhost's building blocks: the table of subcommands (each command file registers
// itself with a static CommandRegistrar, so a new command is a new file) and a small
// option parser that every command shares. core/session.h brings up the module.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ce/windows.h"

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
struct OptionDef {
    std::string name;       // without the leading "--"
    std::string valueName;  // empty: a flag without value
    std::string help;
};

// The one-letter form of a long option ('b' for "baud"), 0 when it has none. A
// command's option list decides whether the letter means anything there.
char ShortOption(const std::string& name);

class Options {
public:
    // Parses "--name value", "--name=value" and flags, and the short forms ("-h" is
    // "--help", "-b 9600" or "-b9600" "--baud 9600" where there is one). Positional
    // arguments are refused unless allowPositional. False with *error set on failure.
    bool Parse(int argc, char** argv, const std::vector<OptionDef>& defs, std::string* error,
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
std::vector<OptionDef> SessionOptionDefs();
// Where the far side is other than the in-process modem (a modem process, a card):
// taken by the commands that can serve a port with any modem, not by those that drive
// the simulator itself (soak, bench).
std::vector<OptionDef> BoardOptionDefs();
// "usage" text: synopsis, description, then the option list.
std::string FormatHelp(const std::string& synopsis, const std::string& description, const std::vector<OptionDef>& defs);
// Prints "dmrhost CMD: message" and the hint to --help; returns kExitUsage.
int UsageError(const std::string& command, const std::string& message);
// Prints "dmrhost CMD: message"; returns kExitFailure.
int Failure(const std::string& command, const std::string& message);

}  // namespace dmrhost
