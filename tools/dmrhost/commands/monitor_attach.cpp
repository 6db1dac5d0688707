// monitor --attach: another run's board seen from outside, from its board file or from
// the descriptor its host hands out on the observer socket beside its modem socket
// (opened read-only there). It is mapped PROT_READ, so nothing here can store into it: the view reads the index
// registers, the doorbells' counts and the fatal-error area while both sides go on as they were. The other processes
// write what is read; every load is a single aligned atomic one.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "commands/monitor_view.h"
#include "core/command.h"
#include "core/diag.h"
#include "host/board_link.h"
#include "host/board_region.h"

namespace dmrhost {
namespace {

using Clock = std::chrono::steady_clock;
namespace region = host::region;

std::string Hex(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

// Why a channel row points outside the DPRAM window, or empty when it fits.
std::string CheckRow(const region::ChannelRow& r, uint32_t dpramSize) {
    // Each register is a 16-bit index, so its offset must be even and both of its bytes must lie
    // in the window. The sum is done in 64 bits because 0xfffffffe + 2 would wrap to 0 in 32 and
    // pass the test.
    const uint32_t regs[4] = {r.rxHead, r.rxTail, r.txHead, r.txTail};
    for (uint32_t off : regs)
        if (off % 2 != 0 || uint64_t{off} + 2 > dpramSize) return "an index register at " + Hex(off);
    // A zero length is refused here because ChannelLines hands length - 1 to Bar, which would wrap
    // to 0xffffffff. A ring may end exactly at dpramSize.
    if (r.rxLen == 0 || r.txLen == 0 || uint64_t{r.rxRing} + r.rxLen > dpramSize ||
        uint64_t{r.txRing} + r.txLen > dpramSize)
        return "a ring at " + Hex(r.rxRing) + " or " + Hex(r.txRing);
    return {};
}

// Owns one mapping for its lifetime. Map makes and validates every object; Frame rereads the
// mapped registers on each call, while gen_, size_ and channels_ keep their values from the
// attach.
class BoardView {
public:
    ~BoardView() {
        if (base_ != nullptr) munmap(const_cast<uint8_t*>(base_), size_);
    }
    // Null with *error when path is no board a view can trust.
    static std::unique_ptr<BoardView> Open(const std::string& path, std::string* error);
    // The same for a board descriptor (taken over) that `name` stands for.
    static std::unique_ptr<BoardView> Map(int fd, const std::string& name, std::string* error);
    std::vector<std::string> Frame(double seconds) const;

private:
    const region::Header& H() const { return *reinterpret_cast<const region::Header*>(base_); }
    // off is a byte offset into the DPRAM window that CheckRow has passed: an odd one would make
    // this a misaligned 16-bit load.
    uint16_t Index(uint32_t off) const {
        return __atomic_load_n(reinterpret_cast<const uint16_t*>(base_ + H().dpramOffset + off), __ATOMIC_ACQUIRE);
    }
    uint8_t Byte(uint32_t off) const { return __atomic_load_n(base_ + H().dpramOffset + off, __ATOMIC_RELAXED); }
    RDO_SNAPSHOT Snapshot() const;
    void HeadLines(std::vector<std::string>& f, double seconds) const;
    void ChannelLines(std::vector<std::string>& f, const RDO_SNAPSHOT& s) const;
    void DoorbellLines(std::vector<std::string>& f) const;

    std::string path_;
    const uint8_t* base_ = nullptr;
    size_t size_ = 0;
    uint64_t gen_ = 0;
    unsigned channels_ = 0;
};

// stat follows symbolic links, so a link to a socket counts as a socket. When stat fails, the path
// falls through to open, whose errno supplies the message.
std::unique_ptr<BoardView> BoardView::Open(const std::string& path, std::string* error) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        host::region::Hello hello{};
        const int fd = host::ObserveBoard(path, &hello, error);
        if (fd < 0) return nullptr;
        // Map closes fd on every path, so nothing is closed here.
        auto v = Map(fd, path, error);
        // The generation is two 32-bit halves: high 1 and low 2 give 0x100000002. On a mismatch v
        // goes out of scope and its destructor unmaps the board.
        if (v && v->gen_ != ((uint64_t{hello.boardGenHigh} << 32) | hello.boardGenLow)) {
            *error = "the host on '" + path + "' handed out another board than its hello names";
            return nullptr;
        }
        return v;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open '" + path + "': " + std::strerror(errno);
        return nullptr;
    }
    return Map(fd, path, error);
}

std::unique_ptr<BoardView> BoardView::Map(int fd, const std::string& path, std::string* error) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        *error = "cannot open '" + path + "': " + std::strerror(errno);
        close(fd);
        return nullptr;
    }
    std::unique_ptr<BoardView> v(new BoardView);
    v->path_ = path;
    v->size_ = static_cast<size_t>(st.st_size);
    if (!S_ISREG(st.st_mode) || v->size_ < region::kHeaderSize) {
        close(fd);
        *error = "'" + path +
                 "' is not a board file: give the file a dmrhost run named with --board PATH, or its modem socket";
        return nullptr;
    }
    void* p = mmap(nullptr, v->size_, PROT_READ, MAP_SHARED, fd, 0);
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    if (p == MAP_FAILED) {
        *error = "cannot map '" + path + "': " + std::strerror(errno);
        return nullptr;
    }
    // Set only after MAP_FAILED is ruled out, since the destructor unmaps whatever non-null
    // address it finds here. From this point an early return also unmaps.
    v->base_ = static_cast<const uint8_t*>(p);
    const region::Header& h = v->H();
    // No generation is known yet, so 0 is passed; HeadLines later passes gen_ instead. An empty
    // string means the header was accepted.
    std::string why = host::CheckHeader(h, host::ExpectedBoard{true, 0, static_cast<uint32_t>(v->size_)});
    // All rows the header counts are checked, even those beyond RDO_CHANNELS that are not
    // displayed, and the first bad one ends the loop.
    for (uint32_t i = 0; why.empty() && i < h.channelCount; ++i) {
        const std::string bad = CheckRow(h.channels[i], h.dpramSize);
        if (!bad.empty()) why = "channel " + std::to_string(i + 1) + " names " + bad + " outside the DPRAM window";
    }
    if (!why.empty()) {
        *error = "'" + path + "' is " + why;
        return nullptr;
    }
    v->gen_ = (uint64_t{h.boardGenHigh} << 32) | h.boardGenLow;
    // Snapshot and ChannelLines loop by this count, kept at RDO_CHANNELS at most because it
    // indexes the snapshot's aChannel.
    v->channels_ = h.channelCount < RDO_CHANNELS ? h.channelCount : RDO_CHANNELS;
    return v;
}

