#include "serve/serve_port.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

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
