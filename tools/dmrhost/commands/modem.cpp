// dmrhost modem: the simulated modem as a process of its own, attached to the board of
// a running dmrhost (one started with --modem external), until that dmrhost ends.
#include <cstdio>
#include <sstream>

#include "core/command.h"
#include "core/common_options.h"
#include "core/external_modem.h"
#include "core/session.h"

namespace dmrhost {
namespace {

constexpr char kName[] = "modem";

// Unlike dump and monitor, this table does not go through WithSessionOptions, so help and version
// are listed here. The defaults named in the texts are only words: Run takes the values from
// ModemProcessConfig, and the two must agree.
std::vector<OptionDef> OptionTable() {
    return {
        {"attach", "SOCKET", "the socket a dmrhost --modem external printed (required)"},
        {"serial", "KIND", "what answers on channel 2: at (default), loopback, sink, source, none"},
        {"others", "KIND", "what answers on channels 1 and 3 to 6: loopback (default), at, sink, source, none"},
        GuardOptionDef(),
        {"spin-us", "N", "how long a channel watches for the next notify after a pass (default: the spin policy)"},
        {"drain-rate", "CH:BPS", "channel CH takes at most BPS TX bytes per second (repeatable)"},
        {"stall", "CH:tx|rx|both", "channel CH serves not that direction at all (repeatable)"},
        {"burst", "CH:BYTES:MS", "channel CH stores RX in bursts of BYTES or every MS ms (repeatable)"},
        {"fatal", "TEXT", "text written into the fatal-error area at start"},
        {"help", "", "show this text"},
        {"version", "", "print the version and end"},
    };
}

const char kDescription[] =
    "The simulated modem in a process of its own, on the board of a running dmrhost:\n"
    "    dmrhost pty --modem external          # prints the socket it waits on\n"
    "    dmrhost modem --attach SOCKET --serial loopback\n"
    "It takes the rings over as they are, and ends when that dmrhost ends (or on\n"
    "SIGINT/SIGTERM); a new one may attach after it. docs/board-protocol.md\n"
    "describes the board for a modem of your own.";

// "CH:N[:M]" with CH a channel number; false when it is not that.
bool ParseKnob(const std::string& text, size_t numbers, ModemProcessConfig::Knob* k) {
    // Splits at the colons. A trailing colon adds no part, so "3:" gives one part and fails the
    // count, while "3::5" gives an empty middle part that the digit check refuses.
    std::istringstream in(text);
    std::string part;
    std::vector<std::string> parts;
    while (std::getline(in, part, ':')) parts.push_back(part);
    if (parts.size() != numbers + 1) return false;
    // Room for the channel and two numbers, so `numbers` may be 2 at most. With one number the
    // last slot stays 0 and becomes the knob's third field.
    uint64_t v[3] = {};
    for (size_t i = 0; i < parts.size(); ++i) {
        // Keeps std::stoull from throwing: an empty part or a non-digit is refused first, and 18
        // digits always fit in 64 bits.
        if (parts[i].empty() || parts[i].find_first_not_of("0123456789") != std::string::npos || parts[i].size() > 18)
            return false;
        v[i] = std::stoull(parts[i]);
    }
    // Only the channel has a range check, which also makes the cast to int below lossless; the
    // other numbers may be 0.
    if (v[0] < 1 || v[0] > static_cast<uint64_t>(sim::kChannels)) return false;
    *k = {static_cast<int>(v[0]), v[1], v[2]};
    return true;
}

// Returns the usage error's exit code at the first malformed knob, or nullopt when Run may go on.
std::optional<int> ReadKnobs(const Options& o, ModemProcessConfig* cfg) {
    ModemProcessConfig::Knob k{};
    if (o.Has("drain-rate")) {
        if (!ParseKnob(o.Get("drain-rate"), 1, &k))
            return UsageError(kName, "--drain-rate wants CH:BPS, CH from 1 to 6");
        cfg->drain.push_back(k);
    }
    if (o.Has("burst")) {
        if (!ParseKnob(o.Get("burst"), 2, &k)) return UsageError(kName, "--burst wants CH:BYTES:MS, CH from 1 to 6");
        cfg->burst.push_back(k);
    }
    if (o.Has("stall")) {
        const std::string s = o.Get("stall");
        const size_t colon = s.find(':');
        const std::string dir = colon == std::string::npos ? "" : s.substr(colon + 1);
        // The direction is a word, so ":0" stands in for the number ParseKnob expects: "3:tx" is
        // parsed as "3:0". Without a colon dir is empty and the value is refused.
        if (!ParseKnob(s.substr(0, colon) + ":0", 1, &k) || (dir != "tx" && dir != "rx" && dir != "both"))
            return UsageError(kName, "--stall wants CH:tx, CH:rx or CH:both, CH from 1 to 6");
        // Replaces the parsed zeros with flags, a for TX and b for RX: "tx" gives 1 and 0, "both"
        // gives 1 and 1.
        k.a = dir != "rx";
        k.b = dir != "tx";
        cfg->stall.push_back(k);
    }
    return std::nullopt;
}

int Run(int argc, char** argv) {
    Options o;
    if (auto done = ParseCommandLine(kName, kDescription, OptionTable(), argc, argv, &o)) return *done;
    ModemProcessConfig cfg;
    cfg.socketPath = o.Get("attach");
    if (cfg.socketPath.empty()) return UsageError(kName, "--attach SOCKET is required (the path dmrhost printed)");
    cfg.channel2 = o.Get("serial", cfg.channel2);
    cfg.otherChannels = o.Get("others", cfg.otherChannels);
    cfg.fatal = o.Get("fatal");
    std::string error;
    // GuardFrom fills a SessionConfig, so this one only carries the guard over to cfg; no session
    // is started from it.
    SessionConfig guard;
    if (!GuardFrom(o, &guard, &error)) return UsageError(kName, error);
    cfg.guard = guard.guard;
    // Without the option cfg.spin keeps its initial value, so an explicit 0 stays distinct from
    // not given.
    if (o.Has("spin-us")) {
        uint64_t us = 0;
        if (!o.GetNumber("spin-us", 0, 0, 1000000, &us, &error)) return UsageError(kName, error);
        cfg.spin = std::chrono::microseconds(us);
    }
    if (auto rc = ReadKnobs(o, &cfg)) return *rc;
    return RunModemProcess(cfg);
}

CommandRegistrar registrar({kName, "the simulated modem as a process of its own, on a running dmrhost's board", Run});

}  // namespace
}  // namespace dmrhost
