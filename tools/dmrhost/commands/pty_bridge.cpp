#include "commands/pty_bridge.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core/command.h"
#include "core/common_options.h"
#include "host/kernel.h"
#include "serial/dmr_client.h"

namespace dmrhost {
namespace {

using Clock = std::chrono::steady_clock;

// The longest any thread of the bridge sleeps in one wait: a stop signal that lands
// just before a poll is seen then.
constexpr int kIdleWaitMs = 1000;

}  // namespace

Wakeup::Wakeup() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
Wakeup::~Wakeup() {
    if (fd_ >= 0) ::close(fd_);
}
void Wakeup::Signal() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(fd_, &one, sizeof one);
}
void Wakeup::Drain() {
    uint64_t n;
    [[maybe_unused]] ssize_t r = ::read(fd_, &n, sizeof n);
}

void ByteQueue::Push(const char* p, size_t n) {
    size_t tail = (head_ + size_) % buf_.size();
    size_ += n;
    while (n != 0) {
        const size_t piece = std::min(n, buf_.size() - tail);
        std::memcpy(buf_.data() + tail, p, piece);
        p += piece;
        n -= piece;
        tail = 0;
    }
}

const char* ByteQueue::Front(size_t* n) const {
    *n = std::min(size_, buf_.size() - head_);
    return buf_.data() + head_;
}

void ByteQueue::Pop(size_t n) {
    head_ = (head_ + n) % buf_.size();
    size_ -= n;
}

// What was thrown away while no client listened is not news to the next one.
void LossReport::Restart() {
    seen_ = Discarded();
    next_ = Clock::now() + std::chrono::seconds(1);
}

void LossReport::Check(bool now) {
    if (!now && Clock::now() < next_) return;
    next_ = Clock::now() + std::chrono::seconds(1);
    const DWORD d = Discarded();
    if (d == seen_) return;
    std::fprintf(stderr, "dmrhost pty: %u bytes lost: the receive buffer was full\n", d - seen_);
    seen_ = d;
}

DWORD LossReport::Discarded() const {
    const std::optional<DMR_STATS> stats = PortStats(port_);
    return stats ? stats->dwRxDiscarded : seen_;
}

Bridge::Bridge(int master, int opens, Port& port, LineFollower& line)
    : master_(master), opens_(opens), port_(port), line_(line), loss_(port.Handle()) {
    COMMPROP props{};
    const DWORD ring = GetCommProperties(port.Handle(), &props) ? props.dwCurrentRxQueue : 0;
    ringGate_ = (ring ? ring : 0x10000u) / 4;
}

// A client came (what the modem sent while nobody listened is gone, as on a real line
// with nothing attached), or went (and the bytes for it with it).
void Bridge::SetConnected(bool value) {
    if (value) {
        PurgeComm(port_.Handle(), PURGE_RXCLEAR);
        loss_.Restart();
    } else {
        loss_.Check(true);
    }
    {
        std::lock_guard lock(mu_);
        connected_.store(value);
        queue_.Clear();
    }
    cv_.notify_all();
}

// No client on the slave: sleeps until a process opens it. Events of earlier opens
// are read after the wait, so an open that came just now is not lost.
void Bridge::WaitForClient() {
    pollfd po{opens_, POLLIN, 0};
    poll(&po, 1, kIdleWaitMs);
    char events[4096];
    while (::read(opens_, events, sizeof events) > 0) {
    }
}

// Whether the client's bytes must wait: their answers would have nowhere to go.
bool Bridge::Backlogged() {
    {
        std::lock_guard lock(mu_);
        if (queue_.Size() >= kQueueGate) return true;
    }
    DWORD errors = 0;
    COMSTAT stat{};
    return ClearCommError(port_.Handle(), &errors, &stat) && stat.cbInQue > ringGate_;
}

// Writes what the client has room for; false when nothing is left queued.
bool Bridge::Deliver() {
    std::lock_guard lock(mu_);
    const bool portWaits = queue_.Room() < kChunk;
    while (queue_.Size() != 0) {
        size_t n = 0;
        const char* p = queue_.Front(&n);
        const ssize_t w = ::write(master_, p, n);
        if (w <= 0) break;
        queue_.Pop(static_cast<size_t>(w));
    }
    if (portWaits && queue_.Room() >= kChunk) cv_.notify_all();
    return queue_.Size() != 0;
}

