// The serial port fixture every test of "DMR1:" uses, and the helpers they share.
//
// One fixture, SerialPort, set up by a PortOptions record:
// - backend: the recording double (every slot call logged, answers scripted; `link`) or
//   the radio backend over the real channel device and the simulated modem; either
//   backend's table with some slots changed (`edit`) is installed in its place.
// - bindFlags: when the double's object binds the dispatch thread. With 0 no thread
//   runs and the test plays it: bytes arrive through the real receive pass
//   (Deliver, ArrangeRing), so what a test sees stored is what a pass stores.
// - boot: both devices through the device manager; "RDO1:" only with the port
//   initialised by the fixture on a driver key of its own (its record in reach); "RDO1:"
//   only, the test initialising the port; or nothing but that driver key, the test
//   calling DMR_Init and DMR_Deinit itself.
// - openOwner: an owner context (`owner`, read and write access) opened in SetUp.
// Contexts from Open are closed at teardown unless the test closed them.
//
// A fixture with fixed options is SerialPortWith<PortOptions{...}>; the named ones below
// are the combinations the tests use.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ce/windows.h"
#include "host/board.h"
#include "host/debug.h"
#include "host/kernel.h"
#include "host/registry.h"
#include "serial/dmr_testing.h"
#include "sharecode/link_testing.h"
#include "tests/support/recording_link.h"
#include "tests/support/rig.h"

