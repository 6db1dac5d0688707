// "DMR1:" under load, over the simulator's loopback on channel 2: a reader, a writer
// and the dispatch thread under a storm of control codes from other threads while
// access-0 contexts come and go; closes and process ends while a read, a write and a
// comm-event wait are blocked; power down and up while bytes flow.
#include <gtest/gtest.h>

#include <mutex>

#include "dpram/rdo_layout.h"
#include "host/devices.h"
#include "serial/dmr_testing.h"
#include "tests/stress/stress_util.h"
#include "tests/support/modem_view.h"

namespace {

using namespace stress;

// Collects the first few unexpected results of a multi-threaded run.
class Unexpected {
public:
    void Add(const std::string& what) {
        std::lock_guard lock(mu_);
        if (count_++ < 8) text_ += "  " + what + "\n";
    }
    int Count() const {
        std::lock_guard lock(mu_);
        return count_;
    }
    std::string Text() const {
        std::lock_guard lock(mu_);
        return text_;
    }

private:
    mutable std::mutex mu_;
    int count_ = 0;     // mu_
    std::string text_;  // mu_
};

DCB MakeDcb(int kind) {
    DCB d{};
    d.DCBlength = sizeof d;
    d.BaudRate = 115200;
    d.fBinary = 1;
    d.ByteSize = 8;
    d.XonLim = 512;
    d.XoffLim = 128;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fRtsControl = RTS_CONTROL_ENABLE;
    switch (kind) {
        case 1:
            d.fOutX = d.fInX = 1;
            break;
        case 2:
            d.fRtsControl = RTS_CONTROL_HANDSHAKE;
            break;
        case 3:
            d.fDtrControl = DTR_CONTROL_HANDSHAKE;
            break;
        case 4:
            d.fRtsControl = RTS_CONTROL_TOGGLE;
            break;
        case 5:  // XOFF as early as possible, transmission carries on
            d.fInX = 1;
            d.fTXContinueOnXoff = 1;
            d.XoffLim = 65000;
            break;
        case 6:
            d.fRtsControl = RTS_CONTROL_DISABLE;
            d.fDtrControl = DTR_CONTROL_DISABLE;
            break;
        default:
            break;
    }
    return d;
}
constexpr int kDcbKinds = 7;

const COMMTIMEOUTS kTimeouts[] = {
    {MAXDWORD, 0, 0, 0, 0},           // reads return at once; writes without limit
    {0, 0, 0, 0, 0},                  // both without limit
    {MAXDWORD, MAXDWORD, 20, 0, 50},  // wait up to 20 ms for a first byte
    {5, 1, 10, 1, 20},
    {250, 10, 100, 0, 0},  // the port's own defaults
};

// Runs fn on a thread of the emulated system, so the platform counts its blocking waits.
class CeThread {
public:
    explicit CeThread(std::function<void()> fn) : fn_(std::move(fn)) {
        h_ = CreateThread(nullptr, 0, &CeThread::Entry, this, 0, &id_);
    }
    ~CeThread() { Join(30s); }
    bool Started() const { return h_ != nullptr; }
    DWORD Id() const { return id_; }
    uint64_t BlockingWaits() const { return host::BlockingWaitsOfThread(id_); }
    bool Join(std::chrono::milliseconds timeout) {
        if (h_ == nullptr) return true;
        if (WaitForSingleObject(h_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return false;
        CloseHandle(h_);
        h_ = nullptr;
        return true;
    }

private:
    static DWORD Entry(LPVOID self) {
        static_cast<CeThread*>(self)->fn_();
        return 0;
    }
    std::function<void()> fn_;
    HANDLE h_ = nullptr;
    DWORD id_ = 0;
};

// A worker's calls on one handle. It counts itself in before it looks at the stop flag,
// so once the flag is set the closer sees every call that may still start there.
class CallScope {
public:
    CallScope(std::atomic<int>& inside, const std::atomic<bool>& stop) : inside_(inside) {
        inside_.fetch_add(1);
        entered_ = !stop.load();
        if (!entered_) inside_.fetch_sub(1);
    }
    ~CallScope() {
        if (entered_) inside_.fetch_sub(1);
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    explicit operator bool() const { return entered_; }

private:
    std::atomic<int>& inside_;
    bool entered_ = false;
};

// True once every call the workers have under way on h is inside the port and counted
// there. An application must not start a call on a handle it is closing: a call that had
// passed the handle's check but not yet counted itself in would meet a freed context.
bool AllCallsCountedIn(HANDLE h, const std::atomic<int>& inside) {
    auto* open = reinterpret_cast<PDMR_OPEN>(OpenContextOf(h));
    return open != nullptr && DmrTestCallsInProgress(open) == static_cast<DWORD>(inside.load());
}

class SerialStress : public SerialRig {};

// ---------------------------------------------------------------- the storm
TEST_F(SerialStress, ReaderWriterAndDispatchHoldUnderAStormOfControlCodes) {
    Ops ops;
    Unexpected bad;
    HANDLE owner = CreateFileW(u"DMR1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(owner, INVALID_HANDLE_VALUE);
    HANDLE watcher = CreateFileW(u"DMR1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(watcher, INVALID_HANDLE_VALUE);
    DCB d = MakeDcb(0);
    ASSERT_TRUE(SetCommState(owner, &d));
    ASSERT_TRUE(SetCommTimeouts(owner, const_cast<COMMTIMEOUTS*>(&kTimeouts[2])));

    std::atomic<bool> stop{false};
    std::atomic<int> ownerCalls{0}, watcherCalls{0};
    std::atomic<uint64_t> framesSent{0};
    FrameChecker frames;  // the reader's alone until it is joined

    std::thread writer([&] {
        FrameSource src;
        std::mt19937 rng(1);
        uint64_t sent = 0;
        while (true) {
            CallScope call(ownerCalls, stop);
            if (!call) break;
            const DWORD n = 1 + rng() % 700;
            DWORD done = 0;
            if (!WriteFile(owner, src.Peek(n), n, &done, nullptr)) {
                if (!stop.load()) bad.Add("WriteFile failed, error " + std::to_string(GetLastError()));
                break;
            }
            if (done > n) bad.Add("WriteFile reported more than asked");
            src.Consume(done);
            sent += done;
            framesSent.store(sent / kFrameBytes);
            ops.Add();
        }
    });
    std::thread reader([&] {
        std::mt19937 rng(2);
        uint8_t buf[8192];
        while (true) {
            CallScope call(ownerCalls, stop);
            if (!call) break;
            const DWORD want = 1 + rng() % sizeof buf;
            DWORD got = 0;
            if (!ReadFile(owner, buf, want, &got, nullptr)) {
                if (!stop.load()) bad.Add("ReadFile failed, error " + std::to_string(GetLastError()));
                break;
            }
            if (got > want) bad.Add("ReadFile reported more than asked");
            frames.Feed(buf, got);
            ops.Add();
        }
    });
    // Comm-event waits on the owner and on an access-0 context; each ends with the
    // events of its mask, or with none when the mask was changed under it.
    auto waiter = [&](HANDLE h, std::atomic<int>& calls) {
        while (true) {
            CallScope call(calls, stop);
            if (!call) break;
            DWORD events = 0xFFFFFFFF, ret = 0;
            BOOL ok = Ioctl(h, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, 4, &ret);
            ops.Add();
            if (stop.load()) break;
            if (ok) {
                if (events & ~(EV_RXCHAR | EV_TXEMPTY)) bad.Add("wait delivered an event never raised");
            } else if (GetLastError() == ERROR_INVALID_PARAMETER) {
                if (events != 0 || ret != 4) bad.Add("a refused wait must write 0 and count 4");
                std::this_thread::sleep_for(1ms);  // the storm cleared the mask
            } else {
                bad.Add("wait failed, error " + std::to_string(GetLastError()));
                break;
            }
        }
    };
    std::thread ownerWaiter(waiter, owner, std::ref(ownerCalls));
    std::thread watcherWaiter(waiter, watcher, std::ref(watcherCalls));

    // The storm: every setting, status and purge code, on the owner and, for the codes
    // an access-0 context may use, on a context without access.
    auto storm = [&](unsigned seed) {
        std::mt19937 rng(seed);
        uint64_t i = 0;
        while (!stop.load()) {
            const unsigned op = rng() % 16;
            ++i;
            if (i % 64 == 0) {
                // Lift any hold: a hold taken under XON/XOFF survives the switch to a DCB
                // without it, and only SET_XON under XON/XOFF lifts it again.
                DCB x = MakeDcb(1);
                if (!SetCommState(owner, &x) || !Ioctl(owner, IOCTL_SERIAL_SET_XON, nullptr, 0))
                    bad.Add("lifting the hold failed");
            }
            switch (op) {
                case 0: {
                    DCB dcb = MakeDcb(static_cast<int>(rng() % kDcbKinds));
                    if (!Ioctl(owner, IOCTL_SERIAL_SET_DCB, &dcb, sizeof dcb)) bad.Add("SET_DCB refused");
                    break;
                }
                case 1: {
                    DCB dcb{};
                    DWORD ret = 0;
                    if (!Ioctl(owner, IOCTL_SERIAL_GET_DCB, nullptr, 0, &dcb, sizeof dcb, &ret) || ret != sizeof dcb ||
                        dcb.DCBlength != sizeof dcb)
                        bad.Add("GET_DCB");
                    break;
                }
                case 2: {
                    const COMMTIMEOUTS& t = kTimeouts[rng() % std::size(kTimeouts)];
                    if (!Ioctl(owner, IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t)) bad.Add("SET_TIMEOUTS refused");
                    break;
                }
                case 3: {
                    const DWORD mask = rng() % 16;  // every combination of the four purge bits
                    if (!Ioctl(owner, IOCTL_SERIAL_PURGE, &mask, 4)) bad.Add("PURGE refused");
                    break;
                }
                case 4: {
                    static const DWORD kMasks[] = {0, EV_RXCHAR, EV_TXEMPTY, EV_RXCHAR | EV_TXEMPTY};
                    const DWORD m = kMasks[rng() % 4];
                    HANDLE h = (rng() & 1) ? owner : watcher;
                    if (!Ioctl(h, IOCTL_SERIAL_SET_WAIT_MASK, &m, 4)) bad.Add("SET_WAIT_MASK refused");
                    DWORD back = 0, ret = 0;
                    if (!Ioctl(h, IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, &back, 4, &ret) || ret != 4)
                        bad.Add("GET_WAIT_MASK");
                    break;
                }
                case 5: {
                    SERIAL_DEV_STATUS st{};
                    DWORD ret = 0;
                    if (!Ioctl(owner, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &st, sizeof st, &ret) ||
                        ret != sizeof st || st.ComStat.cbInQue >= 0x10000u || st.Errors != 0)
                        bad.Add("GET_COMMSTATUS");
                    break;
                }
                case 6:
                    if (!Ioctl(owner, IOCTL_DMR_POLL, nullptr, 0)) bad.Add("POLL refused");
                    break;
                case 7:
                    if (!Ioctl(owner, (rng() & 1) ? IOCTL_SERIAL_SET_XOFF : IOCTL_SERIAL_SET_XON, nullptr, 0))
                        bad.Add("SET_XOFF/XON refused");
                    break;
                case 8: {
                    DWORD ms = 0, ret = 0;
                    HANDLE h = (rng() & 1) ? owner : watcher;
                    if (!Ioctl(h, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &ms, 4, &ret) ||
                        ms != (MS_DSR_ON | MS_RLSD_ON))
                        bad.Add("GET_MODEMSTATUS");
                    break;
                }
                case 9: {
                    COMMPROP p{};
                    COMMTIMEOUTS t{};
                    DWORD ret = 0;
                    if (!Ioctl(watcher, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, &p, sizeof p, &ret) ||
                        !Ioctl(watcher, IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, &t, sizeof t, &ret))
                        bad.Add("exempt codes on an access-0 context");
                    break;
                }
                case 10: {
                    static const DWORD kLines[] = {IOCTL_SERIAL_SET_RTS, IOCTL_SERIAL_CLR_RTS, IOCTL_SERIAL_SET_DTR,
                                                   IOCTL_SERIAL_CLR_DTR};
                    // Refused with ERROR_INVALID_PARAMETER while the line is under handshake.
                    if (!Ioctl(owner, kLines[rng() % 4], nullptr, 0) && GetLastError() != ERROR_INVALID_PARAMETER)
                        bad.Add("line code: error " + std::to_string(GetLastError()));
                    break;
                }
                case 11: {
                    const uint8_t c = static_cast<uint8_t>(rng());
                    SERIAL_QUEUE_SIZES q{4096, 4096};
                    if (!Ioctl(owner, IOCTL_SERIAL_IMMEDIATE_CHAR, &c, 1) ||
                        !Ioctl(owner, IOCTL_SERIAL_SET_QUEUE_SIZE, &q, sizeof q) ||
                        !Ioctl(owner, IOCTL_SERIAL_SET_BREAK_ON, nullptr, 0) ||
                        !Ioctl(owner, IOCTL_SERIAL_SET_BREAK_OFF, nullptr, 0))
                        bad.Add("immediate char, queue size or break refused");
                    break;
                }
                case 12: {
                    // A code that needs access, on the context without it.
                    DCB dcb{};
                    DWORD ret = 0;
                    if (Ioctl(watcher, IOCTL_SERIAL_GET_DCB, nullptr, 0, &dcb, sizeof dcb, &ret) ||
                        GetLastError() != ERROR_INVALID_ACCESS)
                        bad.Add("GET_DCB without access must be refused with ERROR_INVALID_ACCESS");
                    break;
                }
                default: {
                    // Short buffers are refused, nothing changes.
                    DWORD small = 0, ret = 0x5A5A;
                    if (Ioctl(owner, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &small, 4, &ret) ||
                        GetLastError() != ERROR_INVALID_PARAMETER || ret != 0x5A5A)
                        bad.Add("short output buffer");
                    break;
                }
            }
            ops.Add();
        }
    };
    std::thread storm1(storm, 11u), storm2(storm, 12u);

    // Access-0 contexts come and go beside the owner; a second owner is refused.
    std::thread churn([&] {
        while (!stop.load()) {
            HANDLE h = CreateFileW(u"DMR1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE) {
                bad.Add("access-0 open failed");
                break;
            }
            const DWORD m = EV_TXEMPTY;
            DWORD ms = 0, ret = 0;
            if (!Ioctl(h, IOCTL_SERIAL_SET_WAIT_MASK, &m, 4) ||
                !Ioctl(h, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &ms, 4, &ret))
                bad.Add("exempt codes on a fresh access-0 context");
            if (!CloseHandle(h)) bad.Add("access-0 close failed");
            HANDLE second = CreateFileW(u"DMR1:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (second != INVALID_HANDLE_VALUE || GetLastError() != ERROR_INVALID_ACCESS) {
                bad.Add("a second owner was not refused with ERROR_INVALID_ACCESS");
                if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
            }
            ops.Add(6);
        }
    });

    const Deadline deadline;
    while (!deadline.Passed()) std::this_thread::sleep_for(10ms);
    stop = true;
    storm1.join();
    storm2.join();
    churn.join();
    // Closing the two contexts releases whatever is still blocked in them, once no call
    // is left between the handle and the port.
    EXPECT_TRUE(WaitUntil([&] {
        return AllCallsCountedIn(owner, ownerCalls) && AllCallsCountedIn(watcher, watcherCalls);
    })) << "a call never reached the port";
    EXPECT_TRUE(CloseHandle(owner));
    EXPECT_TRUE(CloseHandle(watcher));
    writer.join();
    reader.join();
    ownerWaiter.join();
    watcherWaiter.join();

    EXPECT_EQ(bad.Count(), 0) << bad.Text();
    EXPECT_GT(frames.Frames(), 0u) << "no frame made it through the storm";
    EXPECT_LE(frames.Frames(), framesSent.load() + 1);
    EXPECT_EQ(frames.Disorder(), 0u) << "a byte came back twice or out of order";
    std::printf("storm: %llu frames sent, %llu received whole, %llu lost to purges and filters\n",
                static_cast<unsigned long long>(framesSent.load()), static_cast<unsigned long long>(frames.Frames()),
                static_cast<unsigned long long>(frames.Gaps()));
    EXPECT_TRUE(CensusReturnsTo(booted));

    // The port comes out of it whole: a fresh open carries bytes exactly. What the
    // modem still had on its way back belongs to the old session; let it arrive first.
    rig::File again(u"DMR1:", GENERIC_READ | GENERIC_WRITE);
    ASSERT_TRUE(again.valid());
    ASSERT_TRUE(SetTimeouts(again.get(), MAXDWORD, 0, 0, 0, 5000));
    ASSERT_TRUE(WaitUntil([&] {
        uint8_t old[4096];
        DWORD n = 0;
        EXPECT_TRUE(ReadFile(again.get(), old, sizeof old, &n, nullptr));
        return n == 0 && modem.Idle(2) && modem::RxWaiting(2) == 0;
    }));
    ASSERT_TRUE(PurgeComm(again.get(), PURGE_RXCLEAR));
    ASSERT_TRUE(SetTimeouts(again.get(), 0, 0, 5000, 0, 5000));
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(again.get(), "after the storm", 15, &done, nullptr));
    ASSERT_EQ(done, 15u);
    char buf[15] = {};
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(again.get(), buf, 15, &got, nullptr));
    EXPECT_EQ(std::string(buf, got), "after the storm");
    ops.Report("control-code storm");
}

// ---------------------------------------------------------------- closes under blocked calls
struct BlockedCalls {
    BOOL readOk = FALSE, writeOk = FALSE, waitOk = TRUE;
    DWORD readGot = 0xFFFFFFFF, writeDone = 0xFFFFFFFF, waitEvents = 0xFFFFFFFF;
};

// Starts a read, a write and a comm-event wait that all block on `h`, and returns once
// each of their threads sleeps in a wait.
std::vector<std::unique_ptr<CeThread>> BlockThreeCalls(HANDLE h, BlockedCalls& out, const std::vector<uint8_t>& data) {
    std::vector<std::unique_ptr<CeThread>> t;
    t.push_back(std::make_unique<CeThread>([&out, h] {
        uint8_t buf[64];
        out.readOk = ReadFile(h, buf, sizeof buf, &out.readGot, nullptr);
    }));
    t.push_back(std::make_unique<CeThread>([&out, h, &data] {
        out.writeOk = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &out.writeDone, nullptr);
    }));
    t.push_back(std::make_unique<CeThread>([&out, h] {
        DWORD ret = 0;
        out.waitOk = Ioctl(h, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &out.waitEvents, 4, &ret);
    }));
    for (auto& th : t) EXPECT_TRUE(th->Started());
    auto* open = reinterpret_cast<PDMR_OPEN>(OpenContextOf(h));
    EXPECT_NE(open, nullptr);
    if (open == nullptr) return t;
    EXPECT_TRUE(WaitUntil([&] {
        PDMR_PORT p = DmrTestPortOf(open);
        return host::WaitersOn(DmrTestReadEvent(p)) >= 1 && host::WaitersOn(DmrTestWriteEvent(p)) >= 1 &&
               host::WaitersOn(DmrTestCommEvent(open)) >= 1;
    })) << "the read, the write and the wait all block";
    return t;
}

TEST_F(SerialStress, ClosesWhileAReadAWriteAndAWaitAreBlocked) {
    Ops ops;
    // The modem takes nothing, so a write without a budget waits for ever for room.
    modem.SetStall(2, true, false);
    const std::vector<uint8_t> data(1000, 'w');
    const Deadline deadline;
    int rounds = 0;
    while (!deadline.Passed() && rounds < 200) {
        // Every other round an access-0 context keeps the port open past the close.
        rig::File anchor;
        if (rounds % 2) anchor = rig::File(u"DMR1:", 0);
        HANDLE h = CreateFileW(u"DMR1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(SetTimeouts(h, 0, 0, 0, 0, 0));
        const DWORD mask = EV_RXCHAR;
        ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_SET_WAIT_MASK, &mask, 4));
        BlockedCalls r;
        auto threads = BlockThreeCalls(h, r, data);
        const auto t0 = Clock::now();
        EXPECT_TRUE(CloseHandle(h));
        for (auto& th : threads) EXPECT_TRUE(th->Join(10s)) << "a blocked call did not end after the close";
        EXPECT_LT(Clock::now() - t0, 10s);
        EXPECT_TRUE(r.readOk) << "a released read returns what it copied";
        EXPECT_EQ(r.readGot, 0u);
        EXPECT_TRUE(r.writeOk);
        EXPECT_LE(r.writeDone, 255u) << "at most the ring's room was taken";
        EXPECT_EQ(r.waitEvents, 0u) << "a released wait reports no event";
        ops.Add(5);
        ++rounds;
        if (HasFailure()) break;
    }
    modem.SetStall(2, false, false);
    EXPECT_GE(rounds, 1);
    EXPECT_TRUE(CensusReturnsTo(booted));
    ops.Report("close under blocked calls");
}

TEST_F(SerialStress, ProcessEndsWhileItsCallsAreBlocked) {
    Ops ops;
    modem.SetStall(2, true, false);
    const std::vector<uint8_t> data(1000, 'p');
    const Deadline deadline;
    int rounds = 0;
    const DWORD process = 7;
    while (!deadline.Passed() && rounds < 200) {
        rig::File anchor;
        if (rounds % 2) anchor = rig::File(u"DMR1:", 0);  // a context of process 0
        host::SetCurrentProcess(process);
        HANDLE h = CreateFileW(u"DMR1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        host::SetCurrentProcess(0);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(SetTimeouts(h, 0, 0, 0, 0, 0));
        const DWORD mask = EV_RXCHAR;
        ASSERT_TRUE(Ioctl(h, IOCTL_SERIAL_SET_WAIT_MASK, &mask, 4));
        BlockedCalls r;
        auto threads = BlockThreeCalls(h, r, data);
        EXPECT_EQ(host::EndProcess(process), 1) << "the process's one handle is closed";
        for (auto& th : threads) EXPECT_TRUE(th->Join(10s)) << "a blocked call outlived its process";
        EXPECT_TRUE(r.readOk);
        EXPECT_EQ(r.readGot, 0u);
        EXPECT_TRUE(r.writeOk);
        EXPECT_EQ(r.waitEvents, 0u);
        if (anchor.valid()) {
            DWORD ms = 0, ret = 0;
            EXPECT_TRUE(Ioctl(anchor.get(), IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &ms, 4, &ret))
                << "the other process's context still works";
        }
        // The owner slot is free again.
        rig::File next(u"DMR1:", GENERIC_READ | GENERIC_WRITE);
        EXPECT_TRUE(next.valid()) << "error " << GetLastError();
        ops.Add(6);
        ++rounds;
        if (HasFailure()) break;
    }
    modem.SetStall(2, false, false);
    EXPECT_GE(rounds, 1);
    EXPECT_TRUE(CensusReturnsTo(booted));
    ops.Report("process end under blocked calls");
}

// ---------------------------------------------------------------- power during traffic
TEST_F(SerialStress, PowerDownAndUpDuringTrafficLosesNothing) {
    Ops ops;
    rig::File port(u"DMR1:", GENERIC_READ | GENERIC_WRITE);
    ASSERT_TRUE(port.valid());
    // Reads wait up to 20 ms for a first byte; writes have no limit.
    ASSERT_TRUE(SetTimeouts(port.get(), MAXDWORD, MAXDWORD, 20, 0, 0));
    const uint64_t seed = 77;
    std::atomic<bool> sending{true};
    std::atomic<uint64_t> sent{0}, received{0};
    // The line has no flow control of its own (the backend carries neither XON/XOFF nor
    // the handshake lines), so a reader that falls behind by a whole receive ring loses
    // bytes by design. The writer keeps within a window well below the ring instead.
    constexpr uint64_t kWindow = 32 * 1024;
    std::thread writer([&] {
        std::mt19937 rng(3);
        uint8_t buf[2048];
        uint64_t pos = 0;
        while (sending.load()) {
            if (pos - received.load() > kWindow) {
                std::this_thread::yield();
                continue;
            }
            const DWORD n = 1 + rng() % sizeof buf;
            for (DWORD k = 0; k < n; ++k) buf[k] = StreamByte(seed, pos + k);
            DWORD done = 0;
            ASSERT_TRUE(WriteFile(port.get(), buf, n, &done, nullptr));
            ASSERT_EQ(done, n) << "a write without a budget takes everything";
            pos += done;
            sent.store(pos);
            ops.Add();
        }
    });
    ExactChecker check(seed);
    std::thread power([&] {
        std::mt19937 rng(4);
        while (sending.load()) {
            host::PowerDownAll();
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
            host::PowerUpAll();
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
            ops.Add(2);
        }
    });
    uint8_t buf[8192];
    const Deadline deadline;
    while (!deadline.Passed()) {
        DWORD got = 0;
        ASSERT_TRUE(ReadFile(port.get(), buf, sizeof buf, &got, nullptr));
        check.Feed(buf, got);
        received.store(check.Received());
        ops.Add();
    }
    // Stop sending, but keep reading: the writer's last write needs the loop to run.
    sending = false;
    power.join();
    std::atomic<bool> writerDone{false};
    std::thread joiner([&] {
        writer.join();
        writerDone = true;
    });
    const auto drainBy = Clock::now() + 30s;
    while (Clock::now() < drainBy && !(writerDone.load() && check.Received() >= sent.load())) {
        DWORD got = 0;
        ASSERT_TRUE(ReadFile(port.get(), buf, sizeof buf, &got, nullptr));
        check.Feed(buf, got);
        received.store(check.Received());
    }
    if (!writerDone.load()) {
        const DWORD mask = PURGE_TXABORT;  // release it so the test can end and say so
        Ioctl(port.get(), IOCTL_SERIAL_PURGE, &mask, 4);
    }
    joiner.join();
    EXPECT_TRUE(writerDone.load()) << "the last write never ended";
    EXPECT_GT(sent.load(), 0u);
    auto* open = reinterpret_cast<PDMR_OPEN>(OpenContextOf(port.get()));
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(check.Received(), sent.load())
        << "power cycles lose or add no byte; the port discarded " << DmrTestRxDiscarded(DmrTestPortOf(open));
    EXPECT_EQ(check.Mismatches(), 0u) << "first wrong byte at " << check.FirstMismatch();
    EXPECT_EQ(host::ModemRead16(host::Window::Dpram, DPRAM_HOST_READY), 1u) << "the host is up again";
    ops.Report("power cycles during traffic");
}

}  // namespace
