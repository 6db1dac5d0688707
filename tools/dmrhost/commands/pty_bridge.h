// dmrhost pty's two directions between the pseudo-terminal's master and "DMR1:".
//
// Threads: the main thread (Run) does all the master's I/O: it moves the client's
// bytes to the port, delivers the port's bytes to the client and hands the slave's
// settings notices to the LineFollower. The port thread only reads "DMR1:" into
// `queue`, a bounded buffer; the OS shows it as "pty-from-port".
//
// A client that does not read holds back what it sends, as a pseudo-terminal with an
// echo program on the far side would: while `queue` holds kQueueGate bytes or more, or
// the port's receive queue is a quarter full, the client's bytes wait in the pty, so an
// echoing modem gets nothing new to echo. The gate is not "any byte waiting": a pty
// holds only about 12 KiB each way, less than the port's path holds (DPRAM rings, the
// modem's queue, the receive ring), so a client that blocks in a write of a few KiB
// before it reads would wait for good. Above the gate `queue` has room for all that
// path holds, so the port thread goes on draining the receive ring while the gate is
// shut. What is lost all the same (a modem that sends on its own faster than the
// client reads) is reported on standard error from the port's counts.
//
// Shared: `queue` under `mu`; `stop` and `connected` atomic, changed under `mu` and
// announced on `cv`. The port thread wakes the main thread through `progress` after
// each read it queued.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "ce/windows.h"
#include "commands/pty_line.h"
#include "core/port.h"

namespace dmrhost {

// One thread's wake-up for another thread's poll().
class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void Signal();
    void Drain();

private:
    int fd_;
};

// Bytes in order, at most a fixed number; no locking of its own.
class ByteQueue {
public:
    explicit ByteQueue(size_t capacity) : buf_(capacity) {}
    size_t Size() const { return size_; }
    size_t Room() const { return buf_.size() - size_; }
    void Push(const char* p, size_t n);  // n <= Room()
    // The oldest bytes that lie in one piece.
    const char* Front(size_t* n) const;
    void Pop(size_t n);
    void Clear() { head_ = size_ = 0; }

private:
    std::vector<char> buf_;
    size_t head_ = 0, size_ = 0;
};

// The port's discard count, reported on standard error each time it grew, looked at
// at most once a second. Main thread only.
class LossReport {
public:
    explicit LossReport(HANDLE port) : port_(port) {}
    void Restart();  // counts from now on
    void Check(bool now);

private:
    DWORD Discarded() const;
    const HANDLE port_;
    DWORD seen_ = 0;
    std::chrono::steady_clock::time_point next_{};
};

class Bridge {
public:
    static constexpr size_t kChunk = 4096;           // bytes moved per read, each way
    static constexpr size_t kQueueGate = 64 * 1024;  // queued for the client: take no more from it
    static constexpr size_t kQueueSize = 256 * 1024;

    // opens: an inotify descriptor that becomes readable when a process opens the slave.
    Bridge(int master, int opens, Port& port, LineFollower& line);
    bool ok() const { return progress_.ok(); }
    // Until a stop signal; the exit status.
    int Run();

private:
    void SetConnected(bool value);
    void WaitForClient();
    bool Backlogged();
    bool Deliver();
    bool FromClient(bool gated, int* rc);
    void FromPort();

    const int master_, opens_;
    Port& port_;
    LineFollower& line_;
    LossReport loss_;
    DWORD ringGate_;  // the port's receive queue above this: take nothing from the client
    std::mutex mu_;
    std::condition_variable cv_;
    ByteQueue queue_{kQueueSize};  // mu_
    std::atomic<bool> stop_{false}, connected_{false};
    Wakeup progress_;  // port thread -> main thread
};

}  // namespace dmrhost
