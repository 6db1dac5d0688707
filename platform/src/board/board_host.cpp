// The host's end of the board link: the region, the socket a modem attaches on, the
// notify hook that rings the modem, and two threads.
//
// Threads and locks:
//  - the interrupt thread sleeps on the interrupt doorbell and raises the local line;
//  - the socket thread accepts a modem, sends the hello, reads its records (Ready,
//    answers) and sees it go; it alone closes the connection. It also hands watchers
//    on the observer socket the board reopened read-only, and closes them at once;
//  - the driver's threads run the notify hook (atomics and an eventfd write only);
//  - callers of Ask send a request and wait for its answer.
//  mu guards conn_, modemPid_, attached_, the answers and seq_; cv signals an attach,
//  a detach and an answer. mu is a leaf: the report callback runs outside it.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "board/board_file.h"
#include "board/board_wire.h"
#include "host/board_link.h"
#include "host/kernel.h"

namespace host {

using detail::Fd;
using region::ControlCode;

namespace {

std::string DefaultSocketPath() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    std::string base = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
    return base + "/dmrhost-" + std::to_string(getpid()) + ".modem";
}

// A listening socket at path. A socket file nobody listens on is what a crashed run
// leaves: it is replaced; anything else there is refused.
Fd Listen(const std::string& path, std::string* error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        *error = "socket path '" + path + "' is longer than " + std::to_string(sizeof addr.sun_path - 1) +
                 " bytes: choose a shorter --listen-modem path";
        return Fd();
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        Fd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!S_ISSOCK(st.st_mode)) {
            *error = "'" + path + "' exists and is not a socket: choose another --listen-modem path";
            return Fd();
        }
        if (connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            *error = "socket '" + path + "' is in use by another run: choose another --listen-modem path";
            return Fd();
        }
        unlink(path.c_str());
    }
    Fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid() || bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s.get(), 4) != 0) {
        *error = "cannot listen on '" + path + "': " + std::strerror(errno);
        return Fd();
    }
    return s;
}

uint32_t PeerPid(int sock) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return 0;
    return static_cast<uint32_t>(cred.pid);
}

}  // namespace

class BoardHost::Impl {
public:
    ~Impl();
    bool Open(const BoardDescription& board, Options options, std::string* error);

    Options opt;
    uint64_t gen = 0;
    Fd board, notifyFd, interruptFd, stopFd, listenFd;
    Fd readOnlyBoard, observeFd;  // for watchers; absent when the board cannot be reopened
    detail::HeaderMap header;
    std::atomic<bool> stop{false};
    std::thread interruptThread, socketThread;

    std::mutex mu;
    std::condition_variable cv;
    int conn = -1;                         // mu; the socket thread owns the descriptor
    uint32_t pendingPid = 0;               // mu: connected, hello sent, not ready yet
    uint32_t modemPid = 0;                 // mu: the attached modem
    bool attached = false;                 // mu
    uint32_t seq = 0;                      // mu
    std::map<uint32_t, uint32_t> answers;  // mu: seq -> value

    region::Header& H() { return *header.get(); }
    void InterruptLoop();
    void SocketLoop();
    void Accept();
    void AcceptObserver();
    void OpenObserverSocket();
    region::Hello MakeHello(uint32_t attach, uint32_t fdCount);
    // A record from the connected modem; false when the connection is over.
    bool OnRecord(const region::Control& c);
    void Drop(bool wasAttached, uint32_t pid);
    // Bytes the host stored in the TX rings that no modem has taken yet.
    uint64_t TxBytesWaiting();
    void Report(const std::string& s) {
        if (opt.report) opt.report(s);
    }
};

bool BoardHost::Impl::Open(const BoardDescription& b, Options options, std::string* error) {
    opt = std::move(options);
    gen = detail::NewGeneration();
    board = detail::CreateBoardFile(opt.boardPath, b, gen, error);
    if (!board.valid()) return false;
    if (!header.Map(board.get(), error)) return false;
    notifyFd = detail::NewEventFd();
    interruptFd = detail::NewEventFd();
    stopFd = detail::NewEventFd();
    if (!notifyFd.valid() || !interruptFd.valid() || !stopFd.valid()) {
        *error = std::string("cannot make the doorbells' eventfds: ") + std::strerror(errno);
        return false;
    }
    if (opt.socketPath.empty()) opt.socketPath = DefaultSocketPath();
    listenFd = Listen(opt.socketPath, error);
    if (!listenFd.valid()) return false;
    OpenObserverSocket();
    WindowsShare(b.windows, board.get(), H().dpramOffset, H().ctrlOffset);
    const uint32_t a = b.notifyA, bb = b.notifyB;
    region::Doorbell* bell = &H().notify;
    const int ring = notifyFd.get();
    SetNotifyHook(
        [a, bb, bell, ring](Window w, uint32_t off, uint32_t) {
            uint32_t bit = region::kNotifyDpram;
            if (w == Window::Ctrl) {
                bit = off == a ? region::kNotifyA : off == bb ? region::kNotifyB : region::kNotifyOther;
                if (bit == region::kNotifyOther) bell->otherOffset.store(off, std::memory_order_relaxed);
            }
            detail::Post(*bell, bit, ring);
        },
        b.dpramNotify);
    H().state.store(static_cast<uint32_t>(region::State::Live), std::memory_order_release);
    interruptThread = std::thread([this] { InterruptLoop(); });
    socketThread = std::thread([this] { SocketLoop(); });
    return true;
}

