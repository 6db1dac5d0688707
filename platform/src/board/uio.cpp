// A real card behind a UIO device (host/uio.h). One thread, "board-uio", reads the
// event counts and raises the line; the module's InterruptDone re-arms the device (the
// done hook, on the module's thread), so a card that holds its line asserted until the
// module has served it interrupts once per service. `awaitingDone` (atomic) says a
// raise waits for that. The statistics are atomics written by those two threads.
#include "host/uio.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "board/board_wire.h"
#include "host/board_link.h"
#include "host/kernel.h"

namespace host {

using detail::Fd;

namespace {

// A sysfs number: "0x..." hexadecimal or decimal, one line.
bool ReadNumber(const std::string& path, uint64_t* out) {
    std::ifstream in(path);
    std::string text;
    if (!(in >> text)) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0') return false;
    *out = v;
    return true;
}

std::string Hex(uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
    return b;
}

// Region `k` fits the window of `size` bytes, or why not.
std::string CheckRegion(const std::vector<UioMap>& maps, size_t k, uint32_t size, const char* what) {
    if (k >= maps.size())
        return std::string("the device has no region ") + std::to_string(k) + " for the " + what + " window";
    const UioMap& m = maps[k];
    if (m.offset != 0)
        return std::string("region ") + std::to_string(k) + " (" + what + ") starts " + Hex(m.offset) +
               " bytes into its page; only page-aligned regions can be mapped as windows";
    if (m.size < size)
        return std::string("region ") + std::to_string(k) + " (" + what + ", " + Hex(m.size) + " bytes at " +
               Hex(m.addr) + ") is smaller than the " + Hex(size) + " bytes the module expects";
    return {};
}

}  // namespace

bool ReadUioMaps(const std::string& sysfsRoot, const std::string& name, std::vector<UioMap>* maps, std::string* error) {
    maps->clear();
    const std::string base = sysfsRoot + "/" + name + "/maps/map";
    for (size_t k = 0;; ++k) {
        const std::string dir = base + std::to_string(k);
        UioMap m;
        if (!ReadNumber(dir + "/size", &m.size)) {
            if (access(dir.c_str(), F_OK) == 0) {
                *error = "cannot read '" + dir + "/size'";
                return false;
            }
            break;
        }
        if (!ReadNumber(dir + "/addr", &m.addr) || !ReadNumber(dir + "/offset", &m.offset)) {
            *error = "cannot read '" + dir + "/addr' or '" + dir + "/offset'";
            return false;
        }
        maps->push_back(m);
    }
    if (maps->empty()) {
        *error = "no memory regions under '" + sysfsRoot + "/" + name + "/maps': is it a UIO device of the card?";
        return false;
    }
    return true;
}

class UioBoard::Impl {
public:
    ~Impl() {
        if (hooked) SetInterruptDoneHook(interruptId, {});  // waits for a re-arm in flight
        stop.store(true, std::memory_order_seq_cst);
        if (stopFd.valid()) detail::RingEventFd(stopFd.get());
        if (thread.joinable()) thread.join();
        if (memFd.get() == irqFd.get()) memFd.Release();
    }
    bool Rearm() {
        const uint32_t one = 1;
        if (write(irqFd.get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) return false;
        rearms.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    // The done hook: the module served the raise, the card may interrupt again.
    void OnDone() {
        if (!awaitingDone.exchange(false, std::memory_order_acq_rel) || Rearm()) return;
        std::fprintf(stderr, "uio: re-arming the interrupt of %s failed (%s): its interrupts are lost from now on\n",
                     device.c_str(), std::strerror(errno));
    }
    // One event count read: false when the device is gone or failed.
    bool TakeOne(bool* haveLast, uint32_t* last);
    void Loop();

    std::string device;
    uint32_t interruptId = 0;
    Fd irqFd, memFd, stopFd;
    std::atomic<bool> stop{false};
    std::atomic<bool> awaitingDone{false};
    bool hooked = false;  // set before the thread starts
    std::atomic<uint64_t> reads{0}, raises{0}, merged{0}, rearms{0};
    std::thread thread;
};

bool UioBoard::Impl::TakeOne(bool* haveLast, uint32_t* last) {
    uint32_t count = 0;
    const ssize_t n = read(irqFd.get(), &count, sizeof count);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n != static_cast<ssize_t>(sizeof count)) {
        std::fprintf(stderr,
                     "uio: reading the interrupt count of %s failed (%s): its interrupts are lost from now on\n",
                     device.c_str(), n < 0 ? std::strerror(errno) : "end of file");
        return false;
    }
    reads.fetch_add(1, std::memory_order_relaxed);
    // The same count again is no new interrupt; a jump of more than one is several
    // that the line's latch makes one service anyway.
    if (*haveLast && count == *last) return true;
    if (*haveLast && count - *last > 1) merged.fetch_add(count - *last - 1, std::memory_order_relaxed);
    *haveLast = true;
    *last = count;
    raises.fetch_add(1, std::memory_order_relaxed);  // first: whoever the raise wakes sees it counted
    // Before the raise: the InterruptDone it leads to may come at once.
    awaitingDone.store(true, std::memory_order_release);
    RaiseInterrupt(interruptId);
    return true;
}

void UioBoard::Impl::Loop() {
    NameCurrentThread("board-uio");
    bool haveLast = false;
    uint32_t last = 0;
    while (!stop.load(std::memory_order_acquire)) {
        pollfd p[2] = {{stopFd.get(), POLLIN, 0}, {irqFd.get(), POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (stop.load(std::memory_order_acquire) || p[0].revents != 0) break;
        if (p[1].revents != 0 && !TakeOne(&haveLast, &last)) break;
    }
}

UioBoard::UioBoard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UioBoard::~UioBoard() = default;

std::unique_ptr<UioBoard> UioBoard::Open(const Options& options, std::string* error) {
    const size_t slash = options.device.find_last_of('/');
    const std::string name = slash == std::string::npos ? options.device : options.device.substr(slash + 1);
    std::vector<UioMap> maps;
    if (!ReadUioMaps(options.sysfsRoot, name, &maps, error)) return nullptr;
    const int fd = open(options.device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open '" + options.device + "': " + std::strerror(errno) +
                 (errno == EACCES ? " (give this user access to the device, e.g. with a udev rule)" : "");
        return nullptr;
    }
    return FromFds(fd, fd, maps, options, error);
}

std::unique_ptr<UioBoard> UioBoard::FromFds(int irqFd, int memFd, const std::vector<UioMap>& maps,
                                            const Options& options, std::string* error) {
    auto impl = std::make_unique<Impl>();
    impl->device = options.device;
    impl->interruptId = options.interruptId;
    impl->irqFd = Fd(irqFd);
    impl->memFd = Fd(memFd);
    std::string why = CheckRegion(maps, 0, options.layout.dpramSize, "DPRAM");
    if (why.empty()) why = CheckRegion(maps, 1, options.layout.ctrlSize, "control");
    if (!why.empty()) {
        *error = options.device + ": " + why;
        return nullptr;
    }
    impl->stopFd = detail::NewEventFd();
    if (!impl->stopFd.valid()) {
        *error = std::string("cannot make an eventfd: ") + std::strerror(errno);
        return nullptr;
    }
    // The card may have interrupted before anyone listened: armed, and whatever it
    // still asserts comes as the first count.
    if (!impl->Rearm()) {
        *error = "cannot arm the interrupt of '" + options.device + "': " + std::strerror(errno);
        return nullptr;
    }
    const auto page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    WindowsShare(options.layout, impl->memFd.get(), 0, page);
    Impl* raw = impl.get();
    SetInterruptDoneHook(options.interruptId, [raw] { raw->OnDone(); });
    impl->hooked = true;
    impl->thread = std::thread([raw] { raw->Loop(); });
    return std::unique_ptr<UioBoard>(new UioBoard(std::move(impl)));
}

UioStats UioBoard::Stats() const {
    return {impl_->reads.load(std::memory_order_relaxed), impl_->raises.load(std::memory_order_relaxed),
            impl_->merged.load(std::memory_order_relaxed), impl_->rearms.load(std::memory_order_relaxed)};
}

}  // namespace host
