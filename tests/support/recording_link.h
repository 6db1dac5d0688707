// A recording stand-in for the backend: a complete 31-slot LINK_FUNCS table whose every
// slot logs its call (in order, with copies of its arguments) and answers from a
// script. While a RecordingLink lives, LinkGetObjectList() returns its object list,
// so DMR_Init picks it up instead of the radio backend and the serial core's calls
// can be asserted one by one.
//
// Example:
//
//     rec::RecordingLink link;                 // installed from here on
//     link.ScriptPoll({RX_CAUSE_DATA, 0});     // first poll: data, then quiet
//     link.QueueRx("hello");                   // what LinkRead will deliver
//     link.ScriptWrite({{3, 0}});              // first LinkWrite accepts 3 bytes
//     ... boot "DMR1:", open it, write, read ...
//     EXPECT_EQ(link.Names({rec::Slot::LinkSetDcb, rec::Slot::LinkSetTimeouts,
//                           rec::Slot::LinkOpen, rec::Slot::LinkPurge}),
//               (std::vector<std::string>{"LinkSetDcb", "LinkSetTimeouts", "LinkOpen",
//                                         "LinkPurge"}));
//     auto opens = link.CallsOf(rec::Slot::LinkSetDcb);
//     EXPECT_EQ(opens[0].dcb.BaudRate, 115200u);
//     EXPECT_TRUE(link.WaitFor(rec::Slot::LinkRead, 1, std::chrono::seconds(5)));
//
// Lifetime: construct it before the serial device is booted (a fixture member is
// built before SetUp) and destroy it after the device is shut down; only one may
// live at a time. A DeviceRig-derived fixture gets this order for free.
//
// Threads: every slot may be called from any thread (the dispatch thread, writers,
// the device manager) while the test thread scripts and reads the log; one mutex
// guards the log and the script. Hooks run on the calling thread, outside that mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sharecode/link.h"

namespace rec {

// Slot numbers are the table's: Slot::LinkRead is 4, and so on.
// The slots, packed in table order.
// clang-format off
enum class Slot : uint8_t {
    LinkInit, LinkDeinit, LinkOpen, LinkClose, LinkRead, LinkIntrData, LinkPoll, LinkCause8,
    LinkCause1, LinkRxBufSize, LinkWake, LinkWrite, LinkPowerOff, LinkPowerOn, LinkClrDtr,
    LinkSetDtr, LinkClrRts, LinkSetRts, LinkEnableIr, LinkDisableIr, LinkClrBreak, LinkSetBreak,
    LinkSendChar, LinkGetStatus, LinkReset, LinkModemStatus, LinkGetProps, LinkPurge, LinkSetDcb,
    LinkSetTimeouts, LinkIoctl,
};
// clang-format on
inline constexpr size_t kSlotCount = 31;
static_assert(static_cast<size_t>(Slot::LinkIoctl) + 1 == kSlotCount);

// "LinkInit" ... "LinkIoctl".
const char* SlotName(Slot s);

// One slot call. Fields that a slot has no use for stay at their zero value.
struct Call {
    Slot slot{};
    PVOID ctx = nullptr;         // first argument (the port for LinkInit / LinkIntrData)
    std::u16string identifier;   // LinkInit: the active key path
    DWORD value = 0;             // LinkRead: room offered; LinkWrite: count offered;
                                 // LinkSendChar: the character; LinkPurge: the flags;
                                 // LinkEnableIr: the baud rate; LinkIoctl: the code
    std::vector<uint8_t> bytes;  // LinkWrite: the bytes it accepted; LinkRead: the bytes
                                 // it delivered; LinkIoctl: the input buffer
    DCB dcb{};                   // LinkSetDcb: copy of the DCB
    COMMTIMEOUTS timeouts{};     // LinkSetTimeouts: copy of the time-outs
    DWORD lenOut = 0;            // LinkIoctl: output size offered
    bool hasOut = false;         // LinkIoctl: output buffer given; LinkGetStatus: COMSTAT given
    uint64_t result = 0;         // what the slot returned (pointer slots: the address;
                                 // LinkRead: the loss count; LinkModemStatus: the status
                                 // stored; LinkWrite: the hint)
    DWORD stored = 0;            // LinkRead: bytes stored; LinkWrite: bytes accepted
};

// One scripted LinkWrite answer: accept at most `accept` bytes (kAll: every byte offered)
// and return `hint` as the wait hint.
struct WriteStep {
    static constexpr DWORD kAll = 0xFFFFFFFFu;
    DWORD accept = kAll;
    DWORD hint = 0;
};

struct Options {
    DWORD bindFlags = LINK_BIND_AT_OPEN;
    DWORD sysIntr = LINK_SYSINTR_DMR;
    std::u16string eventName = u"Tarnel_DMR";
    bool install = true;  // make LinkGetObjectList return this object's list
};

class RecordingLink {
public:
    RecordingLink();
    explicit RecordingLink(Options options);
    ~RecordingLink();
    RecordingLink(const RecordingLink&) = delete;
    RecordingLink& operator=(const RecordingLink&) = delete;

