/*
 * Implements a function table of static slot functions that find the one live instance through an
 * atomic pointer and answer from its settings. A call is copied into a record, its answer is fixed
 * from settings read under the mutex where it has any, and the record then goes through Log, which
 * appends it, wakes waiters and runs the slot's hook. The setters and the log readers take the
 * same mutex, so a test thread can script and inspect while other threads are inside slots.
 * Construction claims the instance pointer before the object list is installed, and destruction
 * withdraws the list before the pointer is cleared.
 */
#include "tests/support/recording_link.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "sharecode/link_testing.h"

namespace rec {

namespace {

// Indexed by the numeric value of Slot, so the order must match the enum. The array bound rejects
// a surplus name, but a missing one would compile and leave a null pointer at the end.
constexpr const char* kSlotNames[kSlotCount] = {
    "LinkInit",     "LinkDeinit",      "LinkOpen",     "LinkClose",     "LinkRead",     "LinkIntrData",
    "LinkPoll",     "LinkCause8",      "LinkCause1",   "LinkRxBufSize", "LinkWake",     "LinkWrite",
    "LinkPowerOff", "LinkPowerOn",     "LinkClrDtr",   "LinkSetDtr",    "LinkClrRts",   "LinkSetRts",
    "LinkEnableIr", "LinkDisableIr",   "LinkClrBreak", "LinkSetBreak",  "LinkSendChar", "LinkGetStatus",
    "LinkReset",    "LinkModemStatus", "LinkGetProps", "LinkPurge",     "LinkSetDcb",   "LinkSetTimeouts",
    "LinkIoctl",
};

// The one live instance; the slot functions have no other way to find it.
std::atomic<RecordingLink*> g_active{nullptr};

// A setting's new value, stored under the instance's mutex.
template <class T, class V>
void StoreLocked(std::mutex& mu, T& field, V&& value) {
    std::lock_guard lock(mu);
    field = std::forward<V>(value);
}

}  // namespace

const char* SlotName(Slot s) { return kSlotNames[static_cast<size_t>(s)]; }

// The slot functions. Each builds its Call, answers under the instance's mutex, then
// logs (which runs the hook outside the mutex).
struct RecordingLink::Active {
    // Aborts rather than returning null: a slot reached after the instance is gone has no state to
    // answer from, and the message names the slot that was called.
    static RecordingLink& Get(Slot s) {
        RecordingLink* self = g_active.load(std::memory_order_acquire);
        if (self == nullptr) {
            std::fprintf(stderr, "recording link: %s called with no RecordingLink alive\n", SlotName(s));
            std::abort();
        }
        return *self;
    }
    // The context is stored as received and not compared with Context(), so a test has to assert
    // that itself. The result stays 0 until a slot sets it.
    static Call Begin(Slot s, PVOID ctx) {
        Call c;
        c.slot = s;
        c.ctx = ctx;
        return c;
    }
    // A slot with nothing to answer.
    static void Record(Call c) { Get(c.slot).Log(c); }
    static void Plain(Slot s, PVOID ctx) { Record(Begin(s, ctx)); }
    // A slot that always succeeds.
    static BOOL Succeed(Call c) {
        // Set before logging, so that both the log entry and the hook see the value that is
        // returned.
        c.result = TRUE;
        Record(c);
        return TRUE;
    }
    // A slot answered with one of the instance's settings, read under its mutex.
    template <class T>
    static T Answer(Call c, T RecordingLink::*field) {
        // The answer is fixed here, before the hook runs. A hook that changes the same setting
        // therefore affects the next call, not this one. The value travels through the 64-bit
        // result field and is cast back to T, which keeps it unchanged for the BOOL and DWORD
        // settings used here.
        RecordingLink& self = Get(c.slot);
        {
            std::lock_guard lock(self.mu_);
            c.result = static_cast<uint64_t>(self.*field);
        }
        self.Log(c);
        return static_cast<T>(c.result);
    }
    static BOOL Answer(Slot s, PVOID ctx, BOOL RecordingLink::*field) { return Answer(Begin(s, ctx), field); }

