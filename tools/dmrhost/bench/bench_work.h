// The workloads of 'dmrhost bench': the same round trips and loopback streams through
// "DMR1:" (simulated modem in loopback on channel 2) and through a Linux pseudo-terminal
// pair (raw mode, an echo thread on the slave side), and the six "RDO1:" channels at
// once against one. Every byte that comes back is checked against what went out.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dmrhost::bench {

// Byte i of every stream. Period 251 (a prime), so it never lines up with a ring.
inline uint8_t StreamByte(uint64_t i) { return static_cast<uint8_t>(i % 251u); }

// Where a workload's bytes go and come back from: "DMR1:" or a pseudo-terminal.
class Loop {
public:
    virtual ~Loop() = default;
    virtual std::string Name() const = 0;
    // OS ids of the threads that stand for the far end (the simulated modem; the
    // pty's echo thread): their CPU is not the host's.
    virtual std::vector<int> FarSideThreads() const = 0;
    // Writes all of it unless stop becomes true; false on an error.
    virtual bool WriteAll(const uint8_t* p, size_t n, const std::atomic<bool>& stop) = 0;
    // Up to n bytes; 0 when nothing came within about a second; -1 on an error.
    virtual long Read(uint8_t* p, size_t n) = 0;
    // Bytes the receiving side has thrown away so far because its buffer was full (a
    // pseudo-terminal throws none away: it holds its writer back instead).
    virtual uint64_t Discarded() { return 0; }
    // The writer keeps at most this many bytes in flight (a larger write waits for all).
    virtual uint64_t InFlight() const;
};

// A pseudo-terminal pair in raw mode whose slave echoes everything back.
std::unique_ptr<Loop> OpenPtyLoop(std::string* error);
// "DMR1:" of a booted session (the modem loops channel 2 back).
std::unique_ptr<Loop> OpenPortLoop(std::string* error);

// Calls fn(done, total) now and then from the thread doing the work.
using ProgressFn = std::function<void(uint64_t done, uint64_t total)>;

struct RoundTrip {
    uint64_t rounds = 0;
    uint64_t mismatches = 0;  // bytes that came back different, or did not come back
    double medianUs = 0, p99Us = 0;
    std::vector<double> percentilesUs;  // the distribution: percentiles 0 (fastest) to 100 (slowest)
    // Through DMR1: only (sleepsCounted): the measured rounds' waits of the reader (the
    // calling thread) and of the port's dispatch thread that went to sleep. Near 0 while
    // the hand-overs are caught spinning, near 1 each once every hop sleeps.
    bool sleepsCounted = false;
    uint64_t readerSleeps = 0, dispatchSleeps = 0;
};
// dispatchThread: the port's dispatch thread, whose sleeps are counted with the
// reader's; 0 for a loop without one (nothing counted).
RoundTrip MeasureRoundTrip(Loop& loop, uint64_t rounds, uint32_t dispatchThread, const ProgressFn& progress);

struct Stream {
    uint64_t writeSize = 0;
    uint64_t bytes = 0;       // asked for
    uint64_t verified = 0;    // came back, in order and equal
    uint64_t mismatches = 0;  // came back different (counted once per read)
    bool complete = false;    // every byte came back
    uint64_t discarded = 0;   // thrown away by the port: its receive buffer was full
    // Writes larger than the port's receive buffer can meet a reader that was not
    // scheduled in time: then the port drops bytes (it has no flow control), which is
    // the port's documented behaviour and not a fault.
    bool overrunPossible = false;
    double seconds = 0;
    double cpuSeconds = 0;  // the whole process
    // Of it, the far end's threads (see Loop::FarSideThreads).
    double farSideCpuSeconds = 0;
    // The kernel's worker threads, system-wide (see KernelWorkersCpuSeconds), as
    // measured, and less what they do for others at their background rate
    // (SubtractKernelBackground).
    double kernelWorkerRawCpuSeconds = 0, kernelWorkerCpuSeconds = 0;
    void SubtractKernelBackground(double cpuPerSecond) {
        kernelWorkerCpuSeconds = std::max(0.0, kernelWorkerRawCpuSeconds - cpuPerSecond * seconds);
    }
    // Per thread: the writer, the reader (the caller) and, for "DMR1:", the port's
    // dispatch thread; the simulator's is farSideCpuSeconds.
    double writerCpuSeconds = 0, readerCpuSeconds = 0, dispatchCpuSeconds = 0;
    // The host's share, fair to both sides: the process without the far end, with
    // the kernel's work done outside the process.
    double HostCpuSeconds() const { return cpuSeconds - farSideCpuSeconds + kernelWorkerCpuSeconds; }
    // Of the writer and of the port's dispatch thread, as the platform counts them:
    // waits that were not satisfied at once, and those of them that went to sleep
    // (a wake-up through the scheduler) after their spin.
    uint64_t writerWaits = 0, writerSleeps = 0;
    uint64_t dispatchWaits = 0, dispatchSleeps = 0;
    uint64_t writerSwitches = 0;  // voluntary context switches of the writer thread (the OS's count)
    uint64_t allocations = 0;     // heap allocations of the module (census) during the stream
    double MiB() const { return static_cast<double>(verified) / (1024.0 * 1024.0); }
    double MBps() const { return seconds > 0 ? static_cast<double>(verified) / 1e6 / seconds : 0; }
};
// Bytes a stream's writer keeps in flight at most (a larger write waits for all of them).
constexpr uint64_t kInFlight = 32 * 1024;
// What the port's receive buffer holds (64 KiB less the byte that always stays free):
// no more than this can be in flight without a late reader losing bytes.
constexpr uint64_t kPortBufferHolds = 65535;
// The dispatch thread is looked up (dispatchThread) only for the port loop; 0: none.
Stream MeasureStream(Loop& loop, uint64_t writeSize, uint64_t bytes, uint32_t dispatchThread,
                     const ProgressFn& progress);

struct Channels {
    std::vector<int> channels;
    std::vector<uint64_t> verifiedPerChannel;
    uint64_t verified = 0, mismatches = 0;
    bool complete = false;  // everything written came back
    double seconds = 0;
    double MBps() const { return seconds > 0 ? static_cast<double>(verified) / 1e6 / seconds : 0; }
};
// Loopback traffic on these channels of "RDO1:" at once, one thread each, for `run`.
// "DMR1:" must be closed (nobody else may read channel 2). false + *error on set-up.
bool MeasureChannels(const std::vector<int>& channels, std::chrono::milliseconds run, Channels* out,
                     std::string* error);

// The id of the serial port's dispatch thread while "DMR1:" is open; 0 if none.
uint32_t DispatchThreadId();

}  // namespace dmrhost::bench
