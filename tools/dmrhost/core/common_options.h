// What the commands that boot the module share around their own work: reading the
// command line (with --help answered the same way everywhere), choosing what answers
// on the serial port's channel, and catching the signals that end a run.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/session.h"

namespace dmrhost {

// The command's own options followed by the session options (--registry,
// --debug-log, --help) and the board options (--listen-modem, --board, --uio), in the
// order help lists them.
std::vector<OptionDef> WithSessionOptions(std::vector<OptionDef> own);

// Parses argv into *o. Returns the exit code when the command should end here: a
// usage error, or 0 after printing the help ("usage: dmrhost NAME [options]") or the
// version. nullopt when the command goes on.
std::optional<int> ParseCommandLine(const std::string& name, const std::string& description,
                                    const std::vector<OptionDef>& defs, int argc, char** argv, Options* o);

// What a command's --help is made of, for the man page and the shell completion.
struct CommandDoc {
    std::string name, summary, description;
    std::vector<OptionDef> defs;
};
// Runs the command only as far as its ParseCommandLine, which hands over its help
// instead of reading argv, so every command's run must begin with that call (all do);
// nullopt for a command that did not call it.
std::optional<CommandDoc> DescribeCommand(const Command& c);

// The shape of every command that boots the module, so its file holds only its own
// work: reads the session options out of o (a usage error ends the command there),
// lets `configure` read the command's own options into the configuration and do what
// comes before the boot (an exit code it returns ends the command there), boots the
// session (a failure is reported as "dmrhost NAME: why"), runs `body` in it and
// closes it after body returned; body's exit code is the command's.
using ConfigureFn = std::function<std::optional<int>(SessionConfig& cfg)>;
int RunInSession(const std::string& name, const Options& o, const ConfigureFn& configure,
                 const std::function<int(Session&)>& body);

// --modem KIND: what answers on channel 2, `fallback` when not given. The help line
// names the fallback first, then the other kinds.
OptionDef ModemOptionDef(const std::string& fallback);
// Sets cfg->channel2 from --modem; false with *error for an unknown kind.
bool ModemFrom(const Options& o, const std::string& fallback, SessionConfig* cfg, std::string* error);

// --guard-ms N: the AT responder's guard time around "+++".
OptionDef GuardOptionDef();
// Sets cfg->guard from --guard-ms (default 1000, 1..60000); false with *error.
bool GuardFrom(const Options& o, SessionConfig* cfg, std::string* error);

// Installs one handler for `signals`, without SA_RESTART, so blocking calls return
// and their loops see StopSignalled(). One flag per process: a run ends the same
// way whichever of them came.
void CatchStopSignals(std::initializer_list<int> signals);
bool StopSignalled();
// The signal that came (0: none), for the exit status 128 + signal.
int StopSignal();

}  // namespace dmrhost
