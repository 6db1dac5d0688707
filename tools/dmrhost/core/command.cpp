#include "core/command.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "core/debug_log.h"
#include "core/external_modem.h"
#include "core/uio_board.h"
#include "default_registry.h"
#include "dpram/rdo_snapshot.h"
#include "host/debug.h"
#include "host/devices.h"
#include "host/registry.h"
#include "sim/board.h"

namespace dmrhost {

// ---------------------------------------------------------------- command table
std::vector<Command>& Commands() {
    // Function-local so that registrars in other files may run first.
    static std::vector<Command> table;
    return table;
}

const Command* FindCommand(const std::string& name) {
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

const OptionSpec* FindSpec(const std::vector<OptionSpec>& specs, const std::string& name) {
    auto it = std::find_if(specs.begin(), specs.end(), [&](const OptionSpec& s) { return s.name == name; });
    return it == specs.end() ? nullptr : &*it;
}

// "-b 9600" and "-b9600" as "--baud=9600"; the argument unchanged when its letter
// stands for nothing in this command.
std::string LongForm(const std::string& arg, const std::vector<OptionSpec>& specs) {
    if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return arg;
    for (const auto& [letter, name] : kShortOptions) {
        const OptionSpec* spec = letter == arg[1] ? FindSpec(specs, name) : nullptr;
        if (!spec) continue;
        if (arg.size() == 2) return std::string("--") + name;
        if (!spec->valueName.empty()) return std::string("--") + name + "=" + arg.substr(arg[2] == '=' ? 3 : 2);
    }
    return arg;
}

}  // namespace

char ShortOption(const std::string& name) {
    for (const auto& [letter, longName] : kShortOptions)
        if (name == longName) return letter;
    return 0;
}

bool Options::Parse(int argc, char** argv, const std::vector<OptionSpec>& specs, std::string* error,
                    bool allowPositional) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = LongForm(argv[i], specs);
        if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-') {
            *error = "unknown option '" + arg + "'";
            return false;
        }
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
        if (auto eq = name.find('='); eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const OptionSpec* option = FindSpec(specs, name);
        if (!option) {
            *error = "unknown option '--" + name + "'";
            return false;
        }
        if (option->valueName.empty()) {
            if (inlineValue) {
                *error = "option '--" + name + "' takes no value";
                return false;
            }
            values_[name] = "";
            continue;
        }
        if (!inlineValue) {
            if (i + 1 >= argc) {
                *error = "option '--" + name + "' needs a value (" + option->valueName + ")";
                return false;
            }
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
    if (it == values_.end()) {
        *out = fallback;
        return true;
    }
    const std::string& v = it->second;
    uint64_t n = 0;
    bool ok = !v.empty() && v.size() <= 19;
    for (char c : v) {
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

std::vector<OptionSpec> SessionOptionSpecs() {
    return {
        {"registry", "FILE", "device configuration (.reg text) instead of the built-in one"},
        {"debug-log", "FILE",
         "where the module's debug output goes (default: a new file per run in " + std::string(kDebugLogFolderHelp) +
             ")"},
        {"listen-modem", "PATH", "with --modem external: the socket a modem attaches on (default one per run)"},
        {"board", "PATH", "with --modem external: the board as a named file, created anew (default a memfd)"},
        {"uio", "DEVICE", "the board is a real card behind this UIO device (/dev/uioN); untested on hardware"},
        {"help", "", "show this text"},
        {"version", "", "print the version and end"},
    };
}

std::string FormatHelp(const std::string& synopsis, const std::string& description,
                       const std::vector<OptionSpec>& specs) {
    std::string s = "usage: " + synopsis + "\n\n" + description + "\n\noptions:\n";
    for (const auto& o : specs) {
        const char letter = ShortOption(o.name);
        std::string left = std::string(letter ? std::string("  -") + letter + ", " : "  ") + "--" + o.name +
                           (o.valueName.empty() ? "" : " " + o.valueName);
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

// ---------------------------------------------------------------- session
bool SessionConfigFrom(const Options& o, SessionConfig* cfg, std::string* error) {
    cfg->registryFile = o.Get("registry");
    if (o.Has("registry") && cfg->registryFile.empty()) {
        *error = "option '--registry' needs a file name";
        return false;
    }
    cfg->debugLogChosen = o.Has("debug-log");
    cfg->debugLog = o.Get("debug-log", cfg->debugLog);
    if (cfg->debugLogChosen && cfg->debugLog.empty()) {
        *error = "option '--debug-log' needs a file name";
        return false;
    }
    for (const char* name : {"listen-modem", "board", "uio"}) {
        if (o.Has(name) && o.Get(name).empty()) {
            *error = std::string("option '--") + name + "' needs a path";
            return false;
        }
    }
    cfg->listenModem = o.Get("listen-modem");
    cfg->boardFile = o.Get("board");
    cfg->uioDevice = o.Get("uio");
    return true;
}

Session::~Session() { Close(); }

namespace {

// The registry's text: the file's when one is named, else the built-in configuration.
bool ReadRegistryText(const SessionConfig& cfg, std::string* text, std::string* error) {
    if (cfg.registryFile.empty()) {
        *text = dmr_config::kDefaultRegistry;
        return true;
    }
    struct stat st {};
    if (stat(cfg.registryFile.c_str(), &st) != 0) {
        *error = "registry file '" + cfg.registryFile + "' does not exist";
        return false;
    }
    std::ifstream in(cfg.registryFile, std::ios::binary);
    if (!in || S_ISDIR(st.st_mode)) {
        *error = "cannot read registry file '" + cfg.registryFile + "'";
        return false;
    }
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool LoadRegistry(const SessionConfig& cfg, const std::string& text, std::string* error) {
    host::RegistryReset();
    std::string regError;
    if (!host::LoadRegText(text, &regError)) {
        *error = (cfg.registryFile.empty() ? std::string("built-in configuration")
                                           : "registry file '" + cfg.registryFile + "'") +
                 ": " + regError;
        return false;
    }
    return true;
}

}  // namespace

bool Session::StartModem(std::string* error) {
    // The modem runs before the module loads, as firmware would; it answers nothing
    // until the host announces itself in DPRAM_HOST_READY.
    sim::ModemOptions mo;
    mo.cpus = cfg_.simulatorCpus;
    modem_ = std::make_unique<sim::Modem>(mo);
    for (int ch = 1; ch <= sim::kChannels; ++ch) {
        const std::string& kind = ch == 2 ? cfg_.channel2 : cfg_.otherChannels;
        std::shared_ptr<sim::Behaviour> b;
        if (!MakeChannelBehaviour(kind, cfg_.guard, &b)) {
            *error = "unknown modem behaviour '" + kind + "' (at, loopback, sink, source, none)";
            return false;
        }
        modem_->SetBehaviour(ch, b);
    }
    modem_->Start();
    return true;
}

bool Session::Open(const SessionConfig& cfg, std::string* error) {
    cfg_ = cfg;
    if (cfg_.debugLog.empty() && (cfg_.debugLog = DefaultDebugLog("dmrhost", error)).empty()) return false;
    std::string text;
    // The module's lines go to the log, never to the terminal.
    if (!ReadRegistryText(cfg, &text, error) || !StartDebugLog(&cfg_.debugLog, cfg_.debugLogChosen, error) ||
        !LoadRegistry(cfg, text, error))
        return false;
    if (!cfg.uioDevice.empty()) {
        uio_ = OpenUioBoard(cfg, error);
        if (!uio_) return false;
    } else if (cfg.externalModem) {
        // The board is shared before the first reset maps it; the modem attaches to a
        // fresh one, as firmware starts before the module loads.
        board_ = OpenSharedBoard(cfg, error);
        if (!board_) return false;
        sim::ResetBoard();
        if (!WaitForFirstModem(*board_, error)) return false;
    } else {
        sim::ResetBoard();
        if (!StartModem(error)) return false;
    }

    std::string bootError;
    host::DeviceManagerBoot(&bootError);
    booted_ = true;
    const auto devices = host::ActiveDevices();
    auto has = [&](const char16_t* name) {
        return std::find(devices.begin(), devices.end(), std::u16string(name)) != devices.end();
    };
    if (!has(u"RDO1:") || (cfg.needSerialPort && !has(u"DMR1:"))) {
        *error = std::string("the device manager did not start ") + (has(u"RDO1:") ? "DMR1:" : "RDO1:") +
                 (bootError.empty() ? "" : ": " + bootError) + " (see " + cfg_.debugLog + ")";
        Close();
        return false;
    }
    return true;
}

sim::Modem& Session::Modem() {
    if (!modem_) {
        std::fprintf(stderr, "dmrhost: this command needs the in-process modem; run it without --modem external\n");
        std::abort();
    }
    return *modem_;
}

bool Session::SerialTxRingEmpty() const {
    RDO_SNAPSHOT snap;
    if (!RdoTakeSnapshot(&snap)) return false;
    const RDO_CHANNEL_SNAPSHOT& c = snap.aChannel[1];
    return c.wTxHead == c.wTxTail;
}

bool Session::QuietSerialChannel(std::chrono::milliseconds within, const std::function<void()>& poke) {
    using host::region::ControlCode;
    if (board_) {
        if (!board_->Ask(ControlCode::QuietChannel, 2, within)) return false;
    } else if (modem_) {
        modem_->ResetChannel(2, std::make_shared<sim::Sink>());
    } else {
        return false;
    }
    auto modemIdle = [&] {
        if (modem_) return modem_->Idle(2);
        const auto idle = board_->Ask(ControlCode::Idle, 2, within);
        return idle && *idle != 0;
    };
    auto quiet = [&] { return SerialTxRingEmpty() && modemIdle(); };
    // Polled: nothing signals the modem's side of the rings, and this runs only at a
    // session's edges.
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        poke();
        if (quiet()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

uint64_t Session::ResetSerialChannel() {
    if (board_) return board_->Ask(host::region::ControlCode::ResetChannel, 2, std::chrono::seconds(5)).value_or(0);
    std::shared_ptr<sim::Behaviour> b;
    if (!modem_ || !MakeChannelBehaviour(cfg_.channel2, cfg_.guard, &b)) return 0;
    return modem_->ResetChannel(2, std::move(b));
}

void Session::Close() {
    if (booted_) host::DeviceManagerShutdown();
    booted_ = false;
    if (modem_) modem_->Stop();
    modem_.reset();
    if (board_) ReportBoardStats(*board_);
    board_.reset();  // the modem process sees the hang-up and ends
    uio_.reset();
}

std::string Session::CaptureDebug(const std::function<void()>& fn) {
    host::DebugCaptureStart();
    fn();
    std::string text = host::DebugCaptured();
    host::DebugToFile(cfg_.debugLog);
    std::ofstream(cfg_.debugLog, std::ios::app) << text;
    return text;
}

}  // namespace dmrhost