// The registers and the fatal-error area in the shape the module's own snapshot has,
// so that they are judged and printed as 'dmrhost dump' does.
RDO_SNAPSHOT BoardView::Snapshot() const {
    RDO_SNAPSHOT s{};
    s.dwDpramBus = H().dpramBus;
    for (unsigned n = 0; n < channels_; ++n) {
        const region::ChannelRow& r = H().channels[n];
        RDO_CHANNEL_SNAPSHOT& c = s.aChannel[n];
        c.dwRxLen = r.rxLen;
        c.dwTxLen = r.txLen;
        c.dwNotify = r.notify;
        // The four indices are loaded one after the other while both sides move them, so a fill
        // worked out from them may be slightly off what the ring held at any one instant.
        c.wRxHead = Index(r.rxHead);
        c.wRxTail = Index(r.rxTail);
        c.wTxHead = Index(r.txHead);
        c.wTxTail = Index(r.txTail);
        // Valid indices run from 0 to length - 1: with a length of 1024, 1023 passes and 1024 sets
        // the flag.
        c.dwOutOfRange = (c.wRxHead >= r.rxLen ? RDO_SNAP_RX_HEAD : 0) | (c.wRxTail >= r.rxLen ? RDO_SNAP_RX_TAIL : 0) |
                         (c.wTxHead >= r.txLen ? RDO_SNAP_TX_HEAD : 0) | (c.wTxTail >= r.txLen ? RDO_SNAP_TX_TAIL : 0);
    }
    // The fatal-error area ends the DPRAM window.
    if (H().dpramSize >= RDO_SNAP_FATAL_BYTES) {
        const uint32_t at = H().dpramSize - RDO_SNAP_FATAL_BYTES;
        for (uint32_t i = 0; i < RDO_SNAP_FATAL_BYTES; ++i) s.abFatalArea[i] = Byte(at + i);
    }
    return s;
}