// One read of the master: a settings notice, or client bytes for the port. Gated, it
// reads one byte only, which in packet mode is a notice or an empty data packet.
bool Bridge::FromClient(bool gated, int* rc) {
    char buf[1 + kChunk];
    const ssize_t n = ::read(master_, buf, gated ? 1 : sizeof buf);
    if (n <= 0) return false;
    if (buf[0] != TIOCPKT_DATA) {
        line_.Changed();  // before any byte the client wrote after the change
        return true;
    }
    const auto size = static_cast<DWORD>(n - 1);
    DWORD written = 0;
    // A stop signal ends a write the modem takes nothing of: this thread is the one
    // that would see the signal.
    if (n > 1 && !port_.WriteAllUnlessSignalled(buf + 1, size, stop_, &written)) {
        if (StopSignalled()) {
            std::fprintf(stderr,
                         "dmrhost pty: stopped while DMR1: took no more: %u of the client's last %u bytes are lost\n",
                         size - written, size);
            return false;
        }
        *rc = Failure("pty", "writing to DMR1: failed (error " + std::to_string(GetLastError()) + ")");
        return false;
    }
    return true;
}

// Runs on the main thread, which keeps the program's name: ps, top and pgrep show the
// process by its main thread's.
int Bridge::Run() {
    std::thread fromPort([this] { FromPort(); });
    int rc = kExitOk;
    while (!StopSignalled() && rc == kExitOk) {
        if (!connected_.load()) {
            pollfd h{master_, 0, 0};
            if (poll(&h, 1, 0) == 0) SetConnected(true);
        }
        const bool connected = connected_.load();
        const bool gated = connected && Backlogged();
        bool queued;
        {
            std::lock_guard lock(mu_);
            queued = queue_.Size() != 0;
        }
        // POLLPRI is a settings notice, which comes through even while the client's
        // bytes wait.
        const short events = POLLPRI | (gated ? 0 : POLLIN) | (queued ? POLLOUT : 0);
        pollfd pf[2] = {{master_, events, 0}, {progress_.fd(), POLLIN, 0}};
        if (poll(pf, 2, kIdleWaitMs) < 0) continue;
        if (pf[1].revents & POLLIN) progress_.Drain();  // the state is read afresh above
        if (connected) loss_.Check(false);
        const short re = pf[0].revents;
        if ((re & POLLHUP) && !(re & (POLLIN | POLLPRI))) {
            // The client left. Bytes of its that the gate kept back still go to the modem.
            pollfd in{master_, POLLIN, 0};
            if (gated && poll(&in, 1, 0) == 1 && (in.revents & POLLIN)) {
                FromClient(false, &rc);
                continue;
            }
            if (connected) SetConnected(false);
            WaitForClient();
            continue;
        }
        if (re & POLLOUT) Deliver();
        if (re & (POLLIN | POLLPRI)) FromClient(gated, &rc);
    }
    if (connected_.load()) loss_.Check(true);
    {
        std::lock_guard lock(mu_);
        stop_.store(true);
    }
    cv_.notify_all();
    PurgeComm(port_.Handle(), PURGE_RXABORT);  // ends the port thread's read at once
    fromPort.join();
    return rc;
}

// Reads the port while a client is there and the queue has room for a read.
void Bridge::FromPort() {
    host::NameCurrentThread("pty-from-port");
    char buf[kChunk];
    for (;;) {
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return stop_.load() || (connected_.load() && queue_.Room() >= kChunk); });
            if (stop_.load()) return;
        }
        // A read that began for an earlier client may end for the next one: what it
        // returns after that client's purge is that client's.
        const DWORD n = port_.Read(buf, kChunk);
        if (n == 0) continue;
        {
            std::lock_guard lock(mu_);
            if (!connected_.load()) continue;  // the client went; its bytes go with it
            queue_.Push(buf, n);
        }
        progress_.Signal();
    }
}

}  // namespace dmrhost
