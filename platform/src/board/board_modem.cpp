// The modem's end of the board link: the hello taken and checked, the windows mapped
// from the board, the notify doorbell turned into calls of the installed notify hook,
// every interrupt raise of this process sent to the host, and the host's requests
// answered.
//
// Threads: the notify thread sleeps on the notify doorbell and calls the hook; the
// socket thread answers requests and sees the host go. mu guards hostGone (cv signals
// it). The interrupt route (atomics) is set once the windows are mapped and cleared by
// the destructor after the threads stopped; the modem that raises is stopped before that.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "board/board_wire.h"
#include "board/interrupt_route.h"
#include "host/board_link.h"
#include "host/kernel.h"

namespace host {

using detail::Fd;
using region::ControlCode;

namespace {

struct Route {
    std::atomic<region::Doorbell*> bell{nullptr};
    std::atomic<int> fd{-1};
};
Route& TheRoute() {
    static Route* r = new Route;  // never destroyed: a raise may come late
    return *r;
}

bool RouteRaise(DWORD) {
    Route& r = TheRoute();
    region::Doorbell* bell = r.bell.load(std::memory_order_acquire);
    if (bell == nullptr) return false;
    detail::Post(*bell, region::kInterruptLine, r.fd.load(std::memory_order_relaxed));
    return true;
}

}  // namespace

class BoardModem::Impl {
public:
    ~Impl();
    bool Attach(const std::string& path, const WindowLayout& layout, std::string* error);
    void Refuse(const std::string& why) {
        detail::SendControl(sock.get(),
                            detail::MakeControl(ControlCode::Refuse, 0, 0, static_cast<uint32_t>(getpid()), why));
    }
    void NotifyLoop();
    void SocketLoop();

    Fd sock, board, notifyFd, interruptFd, stopFd;
    detail::HeaderMap header;
    ControlFn control;
    std::atomic<bool> stop{false};
    std::thread notifyThread, socketThread;
    std::mutex mu;
    std::condition_variable cv;
    bool hostGone = false;  // mu

