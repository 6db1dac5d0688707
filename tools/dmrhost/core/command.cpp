/*
 * Keeps the table of subcommands and parses their arguments against the option definitions each
 * command supplies. CommandRegistrar objects fill the table and FindCommand searches it.
 * Options::Parse rewrites one-letter forms with LongForm and stores each value as text under its
 * long name; numbers are checked later, when GetNumber is asked for them. UsageError and Failure
 * print a message to standard error and return the exit code to hand on.
 */
#include "core/command.h"

#include <algorithm>
#include <cstdio>

#include "core/debug_log.h"

namespace dmrhost {

// ---------------------------------------------------------------- command table
std::vector<Command>& Commands() {
    // Function-local so that registrars in other files may run first.
    static std::vector<Command> table;
    return table;
}

const Command* FindCommand(const std::string& name) {
    // The first entry wins if a name is registered twice. The pointer leads into the vector, so a
    // later registration may invalidate it.
    for (const auto& c : Commands())
        if (c.name == name) return &c;
    return nullptr;
}

CommandRegistrar::CommandRegistrar(Command c) { Commands().push_back(std::move(c)); }

// ---------------------------------------------------------------- options
namespace {

// The one-letter forms users of other serial programs type; each stands for its long
// option only in a command that has that option.
constexpr std::pair<char, const char*> kShortOptions[] = {
    {'h', "help"}, {'b', "baud"}, {'l', "listen"}, {'q', "quiet"}, {'v', "verbose"},
};

const OptionDef* FindDef(const std::vector<OptionDef>& defs, const std::string& name) {
    auto it = std::find_if(defs.begin(), defs.end(), [&](const OptionDef& s) { return s.name == name; });
    return it == defs.end() ? nullptr : &*it;
}

// "-b 9600" and "-b9600" as "--baud=9600"; the argument unchanged when its letter
// stands for nothing in this command.
std::string LongForm(const std::string& arg, const std::vector<OptionDef>& defs) {
    if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return arg;
    for (const auto& [letter, name] : kShortOptions) {
        const OptionDef* def = letter == arg[1] ? FindDef(defs, name) : nullptr;
        if (!def) continue;
        // "-b" alone becomes "--baud", and Parse then takes the next argument as its value.
        if (arg.size() == 2) return std::string("--") + name;
        // The '=' is optional: "-b=9600" and "-b9600" both give "--baud=9600". A flag with more
        // text behind it, such as "-hv", matches neither case and comes back unchanged, so Parse
        // reports it as unknown; flags cannot be bundled.
        if (!def->valueName.empty()) return std::string("--") + name + "=" + arg.substr(arg[2] == '=' ? 3 : 2);
    }
    return arg;
}

}  // namespace

char ShortOption(const std::string& name) {
    for (const auto& [letter, longName] : kShortOptions)
        if (name == longName) return letter;
    // 0 means no short form, which FormatHelp tests for.
    return 0;
}

bool Options::Parse(int argc, char** argv, const std::vector<OptionDef>& defs, std::string* error,
                    bool allowPositional) {
    // Starts at 1 because argv[0] is not an argument. On an error, the values read so far stay
    // stored.
    for (int i = 1; i < argc; ++i) {
        std::string arg = LongForm(argv[i], defs);
        if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-') {
            *error = "unknown option '" + arg + "'";
            return false;
        }
        // A lone "-" or "--" counts as a plain argument, and options after it are still parsed.
        if (arg.rfind("--", 0) != 0 || arg.size() == 2) {
            if (!allowPositional) {
                *error = "unexpected argument '" + arg + "'";
                return false;
            }
            positional_.push_back(arg);
            continue;
        }
        std::string name = arg.substr(2);
        std::optional<std::string> inlineValue;
        // Split at the first '=', so "--registry=a=b" gives the value "a=b".
        if (auto eq = name.find('='); eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const OptionDef* option = FindDef(defs, name);
        if (!option) {
            *error = "unknown option '--" + name + "'";
            return false;
        }
        if (option->valueName.empty()) {
            if (inlineValue) {
                *error = "option '--" + name + "' takes no value";
                return false;
            }
            // An empty text marks the flag as given. Repeating an option overwrites its value, so
            // the last one counts.
            values_[name] = "";
            continue;
        }
        if (!inlineValue) {
            if (i + 1 >= argc) {
                *error = "option '--" + name + "' needs a value (" + option->valueName + ")";
                return false;
            }
            // Taken as it stands, even if it begins with a dash; the increment keeps the loop from
            // parsing it again as an option.
            inlineValue = argv[++i];
        }
        values_[name] = *inlineValue;
    }
    return true;
}

std::string Options::Get(const std::string& name, const std::string& fallback) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
}

bool Options::GetNumber(const std::string& name, uint64_t fallback, uint64_t min, uint64_t max, uint64_t* out,
                        std::string* error) const {
    auto it = values_.find(name);
    // The fallback is handed out without a check against min and max.
    if (it == values_.end()) {
        *out = fallback;
        return true;
    }
    const std::string& v = it->second;
    uint64_t n = 0;
    // Nineteen digits, at most 9999999999999999999, fit in 64 bits, while twenty may not. A longer
    // text is already refused here, so a wrapped n in the loop below does no harm. Leading zeros
    // count as digits.
    bool ok = !v.empty() && v.size() <= 19;
    for (char c : v) {
        // Signs, spaces and hex prefixes fail here too; on failure *out is left untouched.
        if (c < '0' || c > '9') {
            ok = false;
            break;
        }
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!ok || n < min || n > max) {
        *error = "option '--" + name + "' wants a whole number from " + std::to_string(min) + " to " +
                 std::to_string(max) + ", not '" + v + "'";
        return false;
    }
    *out = n;
    return true;
}

std::vector<OptionDef> SessionOptionDefs() {
    return {
        {"registry", "FILE", "device configuration (.reg text) instead of the built-in one"},
        {"debug-log", "FILE",
         "where the module's debug output goes (default: a new file per run in " + std::string(kDebugLogFolderHelp) +
             ")"},
        {"help", "", "show this text"},
        {"version", "", "print the version and end"},
    };
}

std::vector<OptionDef> BoardOptionDefs() {
    return {
        {"listen-modem", "PATH", "with --modem external: the socket a modem attaches on (default one per run)"},
        {"board", "PATH", "with --modem external: the board as a named file, created anew (default a memfd)"},
        {"uio", "DEVICE", "the board is a real card behind this UIO device (/dev/uioN); untested on hardware"},
    };
}

std::string FormatHelp(const std::string& synopsis, const std::string& description,
                       const std::vector<OptionDef>& defs) {
    std::string s = "usage: " + synopsis + "\n\n" + description + "\n\noptions:\n";
    for (const auto& o : defs) {
        const char letter = ShortOption(o.name);
        std::string left = std::string(letter ? std::string("  -") + letter + ", " : "  ") + "--" + o.name +
                           (o.valueName.empty() ? "" : " " + o.valueName);
        // The help texts start at column 22. "  -b, --baud N" has 14 characters and gets 8 spaces;
        // a left side of 22 or more stands on its own line, with the help indented below it.
        if (left.size() < 22)
            left.resize(22, ' ');
        else
            left += "\n" + std::string(22, ' ');
        s += left + o.help + "\n";
    }
    return s;
}

int UsageError(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "dmrhost %s: %s\nRun 'dmrhost %s --help' for its options.\n", command.c_str(), message.c_str(),
                 command.c_str());
    return kExitUsage;
}

int Failure(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "dmrhost %s: %s\n", command.c_str(), message.c_str());
    return kExitFailure;
}

}  // namespace dmrhost