void BoardView::HeadLines(std::vector<std::string>& f, double seconds) const {
    const region::Header& h = H();
    // Checked afresh for each frame against the generation seen at attach. A failure does not end
    // the view: its reason takes the place of "live" in the line.
    const std::string why = host::CheckHeader(h, host::ExpectedBoard{false, gen_, static_cast<uint32_t>(size_)});
    char line[256];
    std::snprintf(line, sizeof line, "dmrhost monitor --attach %s   board %s   host process %u   %s   up %.1f s",
                  path_.c_str(), Hex(gen_).c_str(), h.hostPid, why.empty() ? "live" : why.c_str(), seconds);
    f.push_back(line);
    // Loaded once, so that the test for 0 and the number printed come from the same value.
    const uint32_t modem = h.modemPid.load(std::memory_order_relaxed);
    std::snprintf(line, sizeof line, "  modem     %s   attach %u   attached %u times, gone %u times",
                  modem != 0 ? ("process " + std::to_string(modem) + " attached").c_str() : "none attached",
                  h.attachGeneration.load(std::memory_order_relaxed), h.attaches.load(std::memory_order_relaxed),
                  h.detaches.load(std::memory_order_relaxed));
    f.push_back(line);
}

void BoardView::ChannelLines(std::vector<std::string>& f, const RDO_SNAPSHOT& s) const {
    static const char* const kNotify[] = {"none", "A", "B", "DPRAM"};
    char line[256];
    f.push_back("Channels      RX head  tail  fill                      TX head  tail  fill                  notify");
    for (unsigned n = 0; n < channels_; ++n) {
        const RDO_CHANNEL_SNAPSHOT& r = s.aChannel[n];
        // A negative fill marks indices that give no usable count; Bar then draws question marks
        // and the row ends in BAD-INDEX.
        const long rx = RxWaiting(r), tx = TxWaiting(r);
        // Bar gets length - 1 as the capacity, so a 1024-byte ring is drawn full at 1023 bytes.
        std::snprintf(line, sizeof line, "  %u %-5s   %6u %5u %5ld %s   %6u %5u %4ld %s  %s%s", n + 1,
                      ChannelLabel(static_cast<int>(n + 1)), r.wRxHead, r.wRxTail, rx,
                      Bar(rx, r.dwRxLen - 1, 16).c_str(), r.wTxHead, r.wTxTail, tx, Bar(tx, r.dwTxLen - 1, 12).c_str(),
                      r.dwNotify < 4 ? kNotify[r.dwNotify] : "?", rx < 0 || tx < 0 ? "  BAD-INDEX" : "");
        f.push_back(line);
    }
}

void BoardView::DoorbellLines(std::vector<std::string>& f) const {
    char line[256];
    f.push_back("Doorbells                 pending   posts   rings   sleeps   takes   sleeper waiting");
    const auto one = [&](const char* name, const region::Doorbell& d) {
        std::snprintf(line, sizeof line, "  %-22s  %7s %7u %7u %8u %7u   %s", name,
                      Hex(d.pending.load(std::memory_order_relaxed)).c_str(), d.posts.load(std::memory_order_relaxed),
                      d.rings.load(std::memory_order_relaxed), d.sleeps.load(std::memory_order_relaxed),
                      d.takes.load(std::memory_order_relaxed),
                      d.waiting.load(std::memory_order_relaxed) ? "yes" : "no");
        f.push_back(line);
    };
    one("notify (host -> modem)", H().notify);
    one("interrupt (modem -> host)", H().interrupt);
}

std::vector<std::string> BoardView::Frame(double seconds) const {
    std::vector<std::string> f;
    // One snapshot serves the channel rows and the fatal-error line, so both show the same
    // reading.
    const RDO_SNAPSHOT s = Snapshot();
    HeadLines(f, seconds);
    f.push_back("");
    ChannelLines(f, s);
    f.push_back("");
    DoorbellLines(f);
    f.push_back("");
    // The dump's own line for the area: its text, or "empty".
    const std::string dump = FormatBuffers(s);
    const size_t at = dump.find("Fatal-error area");
    // Without a newline after it, find gives npos, and substr cuts the oversized count at the end
    // of the text.
    if (at != std::string::npos) f.push_back(dump.substr(at, dump.find('\n', at) - at));
    return f;
}

}  // namespace

int RunAttached(const std::string& command, const std::string& path, bool once, std::chrono::milliseconds interval) {
    std::string error;
    const auto view = BoardView::Open(path, &error);
    if (!view) return Failure(command, error);
    const auto start = Clock::now();
    // Time is counted from the attach, not from the start of the host, and is worked out anew at
    // each call.
    auto frame = [&] { return view->Frame(std::chrono::duration<double>(Clock::now() - start).count()); };
    if (once) {
        for (const auto& l : frame()) std::printf("%s\n", l.c_str());
        return kExitOk;
    }
    LiveView(frame, interval);
    return kExitOk;
}

}  // namespace dmrhost
