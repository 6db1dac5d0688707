// The pieces both ends of the board link share (board_wire.h), and the header check.
#include "board/board_wire.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "host/board_link.h"
#include "kernel/spin_policy.h"

namespace host {
namespace detail {

// Storing -1 after the close makes a second Reset, or the destructor after it, do nothing;
// otherwise it could close a number the process has since reused.
void Fd::Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

HeaderMap::~HeaderMap() {
    if (h_ != nullptr) munmap(h_, region::kHeaderSize);
}

// Call it once per object: a second success would overwrite h_ and leave the first page mapped. A
// shared writable mapping needs a descriptor opened read-write, so the read-only one ObserveBoard
// returns would fail here. On failure h_ stays null and the destructor unmaps nothing.
bool HeaderMap::Map(int fd, std::string* error) {
    void* p = mmap(nullptr, region::kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        *error = std::string("cannot map the board's header: ") + std::strerror(errno);
        return false;
    }
    h_ = static_cast<region::Header*>(p);
    return true;
}

// Non-blocking, because DrainEventFd also runs when nobody rang and must not hang there. If
// eventfd fails, its -1 gives an Fd that is not valid().
Fd NewEventFd() { return Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)); }

void RingEventFd(int fd) {
    const uint64_t one = 1;
    // Full only after 2^64-1 rings nobody read; a failed write then still leaves it readable.
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// One read takes the whole count and zeroes it: after three rings it yields 3. An empty eventfd
// fails with EAGAIN, which ends the loop.
void DrainEventFd(int fd) {
    uint64_t n;
    while (read(fd, &n, sizeof n) < 0 && errno == EINTR) {
    }
}

void Post(region::Doorbell& d, uint32_t bits, int eventFd) {
    // Bits accumulate until the waiter takes them: posting 1 and then 2 gives it 3 in one take,
    // and posting 1 twice gives it a single 1.
    d.pending.fetch_or(bits, std::memory_order_seq_cst);
    d.posts.fetch_add(1, std::memory_order_relaxed);
    // Read after the bits are visible: a sleeper that set waiting before that re-checks
    // pending after it, so one of the two sees the other.
    if (d.waiting.load(std::memory_order_seq_cst) != 0) {
        d.rings.fetch_add(1, std::memory_order_relaxed);
        RingEventFd(eventFd);
    }
}

// True means a post arrived during the spin and Wait should go round again; false sends Wait on to
// its sleep.
bool DoorbellWaiter::Watch(const std::atomic<bool>& stop) {
    const auto full = ModemPollSpin();
    if (full.count() == 0 || !SpinAllowedNow()) return false;
    // The policy's own spin: it asks the clock only every 16th turn, so a post is seen
    // within a pause or two instead of after a clock read.
    const auto until = std::chrono::steady_clock::now() + governor_.Next(full);
    SpinUntil(until, [this, &stop] {
        return d_.pending.load(std::memory_order_acquire) != 0 || stop.load(std::memory_order_relaxed);
    });
    // Looked at again because the spin also ends on stop or when time runs out. A stop counts as a
    // miss here, and Wait's own check before poll then keeps it from sleeping.
    const bool caught = d_.pending.load(std::memory_order_acquire) != 0;
    governor_.Record(caught);
    return caught;
}

// Each turn tries the cheapest way first: take what is pending, then spin, then sleep. Waking up
// proves nothing by itself, so every path leads back to the checks at the top. Stop is checked
// before the bits, so bits still pending at a stop stay untaken.
uint32_t DoorbellWaiter::Wait(const std::atomic<bool>& stop) {
    for (;;) {
        if (stop.load(std::memory_order_acquire)) return 0;
        if (d_.pending.load(std::memory_order_acquire) != 0) {
            // The exchange takes all bits and clears them in one step, so a post landing just
            // after it is kept for the next turn.
            const uint32_t bits = d_.pending.exchange(0, std::memory_order_acq_rel);
            if (bits != 0) {
                d_.takes.fetch_add(1, std::memory_order_relaxed);
                return bits;
            }
        }
        if (Watch(stop)) continue;
        // The mirror image of Post: waiting is set first and pending read second, both seq_cst.
        // Swapped, a post could fall between the two, see waiting at 0, not ring, and leave this
        // thread asleep with work pending.
        d_.waiting.store(1, std::memory_order_seq_cst);
        if (d_.pending.load(std::memory_order_seq_cst) == 0 && !stop.load(std::memory_order_seq_cst)) {
            d_.sleeps.fetch_add(1, std::memory_order_relaxed);
            // The poll has no timeout, so whoever sets stop must also ring stopFd_. That
            // descriptor is not drained here; the stop flag ends the loop.
            pollfd p[2] = {{eventFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
            while (poll(p, 2, -1) < 0 && errno == EINTR) {
            }
        }
        d_.waiting.store(0, std::memory_order_seq_cst);
        // Draining cannot lose a post, since its bits were set before its ring and the loop reads
        // pending next. A ring that arrives after the drain only cuts the next sleep short.
        DrainEventFd(eventFd_);
    }
}

}  // namespace detail

// The descriptors travel as SCM_RIGHTS ancillary data beside the record. The caller must have set
// hello.fdCount to the same count, because ReceiveHello compares both with what it expects.
bool SendHello(int sock, const region::Hello& hello, const int* fds, int count) {
    if (count < 1 || count > kMaxHelloFds) return false;
    char control[CMSG_SPACE(kMaxHelloFds * sizeof(int))] = {};
    iovec iov{const_cast<region::Hello*>(&hello), sizeof hello};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    // The length covers the descriptors actually sent, not the whole buffer, which has room for
    // kMaxHelloFds.
    msg.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds, count * sizeof(int));
    ssize_t n;
    // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error instead of a SIGPIPE that would
    // end the process.
    while ((n = sendmsg(sock, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(sizeof hello);
}

namespace detail {

Fd Connect(const std::string& path, std::string* error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating NUL must fit too, hence >=: with Linux's 108-byte sun_path the longest path
    // is 107 characters.
    if (path.size() >= sizeof addr.sun_path) {
        *error = "socket path '" + path + "' is too long";
        return Fd();
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    Fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid() || connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        *error = "cannot connect to '" + path + "': " + std::strerror(errno) +
                 " (is a dmrhost with --modem external running there?)";
        return Fd();
    }
    return s;
}

bool ReceiveHello(int sock, std::chrono::milliseconds within, region::Hello* hello, Fd* fds, int count,
                  std::string* error) {
    pollfd p{sock, POLLIN, 0};
    int r;
    while ((r = poll(&p, 1, static_cast<int>(within.count()))) < 0 && errno == EINTR) {
    }
    if (r == 0) {
        *error = "the host sent no hello within " + std::to_string(within.count()) + " ms";
        return false;
    }
    // Zeroed so that the loop below finds no SCM_RIGHTS header when recvmsg fails and fills in
    // nothing.
    char control[CMSG_SPACE(kMaxHelloFds * sizeof(int))] = {};
    std::memset(hello, 0, sizeof *hello);
    iovec iov{hello, sizeof *hello};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    while ((n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | MSG_WAITALL)) < 0 && errno == EINTR) {
    }
    // Descriptors are collected before any check on the message, since the kernel has already
    // installed them in this process: an early return ahead of this loop would leak them. Surplus
    // ones are closed but still counted in got, so the count check at the end rejects the hello.
    int got = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The header's own length is taken off first: three descriptors make 12 bytes of payload,
        // and 12 / 4 gives 3.
        const size_t carried = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < carried; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (got < count)
                fds[got] = Fd(fd);
            else
                close(fd);
            ++got;
        }
    }
    if (n == 0) {
        *error = "the host closed the connection without a hello (is another modem attached?)";
        return false;
    }
    if (n < 0) {
        *error = std::string("cannot read the host's hello: ") + std::strerror(errno);
        return false;
    }
    // MSG_CTRUNC means the ancillary data did not fit and some descriptors may have been dropped,
    // so even a full-length record is refused.
    if (n != static_cast<ssize_t>(sizeof *hello) || (msg.msg_flags & MSG_CTRUNC) != 0) {
        *error = "the host's hello is " + std::to_string(n) + " bytes, not " + std::to_string(sizeof *hello);
        return false;
    }
    if (hello->magic != region::kHelloMagic) {
        *error = "the peer is not a dmrhost board socket (no hello)";
        return false;
    }
    // Checked ahead of the descriptor count, so a host of another build is reported as a version
    // mismatch, not as a wrong count.
    if (hello->version != region::kVersion) {
        *error = "the host speaks board protocol version " + std::to_string(hello->version) + ", this modem " +
                 std::to_string(region::kVersion) + ": run a modem of the same build as the host";
        return false;
    }
    if (got != count || hello->fdCount != static_cast<uint32_t>(count)) {
        *error = "the host's hello carried " + std::to_string(got) + " descriptors, not " + std::to_string(count);
        return false;
    }
    return true;
}

// A stream socket may accept only part of the record, so the loop carries on from off until all of
// it is sent.
bool SendControl(int sock, const region::Control& c) {
    size_t off = 0;
    const auto* p = reinterpret_cast<const char*>(&c);
    while (off < sizeof c) {
        ssize_t n = send(sock, p + off, sizeof c - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Only a return of 1 leaves a complete record in *c. A hang-up in mid-record also returns 0, with
// *c partly overwritten, and a reset connection counts as a hang-up.
int ReceiveControl(int sock, region::Control* c) {
    size_t off = 0;
    auto* p = reinterpret_cast<char*>(c);
    while (off < sizeof *c) {
        ssize_t n = recv(sock, p + off, sizeof *c - off, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return 0;
        if (n < 0) return errno == ECONNRESET ? 0 : -1;
        off += static_cast<size_t>(n);
    }
    return 1;
}

region::Control MakeControl(region::ControlCode code, uint32_t seq, uint32_t arg, uint32_t value,
                            const std::string& text) {
    region::Control c{};
    c.code = static_cast<uint32_t>(code);
    c.seq = seq;
    c.arg = arg;
    c.value = value;
    // Text that is too long is cut to fit and still ends in a NUL.
    std::snprintf(c.text, sizeof c.text, "%s", text.c_str());
    return c;
}

// Each counter is loaded on its own while both sides may be counting, so the numbers need not
// belong to one instant.
DoorbellStats StatsOf(const region::Header& h) {
    DoorbellStats s;
    s.notifyPosts = h.notify.posts.load(std::memory_order_relaxed);
    s.notifyRings = h.notify.rings.load(std::memory_order_relaxed);
    s.notifySleeps = h.notify.sleeps.load(std::memory_order_relaxed);
    s.interruptPosts = h.interrupt.posts.load(std::memory_order_relaxed);
    s.interruptRings = h.interrupt.rings.load(std::memory_order_relaxed);
    s.interruptSleeps = h.interrupt.sleeps.load(std::memory_order_relaxed);
    s.attaches = h.attaches.load(std::memory_order_relaxed);
    s.detaches = h.detaches.load(std::memory_order_relaxed);
    return s;
}

namespace {

// The state letter and the exit code (fields 3 and 52 of /proc/PID/stat); false when
// the process is gone or the kernel does not say.
bool ReadStat(uint32_t pid, char* state, int* exitCode) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    // The process name stands in parentheses and may itself hold spaces or ')', as in "12 (a) b) S
    // 1", so only the last ')' marks where the fixed fields begin.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    // The first entry is field 3, the state, so field 52 sits at index 52 - 3 = 49 and needs at
    // least 50 entries.
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    if (fields.empty()) return false;
    *state = fields[0][0];
    *exitCode = fields.size() >= 50 ? std::atoi(fields[49].c_str()) : -1;
    return true;
}

// Takes the encoding waitpid uses: 9 gives "(signal 9)" and 256, which is 1 << 8, gives "(exit
// status 1)".
std::string DescribeStatus(int status) {
    if (WIFSIGNALED(status)) return "(signal " + std::to_string(WTERMSIG(status)) + ")";
    if (WIFEXITED(status)) return "(exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    return {};
}

}  // namespace

std::string HowProcessEnded(uint32_t pid) {
    // To waitpid a pid of 0 means any child in the caller's process group, so it could reap an
    // unrelated one.
    if (pid == 0) return {};
    // Our own child: its status is ours to take.
    // Otherwise while it is a zombie. Its descriptors close before it becomes one, so
    // the hang-up may come a moment early: look for a little while.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    do {
        int status = 0;
        // WNOHANG returns 0 while our child still runs and -1 when the process is not our child;
        // both fall through to /proc.
        if (waitpid(static_cast<pid_t>(pid), &status, WNOHANG) == static_cast<pid_t>(pid))
            return DescribeStatus(status);
        char state = 0;
        int code = -1;
        // No stat line means the process has already been reaped elsewhere, so waiting longer
        // would tell nothing.
        if (!ReadStat(pid, &state, &code)) return {};
        if ((state == 'Z' || state == 'X') && code >= 0) return DescribeStatus(code);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < until);
    return {};
}

}  // namespace detail

bool ProcessAlive(uint32_t pid) {
    // kill with pid 0 addresses the caller's own process group and would succeed, making an unset
    // pid look alive.
    if (pid == 0) return false;
    // Signal 0 only tests for existence. Any error but ESRCH, such as EPERM for another user's
    // process, means it is there.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return true;  // no /proc: kill said it is there
    const size_t close = line.rfind(')');
    // The state letter follows ") ", two places after the parenthesis. A zombie still answers kill
    // but counts as ended; a line that cannot be parsed counts as alive.
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// Returns an empty string for a usable board, otherwise the reason. Magic and version come first,
// because the other fields have their known meaning only in a header of this version.
std::string CheckHeader(const region::Header& h, const ExpectedBoard& want) {
    if (h.magic != region::kMagic) return "not a board (bad magic)";
    if (h.version != region::kVersion)
        return "a board of protocol version " + std::to_string(h.version) + ", this program speaks " +
               std::to_string(region::kVersion);
    if (h.headerSize != region::kHeaderSize)
        return "a board with a header of " + std::to_string(h.headerSize) + " bytes";
    // The halves join into one 64-bit number: high 1 and low 2 give 0x100000002.
    const uint64_t gen = (uint64_t{h.boardGenHigh} << 32) | h.boardGenLow;
    if (!want.anyGen && gen != want.gen) return "another board than the one announced (generation differs)";
    const auto state = static_cast<region::State>(h.state.load(std::memory_order_acquire));
    if (state == region::State::Closed) return "a board its host closed";
    if (state != region::State::Live) return "a board its host has not finished creating";
    // A host that was killed never got to mark its board closed, so a Live state alone does not
    // prove there is a host.
    if (!ProcessAlive(h.hostPid))
        return "a stale board: its host, process " + std::to_string(h.hostPid) + ", has ended";
    if (want.fileSize != 0 && h.totalSize != want.fileSize)
        return "a board of " + std::to_string(h.totalSize) + " bytes in a file of " + std::to_string(want.fileSize);
    // mmap accepts only page-aligned file offsets. The sums are done in 64 bits because 0xFFFFF000
    // + 0x2000 would wrap to 0x1000 in 32 and seem to fit.
    if (h.dpramOffset % region::kPage != 0 || h.ctrlOffset % region::kPage != 0 ||
        uint64_t{h.dpramOffset} + h.dpramSize > h.totalSize || uint64_t{h.ctrlOffset} + h.ctrlSize > h.totalSize ||
        h.channelCount > region::kMaxChannels)
        return "a board whose windows do not fit its file";
    return {};
}

}  // namespace host