    region::Header& H() { return *header.get(); }
};

bool BoardModem::Impl::Attach(const std::string& path, const WindowLayout& layout, std::string* error) {
    sock = detail::Connect(path, error);
    if (!sock.valid()) return false;
    region::Hello hello;
    Fd fds[3];
    if (!detail::ReceiveHello(sock.get(), std::chrono::seconds(5), &hello, fds, 3, error)) {
        Refuse(*error);
        return false;
    }
    board = std::move(fds[0]);
    notifyFd = std::move(fds[1]);
    interruptFd = std::move(fds[2]);
    struct stat st {};
    if (fstat(board.get(), &st) != 0 || st.st_size != static_cast<off_t>(hello.totalSize)) {
        *error = "the board the host sent is not of the size its hello says";
        Refuse(*error);
        return false;
    }
    if (!header.Map(board.get(), error)) {
        Refuse(*error);
        return false;
    }
    ExpectedBoard want;
    want.anyGen = false;
    want.gen = (uint64_t{hello.boardGenHigh} << 32) | hello.boardGenLow;
    want.fileSize = hello.totalSize;
    std::string why = CheckHeader(H(), want);
    if (why.empty() && (H().dpramBus != layout.dpramBus || H().dpramSize != layout.dpramSize ||
                        H().ctrlBus != layout.ctrlBus || H().ctrlSize != layout.ctrlSize))
        why = "a board with other windows than this modem's";
    if (!why.empty()) {
        *error = "the host's board is " + why;
        Refuse(*error);
        return false;
    }
    stopFd = detail::NewEventFd();
    if (!stopFd.valid()) {
        *error = std::string("cannot make an eventfd: ") + std::strerror(errno);
        return false;
    }
    WindowsShare(layout, board.get(), H().dpramOffset, H().ctrlOffset);
    // From now on: a modem started on these windows raises the host's line from its
    // first pass.
    Route& r = TheRoute();
    r.fd.store(interruptFd.get(), std::memory_order_relaxed);
    r.bell.store(&H().interrupt, std::memory_order_release);
    detail::RoutedInterrupts().store(RouteRaise, std::memory_order_release);
    return true;
}

BoardModem::Impl::~Impl() {
    stop.store(true, std::memory_order_seq_cst);
    if (stopFd.valid()) detail::RingEventFd(stopFd.get());
    if (notifyThread.joinable()) notifyThread.join();
    if (socketThread.joinable()) socketThread.join();
    Route& r = TheRoute();
    if (header.get() != nullptr && r.bell.load() == &H().interrupt) {
        detail::RoutedInterrupts().store(nullptr, std::memory_order_release);
        r.bell.store(nullptr, std::memory_order_release);
    }
}

void BoardModem::Impl::NotifyLoop() {
    NameCurrentThread("board-notify");
    detail::DoorbellWaiter waiter(H().notify, notifyFd.get(), stopFd.get());
    const uint32_t a = H().notifyAOffset, b = H().notifyBOffset, word = H().dpramNotifyOffset;
    while (const uint32_t bits = waiter.Wait(stop)) {
        // Each kind as the host's store of it would have called the hook, with the
        // register's value now.
        if (bits & region::kNotifyA) CallNotifyHook(Window::Ctrl, a, ModemRead32(Window::Ctrl, a));
        if (bits & region::kNotifyB) CallNotifyHook(Window::Ctrl, b, ModemRead32(Window::Ctrl, b));
        if (bits & region::kNotifyDpram) CallNotifyHook(Window::Dpram, word, ModemRead16(Window::Dpram, word));
        if (bits & region::kNotifyOther) {
            const uint32_t off = H().notify.otherOffset.load(std::memory_order_relaxed) & ~3u;
            if (off + 4 <= H().ctrlSize) CallNotifyHook(Window::Ctrl, off, ModemRead32(Window::Ctrl, off));
        }
    }
}

void BoardModem::Impl::SocketLoop() {
    NameCurrentThread("board-link");
    while (!stop.load(std::memory_order_acquire)) {
        pollfd p[2] = {{stopFd.get(), POLLIN, 0}, {sock.get(), POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) break;
        if (stop.load(std::memory_order_acquire)) break;
        if (p[1].revents == 0) continue;
        region::Control c;
        if (detail::ReceiveControl(sock.get(), &c) != 1) break;
        const uint32_t v = control ? control(static_cast<ControlCode>(c.code), c.arg) : 0;
        if (!detail::SendControl(sock.get(), detail::MakeControl(static_cast<ControlCode>(c.code), c.seq, c.arg, v)))
            break;
    }
    {
        std::lock_guard lock(mu);
        hostGone = !stop.load();
    }
    cv.notify_all();
}

// ---------------------------------------------------------------- BoardModem
BoardModem::BoardModem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BoardModem::~BoardModem() = default;

std::unique_ptr<BoardModem> BoardModem::Attach(const std::string& socketPath, const WindowLayout& layout,
                                               std::string* error) {
    auto impl = std::make_unique<Impl>();
    if (!impl->Attach(socketPath, layout, error)) return nullptr;
    return std::unique_ptr<BoardModem>(new BoardModem(std::move(impl)));
}

const region::Header& BoardModem::Header() const { return impl_->H(); }

void BoardModem::Serve(ControlFn control) {
    Impl& m = *impl_;
    m.control = std::move(control);
    // Before the socket thread starts: from then on only it writes to the socket.
    detail::SendControl(m.sock.get(), detail::MakeControl(ControlCode::Ready, 0, 0, static_cast<uint32_t>(getpid())));
    m.notifyThread = std::thread([&m] { m.NotifyLoop(); });
    m.socketThread = std::thread([&m] { m.SocketLoop(); });
}

bool BoardModem::WaitHostGone(std::chrono::milliseconds within) {
    std::unique_lock lock(impl_->mu);
    return impl_->cv.wait_for(lock, within, [&] { return impl_->hostGone; });
}

DoorbellStats BoardModem::Stats() const { return detail::StatsOf(impl_->H()); }

}  // namespace host