namespace sp {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr DWORD kRw = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kFail = DMR_FAILED_COUNT;
constexpr int kPriorityNormal = CE_PRIORITY_OF_NORMAL;  // 251

inline long long MsSince(Clock::time_point t0) { return std::chrono::duration_cast<Ms>(Clock::now() - t0).count(); }

// Polls a condition for up to `limit`.
inline bool Eventually(const std::function<bool()>& cond, Ms limit = 5000ms) {
    auto deadline = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Blocks until n threads sleep on the handle (a wait that surely blocks), or 5 s.
inline bool WaitBlocked(HANDLE h, int n = 1) {
    return Eventually([&] { return host::WaitersOn(h) >= n; });
}

// Blocks until n calls counted themselves in on the context, or 5 s.
inline bool WaitCounted(PDMR_OPEN o, DWORD n = 1) {
    return Eventually([&] { return DmrTestCallsInProgress(o) >= n; });
}

// True if the future has not finished after `ms` (proof that a call is still waiting).
template <class T>
bool StillRunning(std::future<T>& f, Ms ms) {
    return f.wait_for(ms) == std::future_status::timeout;
}

inline bool Signalled(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

// Bounds for a call that should take `nominal` ms: the lower one proves the wait
// happened (a little slack for the tick counter's granularity), the upper one holds
// on a loaded machine under a sanitizer.
inline long long LowerBound(long long nominal) { return nominal > 15 ? nominal - 15 : 0; }
inline long long UpperBound(long long nominal) { return 4 * nominal + 600; }

#define EXPECT_TOOK_ABOUT(elapsed, nominal)                      \
    do {                                                         \
        EXPECT_GE((elapsed), ::sp::LowerBound(nominal)) << "ms"; \
        EXPECT_LE((elapsed), ::sp::UpperBound(nominal)) << "ms"; \
    } while (0)

// What a read or write on another thread gave back.
struct Outcome {
    DWORD result = 0;
    DWORD error = 0;   // that thread's last error after the call
    long long ms = 0;  // how long the call took
};

// Runs a call on its own thread with a known last error beforehand.
inline std::future<Outcome> Async(std::function<DWORD()> call, DWORD errorBefore = 0xBEEF) {
    return std::async(std::launch::async, [call = std::move(call), errorBefore] {
        SetLastError(errorBefore);
        auto t0 = Clock::now();
        Outcome o;
        o.result = call();
        o.ms = MsSince(t0);
        o.error = GetLastError();
        return o;
    });
}

// ---- control codes, on a context or through a handle ----

// Left in the last error and the returned count before a call, to see that it was not
// touched.
constexpr DWORD kErrSentinel = 0xBEEFu;
constexpr DWORD kCountSentinel = 0xC0FFEEu;

// What one control call gave back.
struct Result {
    BOOL ok = FALSE;
    DWORD error = 0;   // last error after the call (kErrSentinel: untouched)
    DWORD actual = 0;  // returned count after the call (kCountSentinel: untouched)
    explicit operator bool() const { return ok != FALSE; }
};

// A control call on a context (straight to DMR_IOControl) or on a handle (through
// DeviceIoControl, as an application makes it); the helpers below take either.
inline BOOL IoctlCall(PDMR_OPEN o, DWORD code, PBYTE in, DWORD lenIn, PBYTE out, DWORD lenOut, DWORD* actual) {
    return DMR_IOControl(reinterpret_cast<DWORD_PTR>(o), code, in, lenIn, out, lenOut, actual);
}
inline BOOL IoctlCall(const rig::File& f, DWORD code, PBYTE in, DWORD lenIn, PBYTE out, DWORD lenOut, DWORD* actual) {
    return DeviceIoControl(f.get(), code, in, lenIn, out, lenOut, actual, nullptr);
}
inline BOOL IoctlCall(const rig::File* f, DWORD code, PBYTE in, DWORD lenIn, PBYTE out, DWORD lenOut, DWORD* actual) {
    return IoctlCall(*f, code, in, lenIn, out, lenOut, actual);
}
// What a call on another thread holds: the context itself, or the handle's owner.
inline PDMR_OPEN Target(PDMR_OPEN o) { return o; }
inline const rig::File* Target(const rig::File& f) { return &f; }
// The driver's context behind a handle, to watch its events (never to call it with).
inline PDMR_OPEN ContextBehind(PDMR_OPEN o) { return o; }
inline PDMR_OPEN ContextBehind(const rig::File& f) { return reinterpret_cast<PDMR_OPEN>(rig::OpenContextOf(f.get())); }

template <class To>
Result Ioctl(const To& to, DWORD code, const void* in, DWORD lenIn, void* out, DWORD lenOut, bool withCount = true) {
    Result r;
    r.actual = kCountSentinel;
    SetLastError(kErrSentinel);
    r.ok = IoctlCall(to, code, static_cast<PBYTE>(const_cast<void*>(in)), lenIn, static_cast<PBYTE>(out), lenOut,
                     withCount ? &r.actual : nullptr);
    r.error = GetLastError();
    return r;
}

template <class To>
Result IoctlNoBuf(const To& to, DWORD code) {
    return Ioctl(to, code, nullptr, 0, nullptr, 0);
}

template <class To>
Result SetMask(const To& to, DWORD mask) {
    return Ioctl(to, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, nullptr, 0);
}
// Sets the context's comm-event mask and forgets the wake-up that setting it gives.
template <class To>
Result SetWaitMask(const To& to, DWORD mask) {
    Result r = SetMask(to, mask);
    WaitForSingleObject(DmrTestCommEvent(ContextBehind(to)), 0);
    return r;
}
template <class To>
DWORD GetMask(const To& to) {
    DWORD mask = 0xDEADu;
    Result r = Ioctl(to, IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, &mask, sizeof mask);
    EXPECT_TRUE(r.ok);
    return mask;
}
template <class To>
Result Purge(const To& to, DWORD mask) {
    return Ioctl(to, IOCTL_SERIAL_PURGE, &mask, sizeof mask, nullptr, 0);
}
template <class To>
Result SetDcb(const To& to, const DCB& dcb) {
    return Ioctl(to, IOCTL_SERIAL_SET_DCB, &dcb, sizeof dcb, nullptr, 0);
}
template <class To>
DCB GetDcb(const To& to) {
    DCB dcb{};
    Result r = Ioctl(to, IOCTL_SERIAL_GET_DCB, nullptr, 0, &dcb, sizeof dcb);
    EXPECT_TRUE(r.ok);
    return dcb;
}
template <class To>
SERIAL_DEV_STATUS CommStatus(const To& to) {
    SERIAL_DEV_STATUS st;
    std::memset(&st, 0xAB, sizeof st);
    Result r = Ioctl(to, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &st, sizeof st);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.actual, 16u);
    return st;
}

// A comm-event wait's outcome, run on its own thread.
struct WaitOutcome {
    BOOL ok = FALSE;
    DWORD events = 0xDEADu;
    DWORD actual = 0;
    DWORD error = 0;
    long long ms = 0;
};

// A handle must outlive the future.
template <class To>
std::future<WaitOutcome> WaitAsync(const To& to) {
    return std::async(std::launch::async, [to = Target(to)] {
        WaitOutcome w;
        auto t0 = Clock::now();
        w.actual = kCountSentinel;
        SetLastError(kErrSentinel);
        w.ok = IoctlCall(to, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, reinterpret_cast<PBYTE>(&w.events), sizeof w.events,
                         &w.actual);
        w.error = GetLastError();
        w.ms = MsSince(t0);
        return w;
    });
}

// The line-control and character calls, in order, as slot names.
inline std::vector<std::string> LineCalls(const rec::RecordingLink& link) {
    return link.Names({rec::Slot::LinkSetDtr, rec::Slot::LinkClrDtr, rec::Slot::LinkSetRts, rec::Slot::LinkClrRts,
                       rec::Slot::LinkSendChar});
}

// The default line settings of a first open, as the application would start from them.
inline DCB DefaultDcb() {
    DCB d{};
    d.DCBlength = sizeof(DCB);
    d.BaudRate = 9600;
    d.fBinary = 1;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fRtsControl = RTS_CONTROL_ENABLE;
    d.XonLim = 512;
    d.XoffLim = 128;
    d.ByteSize = 8;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    d.ErrorChar = 0x0D;
    d.EofChar = 0x0D;
    d.EvtChar = 0x0D;
    return d;
}

// ---- registry, through the CE calls ----
inline HKEY CreateKey(const std::u16string& path) {
    HKEY key = nullptr;
    DWORD disp = 0;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disp),
              ERROR_SUCCESS);
    return key;
}
inline void SetRaw(const std::u16string& path, const char16_t* name, DWORD type, const void* data, DWORD cb) {
    HKEY key = CreateKey(path);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), cb), ERROR_SUCCESS);
    RegCloseKey(key);
}
inline void SetSz(const std::u16string& path, const char16_t* name, const std::u16string& s) {
    SetRaw(path, name, REG_SZ, s.c_str(), static_cast<DWORD>((s.size() + 1) * sizeof(char16_t)));
}
inline void SetDword(const std::u16string& path, const char16_t* name, DWORD v) {
    SetRaw(path, name, REG_DWORD, &v, sizeof v);
}
inline void DeleteValue(const std::u16string& path, const char16_t* name) {
    HKEY key = CreateKey(path);
    ASSERT_NE(key, nullptr);
    RegDeleteValueW(key, name);
    RegCloseKey(key);
}