    // Puts other options in place of the constructor's, before the port is initialised
    // (DMR_Init reads the object's fields; the installed list is switched).
    void Configure(Options options);

    const LINK_OBJECT_LIST* List() const { return &list_; }
    const LINK_OBJECT* Object() const { return &object_; }
    const LINK_FUNCS* Funcs() const;
    // The context LinkInit hands out (every later slot should receive it).
    PVOID Context() const { return const_cast<int*>(&contextTag_); }

    // ---- scripting (any time; takes effect at the next call) ----
    void FailInit(bool fail = true);                // LinkInit returns NULL
    void SetOpenResult(BOOL result);                // default TRUE
    void SetDcbResult(BOOL result);                 // default TRUE
    void SetRxBufSize(DWORD bytes);                 // default 0
    void SetIntrData(PVOID data);                   // default NULL
    void SetEnableIrResult(BOOL result);            // default TRUE
    void SetIoctlResult(BOOL result);               // default TRUE
    void SetIoctlOutput(std::vector<uint8_t> out);  // copied into the output (up to its size),
                                                    // *pdwActualOut set; default none
    void SetModemStatus(DWORD status);              // stored by LinkModemStatus; default 0
    void SetLineErrors(DWORD errors);               // returned by LinkGetStatus; default 0
    void SetProps(const COMMPROP& props);           // copied by LinkGetProps; default all 0
    void SetPowerResults(BOOL off, BOOL on);        // default TRUE, TRUE
    // LinkPoll answers these in order; once they are used up it answers RX_CAUSE_DATA
    // (2) while queued receive data is left, else 0.
    void ScriptPoll(std::vector<DWORD> causes);
    // Bytes for LinkRead to deliver, up to the room it is offered, in queue order.
    void QueueRx(std::span<const uint8_t> bytes);
    void QueueRx(std::string_view bytes);
    size_t RxLeft() const;
    // Returned (once) by the next LinkRead as its loss count.
    void AddRxLost(DWORD n);
    // LinkWrite answers these in order, then `fallback` (default: accept all, hint 0).
    void ScriptWrite(std::vector<WriteStep> steps, WriteStep fallback = {});
    // Runs on the calling thread each time the slot is entered, after the call is logged
    // and before it answers (e.g. to block a writer, or to count from another thread).
    void OnCall(Slot slot, std::function<void(const Call&)> hook);

    // ---- the log ----
    std::vector<Call> Calls() const;
    std::vector<Call> CallsOf(Slot slot) const;
    size_t Count(Slot slot) const;
    // Slot names of every call, in order; the overload keeps only the slots named.
    std::vector<std::string> Names() const;
    std::vector<std::string> Names(std::initializer_list<Slot> only) const;
    // Every byte LinkWrite accepted, in order.
    std::vector<uint8_t> Written() const;
    std::string WrittenString() const;
    void Clear();  // forgets the log (not the script)
    // Waits until the slot was called at least n times since the last Clear.
    bool WaitFor(Slot slot, size_t n, std::chrono::milliseconds timeout) const;

    // Used by the slot functions; not for tests.
    struct Active;

private:
    friend struct Active;
    void Log(Call& call);  // appends and notifies; runs the hook (outside mu_)

    Options options_{.install = false};  // nothing installed before the first Configure
    std::u16string eventName_;           // set by Configure, read-only once the port is initialised
    LINK_OBJECT object_{};
    LINK_OBJECT* objects_[1] = {};
    LINK_OBJECT_LIST list_{};
    int contextTag_ = 0;  // its address is the context

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    // ---- guarded by mu_ ----
    std::vector<Call> calls_;
    std::function<void(const Call&)> hooks_[kSlotCount];
    bool failInit_ = false;
    BOOL openResult_ = TRUE, dcbResult_ = TRUE, enableIrResult_ = TRUE, ioctlResult_ = TRUE;
    BOOL powerOffResult_ = TRUE, powerOnResult_ = TRUE;
    DWORD rxBufSize_ = 0, modemStatus_ = 0, lineErrors_ = 0, rxLost_ = 0;
    PVOID intrData_ = nullptr;
    std::vector<uint8_t> ioctlOut_;
    bool ioctlOutSet_ = false;
    COMMPROP props_{};
    std::deque<DWORD> polls_;
    std::deque<uint8_t> rx_;
    std::deque<WriteStep> writes_;
    WriteStep writeFallback_{};
};

}  // namespace rec
