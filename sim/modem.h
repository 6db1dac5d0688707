// The simulated radio modem: the far side of the DPRAM, as a processor of its own.
//
// It keeps the ring convention of the shared memory exactly: an index names the last
// byte processed; the modem stores RX bytes before it publishes the RX head that
// covers them, and takes TX bytes before it publishes the TX tail that frees them. It
// writes only its own registers (RX head, TX tail), the RX rings and the fatal-error
// area, all through host::Modem*, and raises interrupt 0x41 after it stored RX bytes
// or freed TX space, and again at any pass that finds RX bytes the host has not taken.
// Freed TX space is reported as soon as its tail is published, before the bytes are
// handed to the behaviour and its replies stored, so the host's writer can refill the
// ring while the echo is made.
//
// Each channel is served by a thread of its own, so the six channels move bytes in
// parallel. A notify write of the host (seen through host::SetNotifyHook, which the
// modem owns while it runs) wakes those of the channels that register belongs to (A: 1
// and 2, B: 3, the DPRAM word: 6) that have something to do, and channels 4 and 5
// (which raise none) when they have; after a pass a thread watches briefly for the next one
// while bytes flow (the platform's spin policy says how long, shortened by the channel's
// governor while watches keep missing), giving its CPU away now and then, then sleeps.
// Only a thread that just made a pass watches, so only the channels on the turn's
// path spin, and an idle one costs nothing. It sleeps
// without a timeout when nothing it serves depends on time; it polls at pollInterval
// while something does (a behaviour that wants ticks, replies waiting, a drain rate,
// a burst, a channel that raises no notification) and backs off to once a second
// while such a poll finds nothing to do.
//
// Threads and locks:
//   - channel n's thread runs that channel's passes under the channel's mu;
//   - application / test threads call the knobs, which take a channel's mu briefly;
//   - the host's notify hook runs on the driver's writing thread and only takes a
//     channel's wakeMu (a leaf lock) to flag a wake-up, so a driver thread never waits
//     for a pass to end.
//   Order: a channel's mu before its wakeMu; no two channels' locks are held together;
//   nothing in a pass calls into the driver. A behaviour object serves one channel.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dpram/rdo_layout.h"
#include "host/board.h"
#include "host/spin.h"
#include "sim/behaviour.h"

namespace sim {

constexpr DWORD kModemInterrupt = 0x41;
constexpr int kChannels = static_cast<int>(RDO_CHANNELS);

struct ModemOptions {
    std::chrono::microseconds pollInterval{2000};
    // After a pass, how long the thread watches for the host's next notify write before
    // it sleeps (0: sleeps at once); unset: what the platform's spin policy gives
    // (host::ModemPollSpin, none on one usable CPU). Bounded, so an idle modem stops
    // using the CPU. docs/performance.md has what shorter watches cost.
    std::optional<std::chrono::nanoseconds> spin{};
    DWORD interruptId = kModemInterrupt;
    // Firmware sends nothing to a host that is not up (DPRAM_HOST_READY 0).
    bool waitForHostReady = true;
    // Replies queued per channel at most; beyond it the modem stops draining TX,
    // which is how a busy modem pushes back on the host.
    size_t maxPending = 16384;
    // The CPUs the channel threads run on, each thread placing itself as it starts
    // (a modem is its own processor on the device); empty: the process's.
    std::vector<int> cpus{};
};

// One channel as the modem sees it.
struct ChannelStats {
    std::string behaviour;  // empty: the modem does not serve the channel
    uint16_t rxHead = 0;    // the modem's own indices
    uint16_t txTail = 0;
    uint64_t txTaken = 0;       // bytes taken out of the TX ring
    uint64_t rxStored = 0;      // bytes stored into the RX ring
    uint64_t rxPending = 0;     // replies waiting for room in the RX ring
    uint64_t badHostIndex = 0;  // passes that found the host's TX head or RX tail out of range
    uint64_t passes = 0;        // passes made over the channel
    bool stalledTx = false, stalledRx = false;
    // The channel's thread sleeps until a wake-up (or its timed poll): every pass it
    // made before is in `passes`, and only a wake-up starts another.
    bool asleep = false;
};

struct ModemStats {
    std::array<ChannelStats, RDO_CHANNELS> channel;
    uint64_t notifyA = 0, notifyB = 0, notifyDpram = 0;  // host notify writes seen
    uint64_t passes = 0;
    uint64_t interruptsRaised = 0;   // RaiseInterrupt calls that found the id bound
    uint64_t interruptsUnbound = 0;  // raises with nobody bound to the id
};

enum class IndexReg { RxHead, TxTail };

// Replies not yet stored, in one block: appended at the end and taken from the front,
// so a pass stores them from where they lie, and the steady state allocates nothing.
class ByteQueue {
public:
    size_t size() const { return bytes_.size() - head_; }
    bool empty() const { return head_ == bytes_.size(); }
    const uint8_t* data() const { return bytes_.data() + head_; }
    void Append(std::span<const uint8_t> more) {
        // The taken front is given back once it is at least as long as what is left, so
        // each byte moves at most once more on average.
        if (head_ != 0 && head_ >= size()) {
            bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        bytes_.insert(bytes_.end(), more.begin(), more.end());
    }
    // Appends `more` and leaves it empty. With nothing waiting the two buffers trade
    // places instead: the replies of a pass reach the ring with no copy in between, and
    // both buffers keep their capacity, so the steady state still allocates nothing.
    void Take(std::vector<uint8_t>& more) {
        if (empty()) {
            bytes_.swap(more);
            head_ = 0;
        } else {
            Append(more);
        }
        more.clear();
    }
    void Drop(size_t n) {  // n <= size()
        head_ += n;
        if (head_ == bytes_.size()) {
            bytes_.clear();
            head_ = 0;
        }
    }

private:
    std::vector<uint8_t> bytes_;
    size_t head_ = 0;  // bytes_ before it are taken
};

class Modem {
public:
    Modem() : Modem(ModemOptions{}) {}
    explicit Modem(ModemOptions options);
    ~Modem();  // stops the thread
    Modem(const Modem&) = delete;
    Modem& operator=(const Modem&) = delete;

