// The board as a region shared between two processes: the host (dmrhost, which runs the
// module) and the modem (dmrhost modem, or a model in any language). One file (a memfd,
// or a named file) holds a header page, then the DPRAM window, then the control window.
// The modem gets the file and two eventfds over a Unix socket in one hello message
// (docs/board-protocol.md describes the wire format and the rules for both sides).
//
// This header fixes the layout only: every offset here is part of the protocol, and a
// change of it is a new kVersion. The code that creates, maps and rings it is in
// platform/src/board/ (host/board_link.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace host::region {

inline constexpr uint32_t kMagic = 0x42524D44u;  // "DMRB" in memory, little-endian
inline constexpr uint16_t kVersion = 1;
inline constexpr uint32_t kHeaderSize = 4096;
inline constexpr uint32_t kMaxChannels = 8;
inline constexpr uint32_t kCacheLine = 64;

// Header.state: a board is live from creation until its host closes it. A named file
// whose state is Live but whose host process is gone is stale.
enum class State : uint32_t { Creating = 0, Live = 1, Closed = 2 };

// Notify doorbell pending bits (host -> modem): which of the host's notify stores
// happened since the modem last looked.
inline constexpr uint32_t kNotifyA = 1u << 0;      // control window, offset notifyAOffset
inline constexpr uint32_t kNotifyB = 1u << 1;      // control window, offset notifyBOffset
inline constexpr uint32_t kNotifyDpram = 1u << 2;  // DPRAM window, 16-bit word at dpramNotifyOffset
inline constexpr uint32_t kNotifyOther = 1u << 3;  // another control register (offset in otherOffset)
// Interrupt doorbell pending bit (modem -> host): the modem raised its interrupt line.
inline constexpr uint32_t kInterruptLine = 1u << 0;

// One row of the channel table, as the module's layout defines it: byte offsets into the
// DPRAM window, ring lengths, the offsets of the four 16-bit index registers and the
// kind of notification the host raises after a transfer (0 none, 1 A, 2 B, 3 DPRAM word).
struct ChannelRow {
    uint32_t rxRing, rxLen, txRing, txLen;
    uint32_t rxHead, rxTail, txHead, txTail;
    uint32_t notify;
};
static_assert(sizeof(ChannelRow) == 36);

// One direction's doorbell, on cache lines of its own so that the two sides' spinning
// never shares a line with the other direction or with the static fields.
//
// The sleeper (the side that waits) owns `waiting`; the writer owns `pending`'s bits
// (set by fetch_or) until the sleeper takes them (exchange with 0). The rule that makes
// it cheap: the sleeper sets waiting = 1, re-checks pending, and only then blocks on
// its eventfd; the writer sets pending and writes the eventfd only when it reads
// waiting == 1 (both sides seq_cst), so a stream of stores costs system calls only
// when the peer really sleeps. The counters are statistics, written by one side each.
struct alignas(kCacheLine) Doorbell {
    std::atomic<uint32_t> pending;      // writer: fetch_or of bits; sleeper: exchange(0)
    std::atomic<uint32_t> otherOffset;  // writer: the last kNotifyOther register's offset
    std::atomic<uint32_t> posts;        // writer: pending sets (notify stores / raises)
    std::atomic<uint32_t> rings;        // writer: eventfd writes (the peer slept)
    uint8_t pad0[kCacheLine - 16];
    std::atomic<uint32_t> waiting;  // sleeper: 1 from "about to sleep" to "awake"
    std::atomic<uint32_t> sleeps;   // sleeper: times it blocked on the eventfd
    std::atomic<uint32_t> takes;    // sleeper: non-zero pending words taken
    uint8_t pad1[kCacheLine - 12];
};
static_assert(sizeof(Doorbell) == 2 * kCacheLine);
static_assert(offsetof(Doorbell, pending) == 0);
static_assert(offsetof(Doorbell, otherOffset) == 4);
static_assert(offsetof(Doorbell, posts) == 8);
static_assert(offsetof(Doorbell, rings) == 12);
static_assert(offsetof(Doorbell, waiting) == 64);
static_assert(offsetof(Doorbell, sleeps) == 68);
static_assert(offsetof(Doorbell, takes) == 72);

// The header page. Static fields are written by the host before state becomes Live
// (release) and never change after; a reader checks magic, version and state (acquire)
// before it trusts any other field.
struct Header {
    uint32_t magic;        // kMagic
    uint16_t version;      // kVersion
    uint16_t headerSize;   // kHeaderSize
    uint32_t totalSize;    // header + both windows, page-rounded
    uint32_t dpramOffset;  // file offset of the DPRAM window (page aligned)
    uint32_t dpramSize;
    uint32_t dpramBus;    // its bus address, as the module knows it
    uint32_t ctrlOffset;  // file offset of the control window (page aligned)
    uint32_t ctrlSize;
    uint32_t ctrlBus;
    uint32_t interruptId;    // the line the modem raises (the module binds it)
    uint32_t notifyAOffset;  // control window offsets of notify registers A and B
    uint32_t notifyBOffset;
    uint32_t dpramNotifyOffset;  // DPRAM offset of the notify word
    uint32_t channelCount;       // rows used in channels[]
    uint32_t boardGenLow;        // the board's generation: random at creation, carried
    uint32_t boardGenHigh;       //   in the hello, so a stale file is never taken for this one
    uint32_t hostPid;
    std::atomic<uint32_t> state;             // State; host only
    std::atomic<uint32_t> modemPid;          // the attached modem, 0 when none; host writes
    std::atomic<uint32_t> attachGeneration;  // host: +1 at every modem attach
    std::atomic<uint32_t> attaches;          // host: modems attached so far
    std::atomic<uint32_t> detaches;          // host: modems seen gone
    uint8_t pad0[0x80 - 0x58];
    ChannelRow channels[kMaxChannels];  // at 0x80, 288 bytes
    uint8_t pad1[0x200 - 0x80 - sizeof(ChannelRow) * kMaxChannels];
    Doorbell notify;     // at 0x200: host -> modem (the host's notify stores)
    Doorbell interrupt;  // at 0x280: modem -> host (the modem's interrupt line)
    uint8_t pad2[kHeaderSize - 0x300];
};

