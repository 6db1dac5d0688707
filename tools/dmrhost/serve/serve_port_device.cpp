// The protocol's side of a `dmrhost serve` session's port: what a client's settings,
// modem lines, break and purges do to "DMR1:", what each is answered, and the log line
// each change gets. Main thread only (see serve_port.h).
#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>

#include "core/line_settings.h"
#include "serve/serve_net.h"
#include "serve/serve_port.h"

namespace dmrhost::serve {
namespace {

namespace r = rfc2217;

// DTR or RTS as a person reads it.
std::string LineControl(const char* name, DWORD control, DWORD disable, DWORD handshake) {
    return std::string(name) + (control == disable     ? " off"
                                : control == handshake ? " under inbound flow control"
                                                       : " on");
}

// What a settings change did, in one line; empty when nothing a person can see changed.
std::string Changed(const DCB& before, const DCB& after) {
    std::string text;
    const auto add = [&](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
    if (DescribeLine(before) != DescribeLine(after)) add("line: " + DescribeLine(after));
    for (const auto& [name, b, a, disable, handshake] :
         {std::tuple{"DTR", DWORD{before.fDtrControl}, DWORD{after.fDtrControl}, DWORD{DTR_CONTROL_DISABLE},
                     DWORD{DTR_CONTROL_HANDSHAKE}},
          std::tuple{"RTS", DWORD{before.fRtsControl}, DWORD{after.fRtsControl}, DWORD{RTS_CONTROL_DISABLE},
                     DWORD{RTS_CONTROL_HANDSHAKE}}})
        if (b != a) add(LineControl(name, a, disable, handshake));
    return text;
}

const char* PurgeText(uint8_t req) {
    return req == 1 ? "purged what DMR1: received" : req == 2 ? "purged what DMR1: had to send" : "purged both ways";
}

}  // namespace

// ---------------------------------------------------------------- the protocol's device

void PortSession::Data(const uint8_t* p, size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    toPort_.append(reinterpret_cast<const char*>(p), n);
    cv_.notify_all();
}

std::optional<uint32_t> PortSession::BaudRate(uint32_t req) {
    if (req != 0 && (req < kMinBaud || req > kMaxBaud))
        Log("speed " + std::to_string(req) + " is outside " + std::to_string(kMinBaud) + " to " +
                std::to_string(kMaxBaud) + "; DMR1: keeps " + std::to_string(State().BaudRate),
            false);
    else if (req != 0)
        Apply([&](DCB& d) { d.BaudRate = req; }, "speed " + std::to_string(req));
    return State().BaudRate;
}

std::optional<uint8_t> PortSession::DataSize(uint8_t req) {
    if (req >= 5 && req <= 8)
        Apply([&](DCB& d) { d.ByteSize = req; }, std::to_string(req) + " data bits");
    else if (req != 0)
        Log("data size " + std::to_string(req) + " does not exist; DMR1: keeps " + std::to_string(State().ByteSize),
            false);
    return State().ByteSize;
}

std::optional<uint8_t> PortSession::Parity(uint8_t req) {
    if (auto p = r::DcbParity(req))
        Apply(
            [&](DCB& d) {
                d.Parity = *p;
                d.fParity = *p != NOPARITY;
            },
            "parity " + std::to_string(req));
    else if (req != 0)
        Log("parity code " + std::to_string(req) + " does not exist; ignored", false);
    return r::ParityCode(State().Parity);
}

std::optional<uint8_t> PortSession::StopSize(uint8_t req) {
    if (auto s = r::DcbStopBits(req))
        Apply([&](DCB& d) { d.StopBits = *s; }, "stop size " + std::to_string(req));
    else if (req != 0)
        Log("stop size code " + std::to_string(req) + " does not exist; ignored", false);
    return r::StopSizeCode(State().StopBits);
}

std::optional<uint8_t> PortSession::Control(uint8_t req) {
    if (req == 5 || req == 6) {
        DrainToPort();  // the bytes sent before the break go out before it
        const bool on = req == 5;
        if (EscapeCommFunction(h_, on ? SETBREAK : CLRBREAK)) {
            if (breakOn_ != on) Log(on ? "break on" : "break off", false);
            breakOn_ = on;
        } else
            Log(std::string("DMR1: refused break ") + (req == 5 ? "on" : "off") + " (error " +
                    std::to_string(GetLastError()) + ")",
                false);
    } else if (req == 17 || req == 19 || req > 19) {
        // The port has no flow control by DCD or DSR: the answer is what it does use.
        Log((req > 19 ? "control code " + std::to_string(req) + " does not exist"
                      : "flow control by " + std::string(req == 17 ? "DCD" : "DSR") + " is not offered") +
                "; DMR1: keeps " + DescribeLine(State()),
            false);
    } else {
        DCB want = State();
        if (r::ControlToDcb(req, &want))
            Apply([&](DCB& d) { r::ControlToDcb(req, &d); }, "control " + std::to_string(req));
    }
    return r::ControlAnswer(req, State(), breakOn_);
}

std::optional<uint8_t> PortSession::Purge(uint8_t req) {
    DWORD flags = 0;
    if (req & 1) flags |= PURGE_RXCLEAR;
    if (req & 2) flags |= PURGE_TXCLEAR | PURGE_TXABORT;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (req & 1) fromPort_.clear();
        if (req & 2) {
            toPort_.clear();
            ++txGeneration_;  // the chunk in the writer's hands is dropped too
        }
        cv_.notify_all();
    }
    if (PurgeComm(h_, flags))
        Log(PurgeText(req), false);
    else
        Log("DMR1: refused the purge (error " + std::to_string(GetLastError()) + ")", false);
    return req;
}

uint8_t PortSession::ModemState() {
    GetCommModemStatus(h_, &modem_);
    return r::ModemStateByte(modem_, modem_);
}

void PortSession::Log(const std::string& line, bool verbose) {
    if (!verbose || verbose_) Say(line);
}

DCB PortSession::State() {
    DCB d{};
    d.DCBlength = sizeof d;
    GetCommState(h_, &d);
    return d;
}

// Changes the port's settings, reports what it then holds, and puts the old ones
// back when the port refuses (it keeps a refused DCB as its own otherwise).
void PortSession::Apply(const std::function<void(DCB&)>& change, const std::string& what) {
    DrainToPort();  // bytes sent before a change travel under the old settings
    DCB before = State();
    DCB want = before;
    change(want);
    if (std::memcmp(&want, &before, sizeof want) == 0) return;
    if (!SetCommState(h_, &want)) {
        const DWORD err = GetLastError();
        SetCommState(h_, &before);
        Log("DMR1: refused " + what + " (error " + std::to_string(err) + "); it keeps " + DescribeLine(State()), false);
        return;
    }
    const std::string changed = Changed(before, State());
    if (!changed.empty()) Log(changed, false);
}

// Waits (bounded) until the writer has handed every queued byte to the port. Not while
// the writer is held for a client that does not read: main, waiting here, is the one
// that would let it go on.
void PortSession::DrainToPort() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(2),
                 [&] { return toPort_.empty() || fromPort_.size() >= kFromPortHigh || stop_.load(); });
}

}  // namespace dmrhost::serve