    // Channels 1..6; a channel without a behaviour is left alone.
    void SetBehaviour(int channel, std::shared_ptr<Behaviour> behaviour);
    std::shared_ptr<Behaviour> GetBehaviour(int channel) const;
    // Returns the channel to its idle state, as firmware does when a host hangs up: the
    // replies not yet stored are dropped (their count is returned) and `fresh` serves the
    // channel from now on. Bytes already in the RX ring stay; the host purges its side.
    uint64_t ResetChannel(int channel, std::shared_ptr<Behaviour> fresh);

    // Takes over the modem's registers as they are now (a register out of range
    // starts at 0) and starts the thread; installs the notify hook.
    void Start();
    void Stop();
    bool Running() const;
    // One pass on the caller's thread, for tests that want no thread at all; refused
    // (false) while the thread runs. Start() must not have been called, or Stop() was.
    bool RunPass();
    // Wakes the thread now (as a notify write does).
    void Wake();

    // ---- fault knobs ----
    // TX bytes taken per second at most (0: no limit).
    void SetDrainRate(int channel, uint64_t bytesPerSecond);
    // A stalled direction is not served at all until released.
    void SetStall(int channel, bool stallTx, bool stallRx);
    // RX in bursts: replies are held until `bytes` are queued or `interval` passed,
    // then stored in one go (0 bytes: off).
    void SetBurst(int channel, size_t bytes, std::chrono::milliseconds interval);
    // Publishes `value` (any 16-bit value, e.g. beyond the ring) into the register
    // and keeps it there until ClearIndexFault republishes the modem's own index.
    void SetIndexFault(int channel, IndexReg reg, uint16_t value);
    void ClearIndexFault(int channel);
    // Raises the interrupt `count` more times with no data behind it, as fast as the
    // modem thread goes.
    void InterruptStorm(uint64_t count);
    // Writes text into the fatal-error area (the rest of the area is cleared); text
    // beyond the area's 3328 bytes is cut.
    void WriteFatalError(std::string_view text);