// The driver key of a port the test or the fixture initialises by hand.
inline const std::u16string kActiveKey = u"Drivers\\Active\\77";
inline const std::u16string kDriverKey = u"Drivers\\Test\\DMR";

// ---- the fixture ----

enum class Backend { Recording, Radio };
enum class Boot {
    Device,      // "RDO1:" and "DMR1:" through the device manager
    PortByHand,  // "RDO1:" through the device manager; the fixture inits the port on kActiveKey
    Channel,     // "RDO1:" only; the test inits the port itself
    Nothing,     // kActiveKey only (no device manager); the test inits and deinits
};

struct PortOptions {
    Backend backend = Backend::Recording;
    DWORD bindFlags = 0;                  // the recording object's; 0: no dispatch thread
    void (*edit)(LINK_FUNCS&) = nullptr;  // the backend's table with these slots changed
    Boot boot = Boot::Device;
    bool openOwner = false;  // `owner` opened read-write in SetUp
};

// Byte i of an arranged fill, counted from the read index: one that no flow-control
// setting strips (not XON or XOFF), or the low byte of i where a test follows each byte.
inline UCHAR PlainByte(DWORD) { return 0x5A; }
inline UCHAR CountingByte(DWORD i) { return static_cast<UCHAR>(i); }

// Who calls a transfer in the entry-check tables: no context, a context record of no
// port or of a closed one (the test's own record), or an open with some access.
enum class Caller { Null, NoPort, PortClosed, NoAccess, ReadOnly, WriteOnly };

class SerialPort : public DeviceRig {
protected:
    explicit SerialPort(PortOptions options);
    ~SerialPort() override {
        if (options_.edit != nullptr) LinkSetObjectListForTest(nullptr);
    }

