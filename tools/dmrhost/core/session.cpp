// The session: configuration into the registry, the debug log, the board and its
// modem, then the device manager boots the module.
#include "core/session.h"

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

// Has and Get are asked separately to tell an option left out, which is fine, from one given with
// an empty value, which is an error. The behaviours, the guard time and the modem choice are not
// touched here; the caller sets them.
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
    // Tested apart from opening, so that a missing file gets a message of its own.
    if (stat(cfg.registryFile.c_str(), &st) != 0) {
        *error = "registry file '" + cfg.registryFile + "' does not exist";
        return false;
    }
    std::ifstream in(cfg.registryFile, std::ios::binary);
    // Opening a directory as a stream can succeed on Linux, and reading it would then look like an
    // empty registry, so directories are refused by their mode.
    if (!in || S_ISDIR(st.st_mode)) {
        *error = "cannot read registry file '" + cfg.registryFile + "'";
        return false;
    }
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool LoadRegistry(const SessionConfig& cfg, const std::string& text, std::string* error) {
    // Emptied first, so no key of an earlier session in this process survives into this one.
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
        // The behaviours are set before Start, so the modem does not run with a channel still
        // unconfigured. "none" gives a null behaviour and is no error.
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
    // A default log name is filled in only in cfg_, the session's copy, so later steps and
    // messages take the name from there and not from cfg.
    if (cfg_.debugLog.empty() && (cfg_.debugLog = DefaultDebugLog("dmrhost", error)).empty()) return false;
    // The registry file is read before the log is started, so a bad path ends Open first. It is
    // parsed after that.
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
    // Set whatever the boot reported, because part of the platform may be up and Close must shut
    // it down. Whether the boot worked is judged by the devices that are active.
    booted_ = true;
    const auto devices = host::ActiveDevices();
    auto has = [&](const char16_t* name) {
        return std::find(devices.begin(), devices.end(), std::u16string(name)) != devices.end();
    };
    // RDO1: is always needed, DMR1: only when the command asks for the serial port. If RDO1: is
    // there the missing one must be DMR1:, which is how the message picks its name.
    if (!has(u"RDO1:") || (cfg.needSerialPort && !has(u"DMR1:"))) {
        *error = std::string("the device manager did not start ") + (has(u"RDO1:") ? "DMR1:" : "RDO1:") +
                 (bootError.empty() ? "" : ": " + bootError) + " (see " + cfg_.debugLog + ")";
        Close();
        return false;
    }
    return true;
}

sim::Modem& Session::Modem() {
    // Null with an external modem or a UIO card. A reference cannot say "none", so callers that
    // may run in those modes test HasLocalModem first.
    if (!modem_) {
        std::fprintf(stderr,
                     "dmrhost: this command needs the in-process modem; run it without --modem external or --uio\n");
        std::abort();
    }
    return *modem_;
}

bool Session::SerialTxRingEmpty() const {
    RDO_SNAPSHOT snap;
    // Without a snapshot the answer is "not empty", so a caller that waits for the ring goes on
    // waiting. Entry 1 is channel 2.
    if (!RdoTakeSnapshot(&snap)) return false;
    const RDO_CHANNEL_SNAPSHOT& c = snap.aChannel[1];
    return c.wTxHead == c.wTxTail;
}

bool Session::QuietSerialChannel(std::chrono::milliseconds within, const std::function<void()>& poke) {
    using host::region::ControlCode;
    if (board_) {
        // Only the lack of an answer counts as failure here; the value itself is not looked at.
        if (!board_->Ask(ControlCode::QuietChannel, 2, within)) return false;
    } else if (modem_) {
        modem_->ResetChannel(2, std::make_shared<sim::Sink>());
    } else {
        // With a UIO card there is neither a shared board nor a simulated modem to quiet.
        return false;
    }
    auto modemIdle = [&] {
        if (modem_) return modem_->Idle(2);
        const auto idle = board_->Ask(ControlCode::Idle, 2, within);
        return idle && *idle != 0;
    };
    // The ring is looked at first because that is a local read; the modem, which may be in another
    // process, is asked only once the ring is empty.
    auto quiet = [&] { return SerialTxRingEmpty() && modemIdle(); };
    // Polled: nothing signals the modem's side of the rings, and this runs only at a
    // session's edges.
    const auto deadline = std::chrono::steady_clock::now() + within;
    // The poke comes before each look, since the modem cannot become idle while its replies wait
    // for the port to read them. The deadline is tested after the look, so even a wait of 0 ms
    // gets one try.
    for (;;) {
        poke();
        if (quiet()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

uint64_t Session::ResetSerialChannel() {
    // No answer within 5 seconds counts as 0 dropped replies, the same as a reset that found
    // nothing to drop.
    if (board_) return board_->Ask(host::region::ControlCode::ResetChannel, 2, std::chrono::seconds(5)).value_or(0);
    std::shared_ptr<sim::Behaviour> b;
    if (!modem_ || !MakeChannelBehaviour(cfg_.channel2, cfg_.guard, &b)) return 0;
    return modem_->ResetChannel(2, std::move(b));
}

// The module is shut down first, while its modem and board still exist. The board's counts are
// printed before the board is released. Each step tests or clears its own state, so the destructor
// may call this again after an explicit Close.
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
    // While fn runs the module's output goes to the capture. The text is fetched before output
    // returns to the log file, then appended there.
    host::DebugCaptureStart();
    fn();
    std::string text = host::DebugCaptured();
    host::DebugToFile(cfg_.debugLog);
    std::ofstream(cfg_.debugLog, std::ios::app) << text;
    return text;
}

}  // namespace dmrhost