static_assert(sizeof(Header) == kHeaderSize);
static_assert(offsetof(Header, magic) == 0x00);
static_assert(offsetof(Header, version) == 0x04);
static_assert(offsetof(Header, headerSize) == 0x06);
static_assert(offsetof(Header, totalSize) == 0x08);
static_assert(offsetof(Header, dpramOffset) == 0x0C);
static_assert(offsetof(Header, dpramSize) == 0x10);
static_assert(offsetof(Header, dpramBus) == 0x14);
static_assert(offsetof(Header, ctrlOffset) == 0x18);
static_assert(offsetof(Header, ctrlSize) == 0x1C);
static_assert(offsetof(Header, ctrlBus) == 0x20);
static_assert(offsetof(Header, interruptId) == 0x24);
static_assert(offsetof(Header, notifyAOffset) == 0x28);
static_assert(offsetof(Header, notifyBOffset) == 0x2C);
static_assert(offsetof(Header, dpramNotifyOffset) == 0x30);
static_assert(offsetof(Header, channelCount) == 0x34);
static_assert(offsetof(Header, boardGenLow) == 0x38);
static_assert(offsetof(Header, boardGenHigh) == 0x3C);
static_assert(offsetof(Header, hostPid) == 0x40);
static_assert(offsetof(Header, state) == 0x44);
static_assert(offsetof(Header, modemPid) == 0x48);
static_assert(offsetof(Header, attachGeneration) == 0x4C);
static_assert(offsetof(Header, attaches) == 0x50);
static_assert(offsetof(Header, detaches) == 0x54);
static_assert(offsetof(Header, channels) == 0x80);
static_assert(offsetof(Header, notify) == 0x200);
static_assert(offsetof(Header, interrupt) == 0x280);
// Another process spins on these; a lock inside the atomic would not be shared with it.
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == 4 && alignof(std::atomic<uint32_t>) == 4);
// The window accessors' 16-bit index stores must be single instructions for the peer.
static_assert(std::atomic<uint16_t>::is_always_lock_free);

// Where the windows go in the file: right after the header, each page aligned.
inline constexpr uint32_t kPage = 4096;
constexpr uint32_t PageRound(uint32_t n) { return (n + kPage - 1) / kPage * kPage; }
constexpr uint32_t DpramOffset() { return kHeaderSize; }
constexpr uint32_t CtrlOffset(uint32_t dpramSize) { return DpramOffset() + PageRound(dpramSize); }
constexpr uint32_t TotalSize(uint32_t dpramSize, uint32_t ctrlSize) {
    return CtrlOffset(dpramSize) + PageRound(ctrlSize);
}

// ---------------------------------------------------------------- the hello
// The one message the host sends a modem that connected to its socket, with three fds
// by SCM_RIGHTS in this order: the board file, the notify eventfd (host -> modem), the
// interrupt eventfd (modem -> host). All fields little-endian.
inline constexpr uint32_t kHelloMagic = 0x4C454844u;  // "DHEL"
struct Hello {
    uint32_t magic;        // kHelloMagic
    uint16_t version;      // kVersion: a modem of another version refuses the board
    uint16_t size;         // sizeof(Hello)
    uint32_t totalSize;    // the board file's size
    uint32_t boardGenLow;  // must equal the header's
    uint32_t boardGenHigh;
    uint32_t attachGeneration;  // the header's value for this attach
    uint32_t hostPid;
    uint32_t fdCount;  // 3
};
static_assert(sizeof(Hello) == 32);

// After the hello, the socket carries control messages both ways, each one Control
// record. The modem sends kReady once it has mapped the board and started; the host
// asks, the modem answers with the same code and a value.
enum class ControlCode : uint32_t {
    Ready = 1,         // modem -> host: value = the modem's pid
    Refuse = 2,        // modem -> host: the hello was refused (text follows in `text`)
    ResetChannel = 3,  // host -> modem: channel `arg`; answer: replies dropped
    QuietChannel = 4,  // host -> modem: channel `arg` answers nothing from now on
    TxRingEmpty = 5,   // host -> modem: channel `arg`; answer: 1 if the modem took all
    Idle = 6,          // host -> modem: channel `arg`; answer: 1 if Modem::Idle
};
struct Control {
    uint32_t code;  // ControlCode
    uint32_t seq;   // the host's request number, echoed
    uint32_t arg;
    uint32_t value;
    char text[112];  // NUL-terminated, for Refuse
};
static_assert(sizeof(Control) == 128);

}  // namespace host::region