    const PortOptions options_;
    // The recording double; installed only for a recording backend without edits.
    rec::RecordingLink link;
    PDMR_PORT port = nullptr;      // the record "DMR1:" runs on (null on the radio backend
                                   // through the device manager: use device files there)
    PDMR_OPEN owner = nullptr;     // with openOwner
    std::vector<PDMR_OPEN> opens;  // closed at teardown unless the test closed them

    void SetUp() override;
    void TearDown() override;
    bool LoadSerialPort() const override { return options_.boot == Boot::Device; }

    // Switches the double to other options (bind flags, ...), before the port is initialised.
    void UseLink(rec::Options options = {}) { link.Configure(std::move(options)); }

public:
    // The port on kActiveKey, initialised and deinitialised by hand.
    static PDMR_PORT Init() { return reinterpret_cast<PDMR_PORT>(DMR_Init(kActiveKey.c_str(), nullptr)); }
    static BOOL Deinit(PDMR_PORT p) { return DMR_Deinit(reinterpret_cast<DWORD_PTR>(p)); }

protected:
    // "DMR1:" opened as an application opens it (a device-booted port only).
    static rig::File OpenFile(DWORD access = kRw) { return rig::File(u"DMR1:", access); }

    // Contexts straight from the entry points, for tests the handle cannot serve: a
    // context record the device manager would never pass (ContextFor), or a fault that
    // must hit the module's allocation and not the manager's. Tests that only read, write and
    // make control calls take OpenFile() instead, even while they play the dispatch thread.
    // A context, or null with the open's last error left as it set it.
    PDMR_OPEN TryOpen(DWORD access) {
        auto o = reinterpret_cast<PDMR_OPEN>(DMR_Open(reinterpret_cast<DWORD_PTR>(port), access, 0));
        if (o) opens.push_back(o);
        return o;
    }
    PDMR_OPEN Open(DWORD access = kRw) {
        PDMR_OPEN o = TryOpen(access);
        EXPECT_NE(o, nullptr) << "DMR_Open failed with " << GetLastError();
        return o;
    }
    // The context a caller stands for; fake is the test's record for the first three.
    // An access-0 context is a second open beside an owner that holds the access.
    PDMR_OPEN ContextFor(Caller who, DMR_OPEN* fake) {
        switch (who) {
            case Caller::Null:
                return nullptr;
            case Caller::NoPort:
                fake->dwAccess = kRw;
                return fake;
            case Caller::PortClosed:
                fake->pPort = port;
                fake->dwAccess = kRw;
                return fake;
            case Caller::NoAccess:
                return Open(kRw) == nullptr ? nullptr : Open(0);
            case Caller::ReadOnly:
                return Open(GENERIC_READ);
            case Caller::WriteOnly:
                return Open(GENERIC_WRITE);
        }
        return nullptr;
    }
    // Closes a context now (it is then not closed again at teardown).
    BOOL Close(PDMR_OPEN o) {
        Forget(o);
        return DMR_Close(reinterpret_cast<DWORD_PTR>(o));
    }
    // The context is gone without a close of ours (freed by a close elsewhere).
    void Forget(PDMR_OPEN o) { std::erase(opens, o); }

    static DWORD Read(PDMR_OPEN o, void* buf, DWORD n) { return DMR_Read(reinterpret_cast<DWORD_PTR>(o), buf, n); }
    static DWORD Write(PDMR_OPEN o, const void* buf, DWORD n) {
        return DMR_Write(reinterpret_cast<DWORD_PTR>(o), buf, n);
    }
    static DWORD Write(PDMR_OPEN o, std::string_view s) { return Write(o, s.data(), static_cast<DWORD>(s.size())); }

    // The same through the handle, as an application reads and writes: the count, or
    // kFail where the call fails (its last error as the driver left it).
    static DWORD Read(const rig::File& f, void* buf, DWORD n) {
        DWORD got = 0;
        return ReadFile(f.get(), buf, n, &got, nullptr) ? got : kFail;
    }
    static DWORD Write(const rig::File& f, const void* buf, DWORD n) {
        DWORD put = 0;
        return WriteFile(f.get(), buf, n, &put, nullptr) ? put : kFail;
    }
    static DWORD Write(const rig::File& f, std::string_view s) {
        return Write(f, s.data(), static_cast<DWORD>(s.size()));
    }
    // Timeouts set as an application sets them (the backend hears of them too).
    static void SetTimeouts(const rig::File& f, COMMTIMEOUTS to) { EXPECT_TRUE(SetCommTimeouts(f.get(), &to)); }
    static void SetReadTimeouts(const rig::File& f, DWORD interval, DWORD multiplier, DWORD constant) {
        SetTimeouts(f, {interval, multiplier, constant, 0, 0});
    }