BoardHost::Impl::~Impl() {
    RemoveNotifyHook();
    stop.store(true, std::memory_order_seq_cst);
    if (stopFd.valid()) detail::RingEventFd(stopFd.get());
    if (interruptThread.joinable()) interruptThread.join();
    if (socketThread.joinable()) socketThread.join();
    if (header.get() != nullptr) {
        H().modemPid.store(0, std::memory_order_relaxed);
        H().state.store(static_cast<uint32_t>(region::State::Closed), std::memory_order_release);
    }
    if (listenFd.valid()) unlink(opt.socketPath.c_str());
    if (observeFd.valid()) unlink(ObserverSocketPath(opt.socketPath).c_str());
    if (board.valid() && !opt.boardPath.empty()) unlink(opt.boardPath.c_str());
}

void BoardHost::Impl::InterruptLoop() {
    NameCurrentThread("board-irq");
    detail::DoorbellWaiter waiter(H().interrupt, interruptFd.get(), stopFd.get());
    const DWORD id = H().interruptId;
    while (waiter.Wait(stop) != 0) RaiseInterrupt(id);
}

void BoardHost::Impl::SocketLoop() {
    NameCurrentThread("board-link");
    while (!stop.load(std::memory_order_acquire)) {
        int c;
        {
            std::lock_guard lock(mu);
            c = conn;
        }
        // A negative fd (no observer socket) is skipped by poll.
        pollfd p[4] = {
            {stopFd.get(), POLLIN, 0}, {listenFd.get(), POLLIN, 0}, {observeFd.get(), POLLIN, 0}, {c, POLLIN, 0}};
        if (poll(p, c >= 0 ? 4 : 3, -1) < 0 && errno != EINTR) break;
        if (stop.load(std::memory_order_acquire)) break;
        if (c >= 0 && p[3].revents != 0) {
            region::Control rec;
            const int r = detail::ReceiveControl(c, &rec);
            if (r != 1 || !OnRecord(rec)) {
                std::unique_lock lock(mu);
                const bool was = attached;
                const uint32_t pid = was ? modemPid : pendingPid;
                lock.unlock();
                Drop(was, pid);
            }
        }
        if (p[1].revents != 0) Accept();
        if (p[2].revents != 0) AcceptObserver();
    }
    std::lock_guard lock(mu);
    if (conn >= 0) close(conn);
    conn = -1;
}

