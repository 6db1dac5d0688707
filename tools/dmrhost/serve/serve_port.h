// The port side of a `dmrhost serve` session: one client's hold on "DMR1:", the threads
// that move its bytes (serve_port.cpp), and the protocol's Device on top of them
// (serve_port_device.cpp).
//
// Threads, for the session in progress:
//   main    the server's: calls everything public, runs the protocol, applies settings.
//   reader  ReadFile on the port into fromPort_; when fromPort_ is full it stops
//           reading, so a client that does not read leaves the port's own receive
//           rules in charge. After a read that found nothing it sleeps until the event
//           thread reports EV_RXCHAR. It looks at the port's discard count after each
//           read and, while it waits for room, every kLossLook.
//   writer  WriteFile of toPort_ to the port in pieces, only while fromPort_ is below
//           kFromPortHigh and the port's receive ring below kPortRingHigh: whatever the
//           modem sends back must wait for the client, so a modem that echoes cannot
//           outrun a client that reads slower than it writes, nor a reader that is slow
//           to run.
//           Main reads the socket only while toPort_ has room for what one read can
//           bring, so the hold reaches the client's input too.
//   events  WaitCommEvent; modem-line and error events go to main through the wake
//           eventfd, EV_RXCHAR wakes the reader.
// Shared between them, under mu_: fromPort_, toPort_, rxReady_, reads_, pendingEvents_,
// clearedErrors_, overrun_, freshLoss_, wantRoom_, inputEnded_, txGeneration_, the two byte counts. stop_ is
// atomic. Everything else is main's, or the reader's where it says so.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/command.h"
#include "core/session.h"
#include "serve/rfc2217.h"

namespace dmrhost::serve {

constexpr size_t kChunk = 64 * 1024;  // one socket read, one port read or write
// Port bytes not yet framed for the client. Once the writer stopped at the high mark,
// what is already on its way back (one write, the two DPRAM rings, the modem's queue:
// under 100 KiB) still fits below the cap.
constexpr size_t kFromPortHigh = 128 * 1024;
constexpr size_t kFromPortCap = 256 * 1024;
constexpr size_t kToPortCap = 256 * 1024;  // client bytes not yet written to the port
// One write to the port, and the fill of the port's 64 KiB receive ring above which
// none starts: what may be on its way back (the piece, the DPRAM rings and the modem's
// queue, under 24 KiB) still fits.
constexpr size_t kPiece = 8 * 1024;
constexpr DWORD kPortRingHigh = 16 * 1024;

// What woke main, taken in one go.
struct PortNews {
    DWORD events = 0;        // modem-line and error events
    DWORD errors = 0;        // the port's error bits that the writer's looks cleared
    bool overrun = false;    // the port threw received bytes away: a notice for the client
    bool freshLoss = false;  // ... and they are a new occurrence: a line for the log
};

class PortSession : public rfc2217::Device {
public:
    PortSession(Session& session, int wakeFd, bool verbose) : session_(session), wakeFd_(wakeFd), verbose_(verbose) {}
    ~PortSession() override { Close(false); }

    // Opens DMR1:, clears everything an earlier session left on the channel and starts
    // the threads.
    bool Open(std::string* error);
    // Ends the threads and closes the port. With `finish`, the modem is first given
    // (bounded) the bytes the port already holds for it.
    void Close(bool finish);

    // ---- main thread
    // Port bytes for the client, at most `max`; wakes a reader or writer held by them.
    std::string TakeFromPort(size_t max);
    // True when one socket read fits into the port queue; otherwise the writer wakes
    // main once it made room.
    bool RoomForARead();
    // The client will send nothing more: from now on the writer wakes main once it
    // handed the last byte to the port.
    void InputEnded();
    bool Drained();  // every byte the client sent went to the port (or was purged)
    PortNews TakeNews();
    uint64_t BytesToPort();
    uint64_t BytesFromPort();
    // Received bytes the port threw away this session for a full buffer; after Close.
    uint64_t BytesLost() const { return lost_; }
    bool Suspended() const { return suspended_; }
    // Modem, line and overrun news as the protocol's notices.
    void Changes(const PortNews& news, rfc2217::Protocol& proto);

    // ---- the protocol's device
    void Data(const uint8_t* p, size_t n) override;
    std::optional<uint32_t> BaudRate(uint32_t req) override;
    std::optional<uint8_t> DataSize(uint8_t req) override;
    std::optional<uint8_t> Parity(uint8_t req) override;
    std::optional<uint8_t> StopSize(uint8_t req) override;
    std::optional<uint8_t> Control(uint8_t req) override;
    std::optional<uint8_t> Purge(uint8_t req) override;
    void Suspend(bool s) override { suspended_ = s; }
    uint8_t ModemState() override;
    void Log(const std::string& line, bool verbose) override;

private:
    void ClearChannel();
    DWORD Discarded();
    DCB State();
    void Apply(const std::function<void(DCB&)>& change, const std::string& what);
    void DrainToPort();
    void Wake();
    void ReadLoop();
    void LookForLosses();
    void WriteLoop();
    DWORD PortRingFill();
    void EventLoop();

    Session& session_;
    const int wakeFd_;
    const bool verbose_;
    HANDLE h_ = INVALID_HANDLE_VALUE;
    std::atomic<bool> stop_{false};
    std::thread reader_, writer_, events_;

    std::mutex mu_;
    std::condition_variable cv_;                    // any change of the fields below, and stop_
    std::string fromPort_;                          // mu_
    std::string toPort_;                            // mu_
    bool rxReady_ = false;                          // mu_: EV_RXCHAR came since the reader's last read
    uint64_t reads_ = 0;                            // mu_: the reader's reads that brought bytes
    bool wantRoom_ = false;                         // mu_: main stopped reading the socket for room
    bool inputEnded_ = false;                       // mu_: main waits for toPort_ to empty
    DWORD pendingEvents_ = 0;                       // mu_: modem and error events for main
    DWORD clearedErrors_ = 0;                       // mu_: error bits the writer's looks cleared
    bool overrun_ = false;                          // mu_: losses not yet told to the client
    bool freshLoss_ = false;                        // mu_: a new run of losses, not yet logged
    uint64_t txGeneration_ = 0;                     // mu_: counts transmit purges
    uint64_t toPortTotal_ = 0, fromPortTotal_ = 0;  // mu_

    // reader thread only (set by Open before it starts)
    DWORD seenDiscarded_ = 0;                           // the discard count at the last look
    std::chrono::steady_clock::time_point lastLoss_;    // when a look last found it grown
    std::chrono::steady_clock::time_point lastNotice_;  // when the client was last told
    bool losing_ = false;                               // a run of losses is on

    // main thread only
    DWORD baseDiscarded_ = 0;  // the discard count when the session began
    uint64_t lost_ = 0;
    DWORD modem_ = 0;  // the modem lines at the last notice
    bool breakOn_ = false;
    bool suspended_ = false;
};

}  // namespace dmrhost::serve