    // ---- the receive side, through the real receive pass ----

    // Bytes arriving as the modem sends them: the double delivers them to a service of
    // the dispatch thread's (poll, receive passes, readers woken, EV_RXCHAR raised), run
    // on the calling thread. The ring must have the room.
    void Deliver(std::string_view bytes) {
        const DWORD dropped = DmrTestRxDiscarded(port);
        link.QueueRx(bytes);
        DispatchService(port);
        EXPECT_EQ(link.RxLeft(), 0u) << "the double still holds bytes";
        EXPECT_EQ(DmrTestRxDiscarded(port), dropped) << "the receive ring is full";
    }
    // The same bytes stored by receive passes alone: nobody is woken yet.
    void StoreQuietly(std::string_view bytes) {
        const DWORD dropped = DmrTestRxDiscarded(port);
        link.QueueRx(bytes);
        for (int pass = 0; pass < 4 && link.RxLeft() > 0; ++pass) DispatchReceivePass(port);
        EXPECT_EQ(link.RxLeft(), 0u) << "the double still holds bytes";
        EXPECT_EQ(DmrTestRxDiscarded(port), dropped) << "the receive ring is full";
    }
    // Both ring indices in place, byteAt(i) at the i-th byte from `read`: the ring is
    // emptied at `read`, then `fill` bytes are stored by receive passes (no reader
    // running; nobody woken). The passes' LinkRead calls are in the double's log.
    void ArrangeRing(DWORD read, DWORD fill, UCHAR (*byteAt)(DWORD) = PlainByte) {
        DmrTestPlaceRx(port, read);
        std::string bytes;
        for (DWORD i = 0; i < fill; ++i) bytes.push_back(static_cast<char>(byteAt(i)));
        StoreQuietly(bytes);
        EXPECT_EQ(Fill(), fill) << "more than the ring holds";
    }
    // n raw bytes of the receive ring buffer from position `from`, wrapping.
    std::string RingBytes(DWORD from, DWORD n) {
        std::string s(n, '\0');
        DmrTestPeekRx(port, from, reinterpret_cast<PUCHAR>(s.data()), n);
        return s;
    }
    // Every byte of the ring is zero (a receive clear zeroes all of it).
    bool RingAllZero() { return DmrTestRxAllZero(port) != FALSE; }
    DWORD Fill() const { return DmrTestRxWaiting(port); }
    DWORD RxReadIndex() const { return DmrTestRxRead(port); }
    // Blocks until the ring is drained (a reader took everything), or 5 s.
    bool WaitDrained() {
        return Eventually([&] { return Fill() == 0; });
    }

    // ---- settings and state ----
    void SetTimeouts(const COMMTIMEOUTS& to) { DmrTestSetTimeouts(port, &to); }
    void SetReadTimeouts(DWORD interval, DWORD multiplier, DWORD constant) {
        SetTimeouts({interval, multiplier, constant, 0, 0});
    }
    // Read, edit, store back: for tests where nothing else changes the settings.
    void EditDcb(const std::function<void(DCB&)>& edit) {
        DCB dcb;
        PortGetDcb(port, &dcb);
        edit(dcb);
        DmrTestSetDcb(port, &dcb);
    }
    DWORD State() const { return PortState(port); }
    DWORD Count() const { return PortOpenCount(port); }
    size_t ListLength() const { return DmrTestOpenListLength(port); }
    DWORD TxPending() const { return DmrTestTxPending(port); }
    static DWORD EventData(PDMR_OPEN o) { return DmrTestEventData(o); }