void BoardHost::Impl::Accept() {
    Fd s(accept4(listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!s.valid()) return;
    const uint32_t pid = PeerPid(s.get());
    {
        std::lock_guard lock(mu);
        if (conn >= 0) return;  // one modem at a time: the newcomer sees the hang-up
    }
    const uint32_t attach = H().attachGeneration.fetch_add(1, std::memory_order_relaxed) + 1;
    const int fds[3] = {board.get(), notifyFd.get(), interruptFd.get()};
    if (!SendHello(s.get(), MakeHello(attach, 3), fds, 3)) return;
    std::lock_guard lock(mu);
    conn = s.Release();
    pendingPid = pid;
}

region::Hello BoardHost::Impl::MakeHello(uint32_t attach, uint32_t fdCount) {
    region::Hello h{};
    h.magic = region::kHelloMagic;
    h.version = region::kVersion;
    h.size = sizeof(region::Hello);
    h.totalSize = H().totalSize;
    h.boardGenLow = H().boardGenLow;
    h.boardGenHigh = H().boardGenHigh;
    h.attachGeneration = attach;
    h.hostPid = static_cast<uint32_t>(getpid());
    h.fdCount = fdCount;
    return h;
}

// A descriptor opened O_RDONLY cannot be mapped writable nor written through, so a
// watcher cannot disturb the run even by mistake. Without /proc there is none to give:
// the run goes on without watchers.
void BoardHost::Impl::OpenObserverSocket() {
    readOnlyBoard = Fd(open(("/proc/self/fd/" + std::to_string(board.get())).c_str(), O_RDONLY | O_CLOEXEC));
    std::string why;
    if (readOnlyBoard.valid()) observeFd = Listen(ObserverSocketPath(opt.socketPath), &why);
    if (!observeFd.valid())
        Report("no observer socket for 'monitor --attach': " +
               (why.empty() ? std::string("cannot reopen the board read-only: ") + std::strerror(errno) : why));
}

// A watcher gets the hello and the read-only board, then the connection ends: it holds
// nothing of the host's and the attached modem sees nothing of it.
void BoardHost::Impl::AcceptObserver() {
    Fd s(accept4(observeFd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!s.valid()) return;
    const int fd = readOnlyBoard.get();
    SendHello(s.get(), MakeHello(H().attachGeneration.load(std::memory_order_relaxed), 1), &fd, 1);
}

bool BoardHost::Impl::OnRecord(const region::Control& c) {
    switch (static_cast<ControlCode>(c.code)) {
        case ControlCode::Ready: {
            uint32_t pid;
            {
                std::lock_guard lock(mu);
                if (attached) return true;
                pid = pendingPid != 0 ? pendingPid : c.value;
                modemPid = pid;
                attached = true;
            }
            H().modemPid.store(pid, std::memory_order_relaxed);
            H().attaches.fetch_add(1, std::memory_order_relaxed);
            cv.notify_all();
            Report("modem process " + std::to_string(pid) + " attached");
            return true;
        }
        case ControlCode::Refuse: {
            std::string text(c.text, strnlen(c.text, sizeof c.text));
            Report("modem process " + std::to_string(c.value) + " refused the board: " + text);
            return false;
        }
        default: {
            std::lock_guard lock(mu);
            answers[c.seq] = c.value;
            cv.notify_all();
            return true;
        }
    }
}

void BoardHost::Impl::Drop(bool wasAttached, uint32_t pid) {
    {
        std::lock_guard lock(mu);
        if (conn >= 0) close(conn);
        conn = -1;
        attached = false;
        modemPid = 0;
        pendingPid = 0;
        answers.clear();
    }
    cv.notify_all();
    if (!wasAttached) return;
    H().modemPid.store(0, std::memory_order_relaxed);
    H().detaches.fetch_add(1, std::memory_order_relaxed);
    const std::string how = detail::HowProcessEnded(pid);
    Report("modem process " + std::to_string(pid) + " ended" + (how.empty() ? "" : " " + how) +
           "; replies it held and had not stored are lost; the rings stay as they are (" +
           std::to_string(TxBytesWaiting()) + " bytes wait in the TX rings); a new modem may attach on " +
           opt.socketPath);
}

uint64_t BoardHost::Impl::TxBytesWaiting() {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < H().channelCount; ++i) {
        const region::ChannelRow& row = H().channels[i];
        const uint32_t head = ModemRead16(Window::Dpram, row.txHead), tail = ModemRead16(Window::Dpram, row.txTail);
        if (head < row.txLen && tail < row.txLen) sum += (head + row.txLen - tail) % row.txLen;
    }
    return sum;
}

// ---------------------------------------------------------------- BoardHost
BoardHost::BoardHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BoardHost::~BoardHost() = default;

std::unique_ptr<BoardHost> BoardHost::Create(const BoardDescription& board, Options options, std::string* error) {
    auto impl = std::make_unique<Impl>();
    if (!impl->Open(board, std::move(options), error)) return nullptr;
    return std::unique_ptr<BoardHost>(new BoardHost(std::move(impl)));
}

const std::string& BoardHost::SocketPath() const { return impl_->opt.socketPath; }
const std::string& BoardHost::BoardPath() const { return impl_->opt.boardPath; }
uint64_t BoardHost::Generation() const { return impl_->gen; }

bool BoardHost::WaitForModem(std::chrono::milliseconds within, const std::function<bool()>& stop) {
    const auto until = std::chrono::steady_clock::now() + within;
    std::unique_lock lock(impl_->mu);
    while (!impl_->attached) {
        if ((stop && stop()) || std::chrono::steady_clock::now() >= until) return false;
        impl_->cv.wait_for(lock, std::chrono::milliseconds(50));
    }
    return true;
}

bool BoardHost::ModemAttached() const {
    std::lock_guard lock(impl_->mu);
    return impl_->attached;
}

uint32_t BoardHost::ModemPid() const {
    std::lock_guard lock(impl_->mu);
    return impl_->modemPid;
}

std::optional<uint32_t> BoardHost::Ask(ControlCode code, uint32_t arg, std::chrono::milliseconds within) {
    std::unique_lock lock(impl_->mu);
    if (!impl_->attached || impl_->conn < 0) return std::nullopt;
    const uint32_t seq = ++impl_->seq;
    if (!detail::SendControl(impl_->conn, detail::MakeControl(code, seq, arg, 0))) return std::nullopt;
    const bool got =
        impl_->cv.wait_for(lock, within, [&] { return impl_->answers.count(seq) != 0 || !impl_->attached; });
    if (!got || impl_->answers.count(seq) == 0) return std::nullopt;
    const uint32_t v = impl_->answers[seq];
    impl_->answers.erase(seq);
    return v;
}

DoorbellStats BoardHost::Stats() const { return detail::StatsOf(impl_->H()); }

}  // namespace host