    ModemStats Stats() const;
    // True once the channel has no reply waiting and the host took every RX byte.
    bool Idle(int channel) const;

private:
    static constexpr uint32_t kNoFullRing = ~0u;
    // A line of its own for each channel: the host's notify writes and the channel's
    // thread meet on its wake-up fields, and must not meet the next channel's thread on
    // that channel's lock.
    struct alignas(64) Channel {
        mutable std::mutex mu;  // guards everything up to wakeMu
        std::shared_ptr<Behaviour> behaviour;
        uint32_t rxHead = 0;  // modem-owned copies: the authority for the registers
        uint32_t txTail = 0;
        ByteQueue pending;  // replies not yet stored
        uint64_t txTaken = 0, rxStored = 0, badHostIndex = 0;
        bool stallTx = false, stallRx = false;
        uint64_t drainRate = 0;
        double drainTokens = 0;
        Clock::time_point drainStamp{};
        size_t burstBytes = 0;
        std::chrono::milliseconds burstInterval{0};
        Clock::time_point burstDue{};
        bool faultRxHead = false, faultTxTail = false;
        // Scratch of a pass, kept so a pass in the steady state allocates nothing.
        Bytes in, out;
        std::vector<uint16_t> words;

        std::mutex wakeMu;  // leaf
        std::condition_variable wakeCv;
        bool wake = false;  // wakeMu
        bool stop = false;  // wakeMu
        // Set by a wake-up (any thread) before it takes wakeMu, cleared by the channel's
        // thread as a pass begins: lets the thread spin briefly for the next notify
        // before it sleeps, and lets a notify that finds a wake-up due skip the lock.
        std::atomic<bool> wakePending{false};
        // Set (release, after the pass count) while the thread waits with no wake-up
        // due; cleared once it wakes. Read by Stats.
        std::atomic<bool> asleep{false};
        host::SpinGovernor spinGovernor;  // the spin after a pass, while it keeps missing
        std::thread thread;               // owner's thread only
        // Counted by whoever runs the channel's passes (its thread, or RunPass's caller);
        // the storm's raises count on channel 1. Summed by Stats().
        std::atomic<uint64_t> passes{0};
        std::atomic<uint64_t> raised{0};   // RaiseInterrupt calls that found the id bound
        std::atomic<uint64_t> unbound{0};  // raises with nobody bound to the id
        uint32_t rxFullAt = kNoFullRing;   // the pass's own copy of rxFullAtTail (under mu)

        // For the notify hook, which takes no channel lock: whether a behaviour serves
        // the channel, the TX tail the modem reached, and whether replies wait for room.
        // Stored by whoever changes the value under mu; a stale value only costs (or
        // saves) one wake-up, and a channel with replies waiting also polls.
        // The host reads these on every notify: a line of their own, which a pass
        // writes only where a value changed (PublishLocked), so the host's next notify
        // finds it in its cache unless there is news.
        alignas(64) std::atomic<bool> served{false};
        std::atomic<uint32_t> tailReached{0};
        std::atomic<bool> repliesWaiting{false};
        // The host's RX tail at which the last pass left replies waiting for room in a
        // full RX ring (kNoFullRing: none wait for room), and whether the queue of
        // replies is full, so that the modem takes no TX bytes either: until the host
        // moves that tail, a notify gives the channel nothing to do.
        std::atomic<uint32_t> rxFullAtTail{kNoFullRing};
        std::atomic<bool> txHeldBack{false};
    };
    // A counter of the notify hook, on a line of its own: the writers of different
    // channels count into different ones.
    struct alignas(64) NotifyCount {
        std::atomic<uint64_t> value{0};
    };
    // What a pass found: whether it moved bytes, and whether anything it serves
    // depends on time (so the thread must come back without a wake-up).
    struct PassResult {
        bool moved = false;
        bool timed = false;
    };

    void Loop(int n);
    bool WatchForNotify(int n, Channel& c);
    PassResult PassLocked(int n, Channel& c);
    bool DrainTxLocked(int n, Channel& c, Clock::time_point now);
    bool ProduceRxLocked(int n, Channel& c, Clock::time_point now, bool hostReady);
    void Raise(Channel& c);
    bool ServeStorm();
    void WakeChannel(Channel& c);
    bool HasWork(int n) const;
    Channel& At(int channel);
    const Channel& At(int channel) const;

    const ModemOptions opt_;
    const std::chrono::nanoseconds spin_;  // after a pass, before the thread sleeps
    std::array<Channel, RDO_CHANNELS> ch_;
    std::atomic<uint64_t> storm_{0};  // interrupts still to raise (channel 1's thread)

    NotifyCount notifyA_, notifyB_, notifyDpram_;  // from the hook
    std::atomic<bool> running_{false};             // set by Start/Stop on the owner's thread
};

}  // namespace sim