    // The port takes the place of the context in the record, since no context exists yet. The
    // identifier is copied into the record, so the log doesn't depend on the caller's string
    // staying alive. Each successful call hands out the same address.
    static PVOID Init(LPCTSTR pszIdentifier, struct _DMR_PORT* pPort) {
        RecordingLink& self = Get(Slot::LinkInit);
        Call c = Begin(Slot::LinkInit, pPort);
        if (pszIdentifier != nullptr) c.identifier = pszIdentifier;
        PVOID ctx;
        {
            std::lock_guard lock(self.mu_);
            ctx = self.failInit_ ? nullptr : self.Context();
        }
        c.result = reinterpret_cast<uint64_t>(ctx);
        self.Log(c);
        return ctx;
    }
    // Succeeds for any non-null context and fails for null; no setting changes this.
    static BOOL Deinit(PVOID ctx) {
        RecordingLink& self = Get(Slot::LinkDeinit);
        Call c = Begin(Slot::LinkDeinit, ctx);
        c.result = ctx != nullptr ? TRUE : FALSE;
        self.Log(c);
        return static_cast<BOOL>(c.result);
    }
    static BOOL Open(PVOID ctx) { return Answer(Slot::LinkOpen, ctx, &RecordingLink::openResult_); }
    static BOOL Close(PVOID ctx) { return Succeed(Begin(Slot::LinkClose, ctx)); }
    static DWORD Read(PVOID ctx, PUCHAR pDst, LPDWORD pdwCount) {
        RecordingLink& self = Get(Slot::LinkRead);
        Call c = Begin(Slot::LinkRead, ctx);
        // The room offered has to be read here, because the same variable is overwritten below
        // with the count delivered. pdwCount must not be null.
        c.value = *pdwCount;
        {
            std::lock_guard lock(self.mu_);
            // Takes the smaller of the room and the queue from the front. With 5 bytes queued and
            // room for 3, the first read delivers 3 and the next one the remaining 2.
            size_t n = std::min<size_t>(c.value, self.rx_.size());
            c.bytes.assign(self.rx_.begin(), self.rx_.begin() + static_cast<std::ptrdiff_t>(n));
            self.rx_.erase(self.rx_.begin(), self.rx_.begin() + static_cast<std::ptrdiff_t>(n));
            // The loss count is handed over and reset in one locked step, so it is reported once:
            // after AddRxLost(2) and AddRxLost(3) the next read returns 5 and the one after it 0.
            c.result = self.rxLost_;
            self.rxLost_ = 0;
        }
        // Copied from the record, outside the mutex. When nothing is delivered the destination
        // isn't touched at all.
        if (!c.bytes.empty()) std::memcpy(pDst, c.bytes.data(), c.bytes.size());
        c.stored = static_cast<DWORD>(c.bytes.size());
        *pdwCount = c.stored;
        self.Log(c);
        return static_cast<DWORD>(c.result);
    }
    static PVOID IntrData(struct _DMR_PORT* pPort) {
        RecordingLink& self = Get(Slot::LinkIntrData);
        Call c = Begin(Slot::LinkIntrData, pPort);
        PVOID data;
        {
            std::lock_guard lock(self.mu_);
            data = self.intrData_;
        }
        c.result = reinterpret_cast<uint64_t>(data);
        self.Log(c);
        return data;
    }
    static DWORD Poll(PVOID ctx) {
        RecordingLink& self = Get(Slot::LinkPoll);
        Call c = Begin(Slot::LinkPoll, ctx);
        {
            std::lock_guard lock(self.mu_);
            // A scripted answer wins over the state of the queue, even a scripted 0 while bytes
            // are waiting. With the script {2, 0} and unread data, the polls give 2, then 0, then
            // 2 for as long as data is left.
            if (!self.polls_.empty()) {
                c.result = self.polls_.front();
                self.polls_.pop_front();
            } else {
                c.result = self.rx_.empty() ? 0u : 0x2u;
            }
        }
        self.Log(c);
        return static_cast<DWORD>(c.result);
    }
    static void Cause8(PVOID ctx) { Plain(Slot::LinkCause8, ctx); }
    static void Cause1(PVOID ctx) { Plain(Slot::LinkCause1, ctx); }
    static DWORD RxBufSize(PVOID ctx) { return Answer(Begin(Slot::LinkRxBufSize, ctx), &RecordingLink::rxBufSize_); }
    static void Wake(PVOID ctx) { Plain(Slot::LinkWake, ctx); }
    static DWORD Write(PVOID ctx, const UCHAR* pSrc, DWORD dwCount, LPDWORD pdwAccepted) {
        RecordingLink& self = Get(Slot::LinkWrite);
        Call c = Begin(Slot::LinkWrite, ctx);
        c.value = dwCount;
        WriteStep step;
        {
            std::lock_guard lock(self.mu_);
            // Each scripted step serves one call, whatever count that call offers; the fallback is
            // not used up and serves every call after the script runs out.
            if (!self.writes_.empty()) {
                step = self.writes_.front();
                self.writes_.pop_front();
            } else {
                step = self.writeFallback_;
            }
        }
        // A step accepting 3 of 5 offered bytes logs value 5, stored 3 and the first 3 bytes. kAll
        // is the largest DWORD, so the minimum is then dwCount. With nothing accepted, pSrc is not
        // read.
        DWORD accepted = std::min(step.accept, dwCount);
        if (accepted != 0) c.bytes.assign(pSrc, pSrc + accepted);
        c.stored = accepted;
        c.result = step.hint;
        if (pdwAccepted != nullptr) *pdwAccepted = accepted;
        self.Log(c);
        return step.hint;
    }
    static BOOL PowerOff(PVOID ctx) { return Answer(Slot::LinkPowerOff, ctx, &RecordingLink::powerOffResult_); }
    static BOOL PowerOn(PVOID ctx) { return Answer(Slot::LinkPowerOn, ctx, &RecordingLink::powerOnResult_); }
    static void ClrDtr(PVOID ctx) { Plain(Slot::LinkClrDtr, ctx); }
    static void SetDtr(PVOID ctx) { Plain(Slot::LinkSetDtr, ctx); }
    static void ClrRts(PVOID ctx) { Plain(Slot::LinkClrRts, ctx); }
    static void SetRts(PVOID ctx) { Plain(Slot::LinkSetRts, ctx); }
    static BOOL EnableIr(PVOID ctx, DWORD dwBaudRate) {
        Call c = Begin(Slot::LinkEnableIr, ctx);
        c.value = dwBaudRate;
        return Answer(c, &RecordingLink::enableIrResult_);
    }
    static BOOL DisableIr(PVOID ctx) { return Succeed(Begin(Slot::LinkDisableIr, ctx)); }
    static void ClrBreak(PVOID ctx) { Plain(Slot::LinkClrBreak, ctx); }
    static void SetBreak(PVOID ctx) { Plain(Slot::LinkSetBreak, ctx); }
    static BOOL SendChar(PVOID ctx, UCHAR ch) {
        Call c = Begin(Slot::LinkSendChar, ctx);
        c.value = ch;
        return Succeed(c);
    }
    // The COMSTAT is zeroed whenever one is given, so queue counts are reported as 0 even while
    // receive bytes are queued. The line errors are not cleared by reading them; they repeat until
    // SetLineErrors changes them.
    static DWORD GetStatus(PVOID ctx, LPCOMSTAT pComStat) {
        RecordingLink& self = Get(Slot::LinkGetStatus);
        Call c = Begin(Slot::LinkGetStatus, ctx);
        c.hasOut = pComStat != nullptr;
        {
            std::lock_guard lock(self.mu_);
            c.result = self.lineErrors_;
        }
        if (pComStat != nullptr) std::memset(pComStat, 0, sizeof(*pComStat));
        self.Log(c);
        return static_cast<DWORD>(c.result);
    }
    static void Reset(PVOID ctx) { Plain(Slot::LinkReset, ctx); }
    // The status goes into the record even when the caller passes no place to store it.
    static void ModemStatus(PVOID ctx, LPDWORD pdwStatus) {
        RecordingLink& self = Get(Slot::LinkModemStatus);
        Call c = Begin(Slot::LinkModemStatus, ctx);
        {
            std::lock_guard lock(self.mu_);
            c.result = self.modemStatus_;
        }
        if (pdwStatus != nullptr) *pdwStatus = static_cast<DWORD>(c.result);
        self.Log(c);
    }
    static void GetProps(PVOID ctx, LPCOMMPROP pProps) {
        RecordingLink& self = Get(Slot::LinkGetProps);
        Call c = Begin(Slot::LinkGetProps, ctx);
        // A local copy lets the caller's buffer be written after the mutex is released. The whole
        // COMMPROP is written, so the buffer must have room for all of it.
        COMMPROP props;
        {
            std::lock_guard lock(self.mu_);
            props = self.props_;
        }
        if (pProps != nullptr) std::memcpy(pProps, &props, sizeof(props));
        self.Log(c);
    }
    static void Purge(PVOID ctx, DWORD dwFlags) {
        Call c = Begin(Slot::LinkPurge, ctx);
        c.value = dwFlags;
        Record(c);
    }
    // The DCB is copied because the caller may reuse its own after the call. A null pointer leaves
    // the record's copy zeroed, and the scripted result is returned either way.
    static BOOL SetDcb(PVOID ctx, LPDCB pDcb) {
        Call c = Begin(Slot::LinkSetDcb, ctx);
        if (pDcb != nullptr) c.dcb = *pDcb;
        return Answer(c, &RecordingLink::dcbResult_);
    }
    static BOOL SetTimeouts(PVOID ctx, LPCOMMTIMEOUTS pTimeouts) {
        Call c = Begin(Slot::LinkSetTimeouts, ctx);
        if (pTimeouts != nullptr) c.timeouts = *pTimeouts;
        return Succeed(c);
    }
    // The input is captured before any output is written, so the log keeps the original input even
    // if both buffers are the same memory.
    static BOOL Ioctl(PVOID ctx, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn, PBYTE pBufOut, DWORD dwLenOut,
                      PDWORD pdwActualOut) {
        RecordingLink& self = Get(Slot::LinkIoctl);
        Call c = Begin(Slot::LinkIoctl, ctx);
        c.value = dwCode;
        if (pBufIn != nullptr && dwLenIn != 0) c.bytes.assign(pBufIn, pBufIn + dwLenIn);
        c.lenOut = dwLenOut;
        c.hasOut = pBufOut != nullptr;
        std::vector<uint8_t> out;
        bool outSet;
        {
            std::lock_guard lock(self.mu_);
            c.result = static_cast<uint64_t>(self.ioctlResult_);
            out = self.ioctlOut_;
            outSet = self.ioctlOutSet_;
        }
        // Until SetIoctlOutput has been called, neither the output buffer nor the actual count is
        // touched. Afterwards the output is cut to fit: 8 scripted bytes into a 4-byte buffer
        // store 4 and report 4, and a null buffer reports 0. Truncation doesn't change the
        // returned result.
        if (outSet) {
            size_t n = pBufOut != nullptr ? std::min<size_t>(out.size(), dwLenOut) : 0;
            if (n != 0) std::memcpy(pBufOut, out.data(), n);
            if (pdwActualOut != nullptr) *pdwActualOut = static_cast<DWORD>(n);
        }
        self.Log(c);
        return static_cast<BOOL>(c.result);
    }

