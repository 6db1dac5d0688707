// dmrhost dump: the channel device's own diagnostics (control codes 0x6D buffer dump,
// 0x12F index registers, 0x12D counters). The module prints them to its debug output,
// which --raw shows exactly as printed; otherwise the figures come from the module's
// snapshot, taken right after, formatted for a person.
#include <cstdio>
#include <sstream>
#include <string>

#include "core/command.h"
#include "core/common_options.h"
#include "core/diag.h"
#include "core/session.h"
#include "dpram/rdo_client.h"

namespace dmrhost {
namespace {

constexpr char kName[] = "dump";

// A handle on "RDO1:" for the diagnostic control codes.
class ChannelDevice {
public:
    ~ChannelDevice() { Close(); }
    bool Open(std::string* error) {
        h_ = CreateFileW(u"RDO1:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
        if (h_ == INVALID_HANDLE_VALUE || h_ == nullptr) {
            h_ = INVALID_HANDLE_VALUE;
            *error = "cannot open RDO1: (error " + std::to_string(GetLastError()) + ")";
            return false;
        }
        return true;
    }
    void Close() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }
    // The text the module prints for one diagnostic code (also kept in the debug log).
    std::string Diagnostic(Session& session, DWORD code) {
        return session.CaptureDebug([&] {
            DWORD got = 0;
            DeviceIoControl(h_, code, nullptr, 0, nullptr, 0, &got, nullptr);
        });
    }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

std::vector<OptionDef> OptionTable() {
    return WithSessionOptions({
        {"raw", "", "the module's text exactly as printed"},
        {"only", "LIST", "some of: buffers, regs, stats (comma-separated; default all three)"},
        {"fatal", "TEXT", "have the simulated modem write TEXT into its fatal-error area first"},
    });
}

const char kDescription[] =
    "Boots the module with the simulated modem and prints the channel device's\n"
    "diagnostics: the dump of channel 1's rings and of the modem's fatal-error area\n"
    "(code 0x6D), the 24 index registers (code 0x12F) and the transfer counters\n"
    "(code 0x12D), formatted for a person; --raw prints the module's own lines.";

int Run(int argc, char** argv) {
    Options o;
    if (auto done = ParseCommandLine(kName, kDescription, OptionTable(), argc, argv, &o)) return *done;
    bool buffers = true, regs = true, stats = true;
    if (o.Has("only")) {
        buffers = regs = stats = false;
        std::stringstream list(o.Get("only"));
        std::string item;
        while (std::getline(list, item, ',')) {
            if (item == "buffers")
                buffers = true;
            else if (item == "regs")
                regs = true;
            else if (item == "stats")
                stats = true;
            else
                return UsageError(kName, "unknown part '" + item + "' in --only (buffers, regs, stats)");
        }
        if (!buffers && !regs && !stats) return UsageError(kName, "--only names no part");
    }
    auto configure = [&o](SessionConfig& cfg) -> std::optional<int> {
        cfg.needSerialPort = false;
        // Only the simulated modem can be told what to write there.
        if (o.Has("fatal") && !cfg.uioDevice.empty())
            return UsageError(kName, "--fatal needs the simulated modem, not --uio");
        return std::nullopt;
    };
    return RunInSession(kName, o, configure, [&](Session& session) {
        std::string error;
        if (o.Has("fatal")) session.Modem().WriteFatalError(o.Get("fatal"));
        ChannelDevice dev;
        if (!dev.Open(&error)) return Failure(kName, error);

        const bool raw = o.Has("raw");
        std::string out;
        if (regs) {
            std::string text = dev.Diagnostic(session, IOCTL_RDO_DUMP_REGS);
            out += raw ? text : FormatRegisters(TakeSnapshot());
        }
        if (stats) {
            std::string text = dev.Diagnostic(session, IOCTL_RDO_PRINT_STATS);
            out += raw ? text : FormatCounters(TakeSnapshot());
        }
        if (buffers) {
            std::string text = dev.Diagnostic(session, IOCTL_RDO_DUMP_BUFFERS);
            out += raw ? text : FormatBuffers(TakeSnapshot());
        }
        std::fwrite(out.data(), 1, out.size(), stdout);
        dev.Close();
        return kExitOk;
    });
}

CommandRegistrar registrar({kName, "the channel device's buffer, register and counter dumps", Run});

}  // namespace
}  // namespace dmrhost