    // ---- the dispatch thread ----
    HANDLE Thread() const { return DmrTestDispatchThread(port); }
    // The dispatch thread sleeps on its event (nothing left to serve).
    bool ThreadIdle() const { return host::WaitersOn(DmrTestDispatchEvent(port)) == 1; }
    // Wakes the thread as the modem's interrupt does and waits until it has polled at
    // least `polls` times in total and gone back to sleep.
    ::testing::AssertionResult WakeAndSettle(size_t polls) {
        if (!Eventually([&] { return ThreadIdle(); }))
            return ::testing::AssertionFailure() << "dispatch thread never idle";
        if (!host::RaiseInterrupt(LINK_SYSINTR_DMR)) return ::testing::AssertionFailure() << "interrupt 0x41 not bound";
        if (!link.WaitFor(rec::Slot::LinkPoll, polls, 5000ms))
            return ::testing::AssertionFailure() << "only " << link.Count(rec::Slot::LinkPoll) << " polls";
        if (!Eventually([&] { return ThreadIdle(); }))
            return ::testing::AssertionFailure() << "dispatch thread did not settle";
        return ::testing::AssertionSuccess();
    }

private:
    static rec::Options LinkOptions(const PortOptions& o) {
        return rec::Options{.bindFlags = o.bindFlags, .install = o.backend == Backend::Recording && o.edit == nullptr};
    }
    // The edited copy of the backend's table, object and list.
    LINK_FUNCS editedFuncs_{};
    LINK_OBJECT editedObject_{};
    LINK_OBJECT* editedObjects_[1] = {};
    LINK_OBJECT_LIST editedList_{};
};

inline SerialPort::SerialPort(PortOptions options) : options_(options), link{LinkOptions(options)} {
    if (options_.edit != nullptr) {
        const bool radio = options_.backend == Backend::Radio;
        editedFuncs_ = radio ? g_RadioLinkFuncs : *link.Funcs();
        options_.edit(editedFuncs_);
        editedObject_ = radio ? g_RadioLinkObject : *link.Object();
        editedObject_.pList = &editedList_;
        editedObject_.pFuncs = &editedFuncs_;
        editedObjects_[0] = &editedObject_;
        editedList_ = radio ? *LinkGetObjectList() : *link.List();
        editedList_.ppObjects = editedObjects_;
        LinkSetObjectListForTest(&editedList_);
    }
}

inline void SerialPort::SetUp() {
    if (options_.boot == Boot::Nothing) {
        host::DebugCaptureStart();
        host::ClearFaults();
        host::RegistryReset();
    } else {
        DeviceRig::SetUp();
        if (HasFatalFailure()) return;
    }
    if (options_.boot != Boot::Device) {
        SetSz(kActiveKey, u"Key", kDriverKey);
        SetDword(kDriverKey, u"DeviceArrayIndex", 0);
        if (options_.boot == Boot::Nothing) SetDword(kDriverKey, u"Priority256", 0x50);
    }
    if (options_.boot == Boot::PortByHand) {
        port = Init();
        ASSERT_NE(port, nullptr);
    } else if (options_.boot == Boot::Device && options_.backend == Backend::Recording) {
        auto inits = link.CallsOf(rec::Slot::LinkInit);
        ASSERT_EQ(inits.size(), 1u);
        port = static_cast<PDMR_PORT>(inits[0].ctx);
        ASSERT_NE(port, nullptr);
    }
    if (options_.openOwner) {
        owner = Open(kRw);
        ASSERT_NE(owner, nullptr);
    }
}

inline void SerialPort::TearDown() {
    for (PDMR_OPEN o : opens) DMR_Close(reinterpret_cast<DWORD_PTR>(o));
    opens.clear();
    if (options_.boot == Boot::PortByHand && port != nullptr) Deinit(port);
    if (options_.boot == Boot::Nothing) {
        host::ClearFaults();
    } else {
        DeviceRig::TearDown();
    }
}

template <PortOptions kOptions>
class SerialPortWith : public SerialPort {
protected:
    SerialPortWith() : SerialPort(kOptions) {}
};

// The recording double, no dispatch thread: the test plays it.
using PortPassiveRig = SerialPortWith<PortOptions{}>;
using CodeRig = PortPassiveRig;
using PortRig = PortPassiveRig;
// The recording double, the port's own dispatch thread from the first open.
using PortLiveRig = SerialPortWith<PortOptions{.bindFlags = LINK_BIND_AT_OPEN}>;
using LiveRig = PortLiveRig;
// Nothing booted: the test initialises the port on the double (UseLink first).
using PortInitRig = SerialPortWith<PortOptions{.boot = Boot::Nothing}>;
// The radio backend over the channel device and the simulated modem.
using RadioPortRig = SerialPortWith<PortOptions{.backend = Backend::Radio}>;

}  // namespace sp