    // Static storage, so the address placed in the link object stays valid for the whole program,
    // even after an instance is destroyed. Designated initializers must follow the member order of
    // LINK_FUNCS.
    static constexpr LINK_FUNCS kFuncs = {
        .LinkInit = Init,
        .LinkDeinit = Deinit,
        .LinkOpen = Open,
        .LinkClose = Close,
        .LinkRead = Read,
        .LinkIntrData = IntrData,
        .LinkPoll = Poll,
        .LinkCause8 = Cause8,
        .LinkCause1 = Cause1,
        .LinkRxBufSize = RxBufSize,
        .LinkWake = Wake,
        .LinkWrite = Write,
        .LinkPowerOff = PowerOff,
        .LinkPowerOn = PowerOn,
        .LinkClrDtr = ClrDtr,
        .LinkSetDtr = SetDtr,
        .LinkClrRts = ClrRts,
        .LinkSetRts = SetRts,
        .LinkEnableIr = EnableIr,
        .LinkDisableIr = DisableIr,
        .LinkClrBreak = ClrBreak,
        .LinkSetBreak = SetBreak,
        .LinkSendChar = SendChar,
        .LinkGetStatus = GetStatus,
        .LinkReset = Reset,
        .LinkModemStatus = ModemStatus,
        .LinkGetProps = GetProps,
        .LinkPurge = Purge,
        .LinkSetDcb = SetDcb,
        .LinkSetTimeouts = SetTimeouts,
        .LinkIoctl = Ioctl,
    };
};

RecordingLink::RecordingLink() : RecordingLink(Options{}) {}

RecordingLink::RecordingLink(Options options) {
    // The exchange succeeds only while no instance is registered, so a second one aborts instead
    // of silently taking over the first one's calls. Claiming comes before Configure, because once
    // the list is installed a slot may be called and must find this instance.
    RecordingLink* expected = nullptr;
    if (!g_active.compare_exchange_strong(expected, this, std::memory_order_acq_rel)) {
        std::fprintf(stderr, "recording link: only one RecordingLink may live at a time\n");
        std::abort();
    }
    Configure(std::move(options));
}

void RecordingLink::Configure(Options options) {
    // Tests the previous options, so a list installed earlier is withdrawn before its fields
    // change. On the first call from the constructor, install is still false and nothing is
    // withdrawn.
    if (options_.install) LinkSetObjectListForTest(nullptr);
    options_ = std::move(options);
    eventName_ = options_.eventName;
    object_.pList = &list_;
    object_.dwBindFlags = options_.bindFlags;
    object_.dwSysIntr = options_.sysIntr;
    // Points into eventName_'s own buffer, so it has to be set again after each assignment to that
    // string, and the string must not change while the object is in use.
    object_.pszEventName = eventName_.c_str();
    object_.pFuncs = &Active::kFuncs;
    objects_[0] = &object_;
    list_.pszModule = "recording_link";
    list_.dwCount = 1;
    list_.ppObjects = objects_;
    if (options_.install) LinkSetObjectListForTest(&list_);
}

RecordingLink::~RecordingLink() {
    // The list is withdrawn first, so that a new lookup no longer finds this object. A slot called
    // through an already held table after the next line aborts in Get.
    if (options_.install) LinkSetObjectListForTest(nullptr);
    g_active.store(nullptr, std::memory_order_release);
}

const LINK_FUNCS* RecordingLink::Funcs() const { return &Active::kFuncs; }

// Entries are in the order in which calls reach this point, which for concurrent slots may differ
// from the order in which they took their answers.
void RecordingLink::Log(Call& call) {
    std::function<void(const Call&)> hook;
    {
        std::lock_guard lock(mu_);
        calls_.push_back(call);
        // Copied under the mutex and run outside it, so a hook may call the setters and log
        // readers without deadlock, and OnCall may replace it while it runs.
        hook = hooks_[static_cast<size_t>(call.slot)];
    }
    // Waiters are woken before the hook runs, so a test can see the call through WaitFor while the
    // hook is still blocking the calling thread.
    cv_.notify_all();
    if (hook) hook(call);
}

void RecordingLink::FailInit(bool fail) { StoreLocked(mu_, failInit_, fail); }
void RecordingLink::SetOpenResult(BOOL result) { StoreLocked(mu_, openResult_, result); }
void RecordingLink::SetDcbResult(BOOL result) { StoreLocked(mu_, dcbResult_, result); }
void RecordingLink::SetRxBufSize(DWORD bytes) { StoreLocked(mu_, rxBufSize_, bytes); }
void RecordingLink::SetIntrData(PVOID data) { StoreLocked(mu_, intrData_, data); }
void RecordingLink::SetEnableIrResult(BOOL result) { StoreLocked(mu_, enableIrResult_, result); }
void RecordingLink::SetIoctlResult(BOOL result) { StoreLocked(mu_, ioctlResult_, result); }
// An empty vector still counts as output: the actual count is then set to 0 instead of being left
// alone. Nothing resets the flag for the life of the instance.
void RecordingLink::SetIoctlOutput(std::vector<uint8_t> out) {
    std::lock_guard lock(mu_);
    ioctlOut_ = std::move(out);
    ioctlOutSet_ = true;
}
void RecordingLink::SetModemStatus(DWORD status) { StoreLocked(mu_, modemStatus_, status); }
void RecordingLink::SetLineErrors(DWORD errors) { StoreLocked(mu_, lineErrors_, errors); }
void RecordingLink::SetProps(const COMMPROP& props) {
    std::lock_guard lock(mu_);
    props_ = props;
}
void RecordingLink::SetPowerResults(BOOL off, BOOL on) {
    std::lock_guard lock(mu_);
    powerOffResult_ = off;
    powerOnResult_ = on;
}
// Replaces what is left of an earlier script rather than adding to it, unlike QueueRx, which
// appends.
void RecordingLink::ScriptPoll(std::vector<DWORD> causes) {
    std::lock_guard lock(mu_);
    polls_.assign(causes.begin(), causes.end());
}
void RecordingLink::QueueRx(std::span<const uint8_t> bytes) {
    std::lock_guard lock(mu_);
    rx_.insert(rx_.end(), bytes.begin(), bytes.end());
}
void RecordingLink::QueueRx(std::string_view bytes) {
    std::lock_guard lock(mu_);
    rx_.insert(rx_.end(), bytes.begin(), bytes.end());
}
size_t RecordingLink::RxLeft() const {
    std::lock_guard lock(mu_);
    return rx_.size();
}
// Adds to losses not yet reported instead of replacing them.
void RecordingLink::AddRxLost(DWORD n) {
    std::lock_guard lock(mu_);
    rxLost_ += n;
}
// Drops unused steps and also replaces the fallback, so a call that omits the second argument
// restores accept-all with hint 0.
void RecordingLink::ScriptWrite(std::vector<WriteStep> steps, WriteStep fallback) {
    std::lock_guard lock(mu_);
    writes_.assign(steps.begin(), steps.end());
    writeFallback_ = fallback;
}
// An empty function removes the hook. A call that has already taken its copy still runs the old
// one.
void RecordingLink::OnCall(Slot slot, std::function<void(const Call&)> hook) {
    std::lock_guard lock(mu_);
    hooks_[static_cast<size_t>(slot)] = std::move(hook);
}

// Returns a copy, so the caller can walk it while slots keep logging; later calls don't appear in
// it.
std::vector<Call> RecordingLink::Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}
std::vector<Call> RecordingLink::CallsOf(Slot slot) const {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    for (const Call& c : calls_)
        if (c.slot == slot) out.push_back(c);
    return out;
}
size_t RecordingLink::Count(Slot slot) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(
        std::count_if(calls_.begin(), calls_.end(), [slot](const Call& c) { return c.slot == slot; }));
}
std::vector<std::string> RecordingLink::Names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Call& c : calls_) out.emplace_back(SlotName(c.slot));
    return out;
}
// The result follows the log's order, not the order of the list given, and a slot called twice
// appears twice.
std::vector<std::string> RecordingLink::Names(std::initializer_list<Slot> only) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Call& c : calls_)
        if (std::find(only.begin(), only.end(), c.slot) != only.end()) out.emplace_back(SlotName(c.slot));
    return out;
}
// Joins only accepted bytes. If "hello" is cut to 3 bytes and the caller then offers "lo", the
// result is "hello" with nothing doubled.
std::vector<uint8_t> RecordingLink::Written() const {
    std::lock_guard lock(mu_);
    std::vector<uint8_t> out;
    for (const Call& c : calls_)
        if (c.slot == Slot::LinkWrite) out.insert(out.end(), c.bytes.begin(), c.bytes.end());
    return out;
}
std::string RecordingLink::WrittenString() const {
    // Written takes the mutex itself, and the mutex is not recursive, so it must not be held here.
    std::vector<uint8_t> w = Written();
    return std::string(w.begin(), w.end());
}
// Count and WaitFor start again from zero, while settings, queued data and hooks stay as they are.
void RecordingLink::Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
}
bool RecordingLink::WaitFor(Slot slot, size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // The condition is tested before the first wait, so calls already logged count and n = 0
    // returns true at once. A call to any slot wakes the wait, and the log is then counted again
    // under the mutex. On timeout the result is the condition's final value.
    return cv_.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(
                   std::count_if(calls_.begin(), calls_.end(), [slot](const Call& c) { return c.slot == slot; })) >= n;
    });
}

}  // namespace rec
