#include "serve/serve_port.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <tuple>
#include <utility>

#include "core/line_settings.h"
#include "core/port.h"
#include "host/kernel.h"
#include "serial/dmr_client.h"
#include "serve/serve_net.h"

namespace dmrhost::serve {
namespace {

using Clock = std::chrono::steady_clock;
namespace r = rfc2217;

constexpr DWORD kEventMask = EV_RXCHAR | EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_BREAK | EV_ERR;
// While the reader waits for room, the port may be throwing bytes away: it looks this
// often. Losses less than kLossGap apart belong to one occurrence, told once.
constexpr auto kLossLook = std::chrono::milliseconds(100);
constexpr auto kLossGap = std::chrono::seconds(1);
// How long a session's start or end waits for the modem to take or send what the
// rings hold; a modem that does not is logged, and the session goes on.
constexpr auto kQuietWait = std::chrono::seconds(5);
// The writer's look at the port's ring when no read came to end its wait.
constexpr auto kRingRecheck = std::chrono::milliseconds(20);

// Polls `done` until it holds or the deadline passes. Only at a session's edges, where
// nothing signals what is waited for: the modem's side of the rings.
bool WaitFor(const std::function<bool()>& done, Clock::duration within) {
    const auto deadline = Clock::now() + within;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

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

bool PortSession::Open(std::string* error) {
    h_ = CreateFileW(u"DMR1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h_ == INVALID_HANDLE_VALUE || h_ == nullptr) {
        h_ = INVALID_HANDLE_VALUE;
        *error = "cannot open DMR1: (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    // Reads wait up to 50 ms for a first byte and return with what is there;
    // writes give up after 200 ms so that an end of session is seen under a
    // flow-control hold.
    COMMTIMEOUTS t{MAXDWORD, MAXDWORD, 50, 0, 200};
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // The first open gave the port its defaults; setting them once more raises
    // DTR and RTS as they say.
    if (!SetCommTimeouts(h_, &t) || !GetCommState(h_, &dcb) || !SetCommState(h_, &dcb) ||
        !SetCommMask(h_, kEventMask)) {
        *error = "cannot set up DMR1: (error " + std::to_string(GetLastError()) + ")";
        Close(false);
        return false;
    }
    ClearChannel();
    baseDiscarded_ = seenDiscarded_ = Discarded();
    GetCommModemStatus(h_, &modem_);
    stop_.store(false);
    reader_ = std::thread([this] {
        host::NameCurrentThread("serve-reader");
        ReadLoop();
    });
    writer_ = std::thread([this] {
        host::NameCurrentThread("serve-writer");
        WriteLoop();
    });
    events_ = std::thread([this] {
        host::NameCurrentThread("serve-events");
        EventLoop();
    });
    return true;
}

// Stale bytes of an earlier client may sit in the TX ring (not yet taken by the modem),
// in the modem's queue of replies, in the RX ring and in the port's receive ring. A
// quiet behaviour holds the channel while they drain, so none is answered and nothing
// new comes; then the port's side is purged, and only then does the configured
// behaviour start, from its idle state.
void PortSession::ClearChannel() {
    const bool quiet =
        session_.QuietSerialChannel(std::chrono::duration_cast<std::chrono::milliseconds>(kQuietWait), [&] {
            DWORD ret = 0;
            DeviceIoControl(h_, IOCTL_DMR_POLL, nullptr, 0, nullptr, 0, &ret, nullptr);
        });
    if (!quiet) Say("warning: channel 2 did not go quiet; bytes of the last session may follow");
    PurgeComm(h_, PURGE_RXCLEAR | PURGE_TXCLEAR);
    session_.ResetSerialChannel();
}

DWORD PortSession::Discarded() {
    const std::optional<DMR_STATS> st = PortStats(h_);
    return st ? st->dwRxDiscarded : 0;
}

void PortSession::Close(bool finish) {
    if (h_ == INVALID_HANDLE_VALUE) return;
    // What the port wrote is in the TX ring; the modem takes it at its own pace.
    if (finish && !WaitFor([&] { return session_.SerialTxRingEmpty(); }, kQuietWait))
        Say("the modem did not take the last bytes of the session");
    stop_.store(true);
    SetCommMask(h_, 0);  // releases the event wait, and no wait starts again
    PurgeComm(h_, PURGE_TXABORT | PURGE_RXABORT);
    {
        std::lock_guard<std::mutex> lock(mu_);
        cv_.notify_all();
    }
    for (auto* t : {&reader_, &writer_, &events_})
        if (t->joinable()) t->join();
    lost_ = static_cast<DWORD>(Discarded() - baseDiscarded_);
    // DTR drops as the session ends; the next session raises it again. The link does
    // not carry DTR to the modem, so the host hangs it up: its channel goes back to
    // its idle state (the AT modem to command mode) before anyone else connects.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (GetCommState(h_, &dcb)) {
        dcb.fDtrControl = DTR_CONTROL_DISABLE;
        SetCommState(h_, &dcb);
    }
    session_.ResetSerialChannel();
    Say("hung up: channel 2's modem is back in its idle state");
    CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
}

// ---------------------------------------------------------------- main thread

std::string PortSession::TakeFromPort(size_t max) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string s;
    if (fromPort_.size() <= max) {
        s.swap(fromPort_);
    } else {
        s = fromPort_.substr(0, max);
        fromPort_.erase(0, max);
    }
    if (!s.empty()) cv_.notify_all();
    return s;
}

bool PortSession::RoomForARead() {
    std::lock_guard<std::mutex> lock(mu_);
    const bool room = toPort_.size() + kChunk <= kToPortCap;
    wantRoom_ = !room;
    return room;
}

void PortSession::InputEnded() {
    std::lock_guard<std::mutex> lock(mu_);
    inputEnded_ = true;
}

bool PortSession::Drained() {
    std::lock_guard<std::mutex> lock(mu_);
    return toPort_.empty();
}

PortNews PortSession::TakeNews() {
    std::lock_guard<std::mutex> lock(mu_);
    return {std::exchange(pendingEvents_, 0), std::exchange(clearedErrors_, 0), std::exchange(overrun_, false),
            std::exchange(freshLoss_, false)};
}

uint64_t PortSession::BytesToPort() {
    std::lock_guard<std::mutex> lock(mu_);
    return toPortTotal_;
}

uint64_t PortSession::BytesFromPort() {
    std::lock_guard<std::mutex> lock(mu_);
    return fromPortTotal_;
}

void PortSession::Changes(const PortNews& news, r::Protocol& proto) {
    if (news.events & (EV_CTS | EV_DSR | EV_RLSD | EV_RING)) {
        DWORD now = 0;
        if (GetCommModemStatus(h_, &now)) {
            proto.NotifyModemState(r::ModemStateByte(now, modem_));
            modem_ = now;
        }
    }
    DWORD errors = news.errors;
    if (news.events & (EV_ERR | EV_BREAK)) {
        COMSTAT st{};
        DWORD now = 0;
        ClearCommError(h_, &now, &st);
        errors |= now;
    }
    // The port throws bytes away for a full buffer without an error of its own: that
    // is the receive overrun a client hears of.
    if (news.overrun) errors |= CE_RXOVER;
    if (news.freshLoss) Log("DMR1: the receive buffer is full; bytes from the modem are being lost", false);
    if (errors || (news.events & EV_BREAK)) {
        const uint8_t line = r::LineStateByte(errors, news.events & EV_BREAK);
        if (line) Log("line state " + std::to_string(line), true);
        proto.NotifyLineState(line);
    }
}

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

// ---------------------------------------------------------------- the threads

void PortSession::Wake() {
    uint64_t one = 1;
    ssize_t rc = write(wakeFd_, &one, sizeof one);
    (void)rc;  // a full counter still wakes
}

void PortSession::ReadLoop() {
    std::string buf(kChunk, '\0');
    bool idle = false;
    while (!stop_.load()) {
        size_t room;
        {
            std::unique_lock<std::mutex> lock(mu_);
            const auto ready = [&] { return stop_.load() || (fromPort_.size() < kFromPortCap && (!idle || rxReady_)); };
            while (!ready()) {
                // Held with a full queue, the port's own ring fills and then discards:
                // looked at now and then. Otherwise only an event can make it ready.
                if (fromPort_.size() < kFromPortCap) {
                    cv_.wait(lock, ready);
                } else if (!cv_.wait_for(lock, kLossLook, ready)) {
                    lock.unlock();
                    LookForLosses();
                    lock.lock();
                }
            }
            if (stop_.load()) break;
            room = std::min(kChunk, kFromPortCap - fromPort_.size());
            rxReady_ = false;  // an EV_RXCHAR from here on wakes the next idle wait
        }
        DWORD got = 0;
        if (!ReadFile(h_, buf.data(), static_cast<DWORD>(room), &got, nullptr)) got = 0;
        idle = got == 0;
        if (idle) continue;
        bool wasEmpty;
        {
            std::lock_guard<std::mutex> lock(mu_);
            wasEmpty = fromPort_.empty();
            fromPort_.append(buf.data(), got);
            fromPortTotal_ += got;
            ++reads_;
            cv_.notify_all();
        }
        if (wasEmpty) Wake();
        LookForLosses();
    }
}

// A look at the port's discard count. A first loss after a quiet gap is a new
// occurrence, logged once; while losses go on, the client hears of them again each
// kLossGap, so one that asked for notices late still does.
void PortSession::LookForLosses() {
    const DWORD now = Discarded();
    if (now == seenDiscarded_) return;
    seenDiscarded_ = now;
    const auto t = Clock::now();
    const bool fresh = !losing_ || t - lastLoss_ > kLossGap;
    losing_ = true;
    lastLoss_ = t;
    if (!fresh && t - lastNotice_ < kLossGap) return;
    lastNotice_ = t;
    {
        std::lock_guard<std::mutex> lock(mu_);
        overrun_ = true;
        freshLoss_ = freshLoss_ || fresh;
    }
    Wake();
}

void PortSession::WriteLoop() {
    std::string chunk;
    while (!stop_.load()) {
        uint64_t generation, reads;
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [&] { return stop_.load() || (!toPort_.empty() && fromPort_.size() < kFromPortHigh); });
            if (stop_.load()) break;
            chunk.assign(toPort_, 0, std::min(kPiece, toPort_.size()));
            generation = txGeneration_;
            reads = reads_;
        }
        // What the modem sends back lands in the port's ring whether or not the reader
        // keeps up (a reader held off the CPU, say): a piece goes out only while the
        // ring has room for it and for all that may already be on its way.
        if (PortRingFill() >= kPortRingHigh) {
            std::unique_lock<std::mutex> lock(mu_);
            // The reader's next read makes room; the timeout covers a ring that another
            // cause (a purge) emptied.
            cv_.wait_for(lock, kRingRecheck, [&] { return stop_.load() || reads_ != reads; });
            continue;
        }
        size_t done = 0;
        while (done < chunk.size() && !stop_.load()) {
            DWORD n = 0;
            if (!WriteFile(h_, chunk.data() + done, static_cast<DWORD>(chunk.size() - done), &n, nullptr)) n = 0;
            done += n;
            std::lock_guard<std::mutex> lock(mu_);
            if (txGeneration_ != generation) break;  // purged meanwhile
        }
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (txGeneration_ == generation) toPort_.erase(0, done);
            toPortTotal_ += done;
            if (wantRoom_ && toPort_.size() + kChunk <= kToPortCap) {
                wantRoom_ = false;
                wake = true;
            }
            if (inputEnded_ && toPort_.empty()) wake = true;
            cv_.notify_all();
        }
        if (wake) Wake();
    }
}

// Writer only: the bytes waiting in the port's receive ring. The look clears the
// port's error bits, which are kept for main.
DWORD PortSession::PortRingFill() {
    DWORD errors = 0;
    COMSTAT st{};
    if (!ClearCommError(h_, &errors, &st)) return 0;
    if (errors != 0) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            clearedErrors_ |= errors;
            pendingEvents_ |= EV_ERR;
        }
        Wake();
    }
    return st.cbInQue;
}

void PortSession::EventLoop() {
    while (!stop_.load()) {
        DWORD ev = 0;
        if (!WaitCommEvent(h_, &ev, nullptr)) break;  // the mask went to 0: the end
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (ev & EV_RXCHAR) {
                rxReady_ = true;
                cv_.notify_all();
            }
            if (ev & ~EV_RXCHAR) {
                pendingEvents_ |= ev & ~EV_RXCHAR;
                wake = true;
            }
        }
        if (wake) Wake();
    }
}

}  // namespace dmrhost::serve
