// The control codes as an application meets them: "DMR1:" opened through the device
// manager on the radio backend, codes through DeviceIoControl and the serial functions,
// bytes put into and taken out of channel 2 on the modem's side of the DPRAM.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/serial/ioctl_table.h"
#include "tests/support/modem_view.h"

namespace {

using namespace sp;

constexpr int kChannel = 2;
// ModemSends raises this after filling the channel; the poll-code test at the end leaves it out on
// purpose.
constexpr DWORD kDispatchIntr = 0x41;

// Filled by Control with kErrSentinel and kCountSentinel beforehand, so a field the call left
// alone differs from one it set to 0.
struct Answer {
    BOOL ok;
    DWORD error;
    DWORD actual;
};

Answer Control(HANDLE h, DWORD code, const void* in, DWORD lenIn, void* out, DWORD lenOut) {
    Answer a{};
    a.actual = kCountSentinel;
    // Set right before the call and read back right after it, because another system call in
    // between could overwrite the thread's last error.
    SetLastError(kErrSentinel);
    a.ok = DeviceIoControl(h, code, const_cast<void*>(in), lenIn, out, lenOut, &a.actual, nullptr);
    a.error = GetLastError();
    return a;
}

// The modem stores bytes into channel 2 and raises the port's interrupt.
void ModemSends(std::string_view bytes) {
    // The bytes must be in the channel before the interrupt is raised, or the port could look and
    // find nothing. An ASSERT here returns only from this helper, not from the test that called
    // it.
    ASSERT_EQ(modem::FillRx(kChannel, bytes), bytes.size());
    ASSERT_TRUE(host::RaiseInterrupt(kDispatchIntr));
}

// Bytes waiting to be read, taken from ClearCommError. The error word starts at 0xFF, so finding 0
// proves the call wrote it. Tests poll this through Eventually, and each poll repeats both checks.
DWORD InQueue(HANDLE h) {
    COMSTAT cs{};
    DWORD errors = 0xFFu;
    EXPECT_TRUE(ClearCommError(h, &errors, &cs));
    EXPECT_EQ(errors, 0u);
    return cs.cbInQue;
}

using UserParam = std::tuple<CodeCase, bool>;

// Runs each row of Cases() twice, once on a handle with read and write access and once on a handle
// opened with access 0. The row's list of backend calls is not compared here; only the answer and
// the output bounds are.
class UserCodeTable : public RadioPortRig, public ::testing::WithParamInterface<UserParam> {};

TEST_P(UserCodeTable, EveryCodeAsItsRowSays) {
    const auto& [c, owner] = GetParam();
    // Opened in both variants, so the access-0 handle is a second context on a port that already
    // has an owner.
    rig::File ownerFile(u"DMR1:", kRw);
    ASSERT_TRUE(ownerFile.valid());
    rig::File control;
    if (!owner) {
        control = rig::File(u"DMR1:", 0);
        ASSERT_TRUE(control.valid());
    }
    HANDLE h = owner ? ownerFile.get() : control.get();
    std::vector<uint8_t> in = c.in;
    // Eight guard bytes follow the length given to the driver. For GetCommStatus, outLen is 16, so
    // the buffer has 24 bytes and bytes 16 to 23 must still be 0xEE afterwards. The buffer is
    // never empty, so the pointer passed below is chosen by outLen.
    std::vector<uint8_t> out(c.outLen + 8, 0xEE);
    Answer a = Control(h, c.code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                       c.outLen ? out.data() : nullptr, c.outLen);
    // A code that is not exempt is refused before it touches the count: SetBreakOn on the access-0
    // handle gives FALSE, ERROR_INVALID_ACCESS and kCountSentinel. An exempt row falls through and
    // must answer as it does for the owner, so WaitOnMask still fails with ERROR_INVALID_PARAMETER
    // and a count of 4.
    if (!owner && !c.exempt) {
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.error, static_cast<DWORD>(ERROR_INVALID_ACCESS));
        EXPECT_EQ(a.actual, kCountSentinel);
        return;
    }
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.error, c.error);
    EXPECT_EQ(a.actual, c.actual);
    EXPECT_TRUE(std::all_of(out.begin() + c.outLen, out.end(), [](uint8_t b) { return b == 0xEE; }));
}

INSTANTIATE_TEST_SUITE_P(EveryCode, UserCodeTable, ::testing::Combine(::testing::ValuesIn(Cases()), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<UserParam>& info) {
                             // Gives names such as SetBreakOn_Owner and SetBreakOn_NoAccess; the
                             // row names must stay unique, since gtest rejects duplicates.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_Owner" : "_NoAccess");
                         });

// ---- what the radio backend answers ----

TEST_F(RadioPortRig, RadioBackendAnswersAnUnknownCodeWithTrueAndNoOutput) {
    rig::File f(u"DMR1:", kRw);
    ASSERT_TRUE(f.valid());
    uint8_t out[12];
    std::memset(out, 0xEE, sizeof out);
    uint8_t in[3] = {1, 2, 3};
    Answer a = Control(f.get(), 0x00220010u, in, sizeof in, out, sizeof out);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.error, kErrSentinel);
    // TRUE alone does not mean there is output: neither the count nor any of the 12 bytes offered
    // is written.
    EXPECT_EQ(a.actual, kCountSentinel);
    for (uint8_t b : out) EXPECT_EQ(b, 0xEE);
    // Without access the same code is refused before the backend is asked.
    rig::File control(u"DMR1:", 0);
    a = Control(control.get(), 0x00220010u, in, sizeof in, out, sizeof out);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, static_cast<DWORD>(ERROR_INVALID_ACCESS));
}

TEST_F(RadioPortRig, RadioBackendReportsItsLinesAndProperties) {
    rig::File f(u"DMR1:", 0);  // none of these needs access
    ASSERT_TRUE(f.valid());
    DWORD modemStatus = 0;
    EXPECT_TRUE(GetCommModemStatus(f.get(), &modemStatus));
    EXPECT_EQ(modemStatus, MS_DSR_ON | MS_RLSD_ON);

    COMMPROP p;
    // A byte the call leaves unwritten stays 0xCC and fails the whole-record comparison below.
    std::memset(&p, 0xCC, sizeof p);
    EXPECT_TRUE(GetCommProperties(f.get(), &p));
    EXPECT_EQ(p.wPacketLength, 0xFFFF);
    EXPECT_EQ(p.wPacketVersion, 0xFFFF);
    EXPECT_EQ(p.dwServiceMask, SP_SERIALCOMM);
    EXPECT_EQ(p.dwMaxTxQueue, 64u);
    EXPECT_EQ(p.dwMaxRxQueue, 0u);
    EXPECT_EQ(p.dwMaxBaud, BAUD_115200);
    EXPECT_EQ(p.dwProvSubType, PST_RS232);
    EXPECT_EQ(p.dwProvCapabilities, 0xA7u);
    EXPECT_EQ(p.dwSettableParams, 0x7Fu);
    EXPECT_EQ(p.dwSettableBaud, BAUD_115200);
    EXPECT_EQ(p.wSettableData, 0);
    EXPECT_EQ(p.wSettableStopParity, 0x1E05);
    // Every member not named above is 0: compare the whole record.
    COMMPROP want;
    std::memset(&want, 0, sizeof want);  // padding included
    want.wPacketLength = 0xFFFF;
    want.wPacketVersion = 0xFFFF;
    want.dwServiceMask = SP_SERIALCOMM;
    want.dwMaxTxQueue = 64;
    want.dwMaxBaud = BAUD_115200;
    want.dwProvSubType = PST_RS232;
    want.dwProvCapabilities = 0xA7;
    want.dwSettableParams = 0x7F;
    want.dwSettableBaud = BAUD_115200;
    want.wSettableStopParity = 0x1E05;
    EXPECT_EQ(std::memcmp(&p, &want, sizeof p), 0);

    // The port's timeouts when no one has set any. By the usual COMMTIMEOUTS rule a 16-byte read
    // gets 10 * 16 + 100 = 260 ms in total, and two zero write values mean a write has no total
    // timeout.
    COMMTIMEOUTS to{};
    EXPECT_TRUE(GetCommTimeouts(f.get(), &to));
    EXPECT_EQ(to.ReadIntervalTimeout, 250u);
    EXPECT_EQ(to.ReadTotalTimeoutMultiplier, 10u);
    EXPECT_EQ(to.ReadTotalTimeoutConstant, 100u);
    EXPECT_EQ(to.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(to.WriteTotalTimeoutConstant, 0u);

    // The DCB needs access.
    DCB dcb{};
    SetLastError(0);
    EXPECT_FALSE(GetCommState(f.get(), &dcb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ACCESS));
    // Reading the timeouts is open to this handle, but changing them needs access, as the exempt
    // column of the table has it.
    COMMTIMEOUTS mine{1, 1, 1, 1, 1};
    EXPECT_FALSE(SetCommTimeouts(f.get(), &mine));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ACCESS));
}

TEST_F(RadioPortRig, LineSettingsRoundTripThroughTheApplicationCalls) {
    rig::File f(u"DMR1:", kRw);
    ASSERT_TRUE(f.valid());
    DCB dcb{};
    ASSERT_TRUE(GetCommState(f.get(), &dcb));
    EXPECT_EQ(dcb.DCBlength, 28u);
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));
    EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE));
    dcb.BaudRate = 115200;
    dcb.Parity = EVENPARITY;
    dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    ASSERT_TRUE(SetCommState(f.get(), &dcb));
    DCB back{};
    ASSERT_TRUE(GetCommState(f.get(), &back));
    // The whole record is compared, so the members this test did not change must come back
    // unaltered too.
    EXPECT_EQ(std::memcmp(&back, &dcb, sizeof dcb), 0);
    // DTR is the handshake's now.
    SetLastError(0);
    EXPECT_FALSE(EscapeCommFunction(f.get(), CLRDTR));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // RTS was left at RTS_CONTROL_ENABLE, so it can still be set by hand; the refusal concerns
    // only the line under handshake.
    EXPECT_TRUE(EscapeCommFunction(f.get(), SETRTS));
    EXPECT_TRUE(EscapeCommFunction(f.get(), SETBREAK));
    EXPECT_TRUE(EscapeCommFunction(f.get(), CLRBREAK));
    EXPECT_TRUE(EscapeCommFunction(f.get(), SETIR));
    EXPECT_TRUE(EscapeCommFunction(f.get(), CLRIR));
    EXPECT_TRUE(TransmitCommChar(f.get(), 'Z'));
    EXPECT_TRUE(modem::PeekTx(kChannel).empty()) << "the immediate character is swallowed by this backend";
    EXPECT_TRUE(SetupComm(f.get(), 8192, 8192));
}

// ---- bytes from the modem ----

TEST_F(RadioPortRig, CommStatusCountsWhatTheModemSentAndReceiveClearEmptiesIt) {
    rig::File f(u"DMR1:", kRw);
    ASSERT_TRUE(f.valid());
    EXPECT_EQ(InQueue(f.get()), 0u);
    ModemSends("hello modem");
    // The bytes reach the port's queue some time after the interrupt, so the count is polled;
    // "hello modem" is 11 bytes.
    ASSERT_TRUE(Eventually([&] { return InQueue(f.get()) == 11; }));

    ASSERT_TRUE(PurgeComm(f.get(), PURGE_RXCLEAR));
    // Checked once, without polling: the clear must be complete when PurgeComm returns.
    EXPECT_EQ(InQueue(f.get()), 0u);

    ModemSends("next");
    // Waiting for exactly 4 also shows the purge held: had the old bytes survived, the count would
    // be 11 + 4 = 15.
    ASSERT_TRUE(Eventually([&] { return InQueue(f.get()) == 4; }));
    // MAXDWORD with zero totals makes a read return at once with whatever is queued. The 4 bytes
    // must therefore have arrived first, and the 16-byte read does not wait for 12 more.
    COMMTIMEOUTS to{MAXDWORD, 0, 0, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(f.get(), &to));
    char buf[16] = {};
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(f.get(), buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(std::string(buf, got), "next") << "nothing of the cleared bytes comes back";
}

TEST_F(RadioPortRig, WaitCommEventForReceivedBytes) {
    rig::File f(u"DMR1:", kRw);
    ASSERT_TRUE(f.valid());
    ASSERT_TRUE(SetCommMask(f.get(), EV_RXCHAR));
    auto waiter = std::async(std::launch::async, [&] {
        // A start value that is no expected result, so the check below proves the wait wrote the
        // event word.
        DWORD ev = 0xDEAD;
        BOOL ok = WaitCommEvent(f.get(), &ev, nullptr);
        return std::make_pair(ok, ev);
    });
    EXPECT_TRUE(StillRunning(waiter, 100ms));
    ModemSends("!");
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    auto [ok, ev] = waiter.get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(ev, EV_RXCHAR);
}

TEST_F(RadioPortRig, WaitCommEventForTheEndOfAWriteOnAnotherHandle) {
    rig::File writer(u"DMR1:", GENERIC_WRITE);
    // Access 0 is enough here, since setting the mask and waiting are exempt codes. The mask is
    // set on this handle only, yet the write that ends its wait goes through the other one.
    rig::File watcher(u"DMR1:", 0);
    ASSERT_TRUE(writer.valid() && watcher.valid());
    ASSERT_TRUE(SetCommMask(watcher.get(), EV_TXEMPTY));
    auto waiter = std::async(std::launch::async, [&] {
        DWORD ev = 0;
        BOOL ok = WaitCommEvent(watcher.get(), &ev, nullptr);
        return std::make_pair(ok, ev);
    });
    EXPECT_TRUE(StillRunning(waiter, 100ms));
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(writer.get(), "AT\r", 3, &written, nullptr));
    EXPECT_EQ(written, 3u);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    auto [ok, ev] = waiter.get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(ev, EV_TXEMPTY);
    EXPECT_EQ(modem::TakeTxString(kChannel), "AT\r");
}

TEST_F(RadioPortRig, SetCommMaskFromAnotherThreadEndsAWaitCommEvent) {
    rig::File f(u"DMR1:", kRw);
    ASSERT_TRUE(f.valid());
    ASSERT_TRUE(SetCommMask(f.get(), EV_RXCHAR));
    auto waiter = std::async(std::launch::async, [&] {
        DWORD ev = 0xDEAD;
        BOOL ok = WaitCommEvent(f.get(), &ev, nullptr);
        return std::make_pair(ok, ev);
    });
    // The mask change must find the wait asleep: a wait begun after it would stay.
    auto* open = reinterpret_cast<PDMR_OPEN>(rig::OpenContextOf(f.get()));
    ASSERT_NE(open, nullptr);
    EXPECT_TRUE(WaitBlocked(DmrTestCommEvent(open))) << "the wait never began";
    EXPECT_TRUE(StillRunning(waiter, 100ms));
    // EV_RXCHAR stays in the new mask, so it is the change itself that ends the wait, not the loss
    // of the awaited event.
    ASSERT_TRUE(SetCommMask(f.get(), EV_RXCHAR | EV_TXEMPTY));
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    auto [ok, ev] = waiter.get();
    EXPECT_TRUE(ok);
    // A wait ended this way succeeds with no event bits, so a caller must accept 0 as a valid
    // result.
    EXPECT_EQ(ev, 0u);
}

TEST_F(RadioPortRig, ClosingTheHandleEndsAWaitCommEvent) {
    // Keeps the port open across the close below. The notice tests show the other outcome: when
    // the open count drops to 0, the wait fails with ERROR_INVALID_HANDLE.
    rig::File keeper(u"DMR1:", kRw);
    HANDLE h = CreateFileW(u"DMR1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
    auto waiter = std::async(std::launch::async, [&] {
        DWORD ev = 0xDEAD;
        BOOL ok = WaitCommEvent(h, &ev, nullptr);
        return std::make_pair(ok, ev);
    });
    // The close must find the wait asleep, not race its start.
    auto* open = reinterpret_cast<PDMR_OPEN>(rig::OpenContextOf(h));
    ASSERT_NE(open, nullptr);
    EXPECT_TRUE(WaitBlocked(DmrTestCommEvent(open))) << "the wait never began";
    EXPECT_TRUE(StillRunning(waiter, 100ms));
    // Timed because the close has to deal with a wait still asleep on the same context and must
    // not hang on it.
    auto t0 = Clock::now();
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_LE(MsSince(t0), 3000);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    auto [ok, ev] = waiter.get();
    EXPECT_TRUE(ok) << "the port stays open through the other handle";
    EXPECT_EQ(ev, 0u);
    EXPECT_TRUE(SetCommMask(keeper.get(), EV_RXCHAR));
}

// ---- XOFF and XON by code, as an application uses them ----

TEST_F(RadioPortRig, EscapeXoffHoldsWritesUntilXon) {
    rig::File f(u"DMR1:", kRw);
    ASSERT_TRUE(f.valid());
    DCB dcb{};
    ASSERT_TRUE(GetCommState(f.get(), &dcb));
    // fOutX is the DCB flag that makes output obey XOFF, so it is set before SETXOFF is issued.
    dcb.fOutX = 1;
    ASSERT_TRUE(SetCommState(f.get(), &dcb));
    ASSERT_TRUE(EscapeCommFunction(f.get(), SETXOFF));
    COMSTAT cs{};
    ASSERT_TRUE(ClearCommError(f.get(), nullptr, &cs));
    EXPECT_EQ(cs.fXoffHold, 1u);
    EXPECT_EQ(cs.fXoffSent, 1u);

    auto writer = std::async(std::launch::async, [&] {
        DWORD n = 0;
        BOOL ok = WriteFile(f.get(), "held", 4, &n, nullptr);
        // A failed write yields 0xFFFFFFFF, which cannot be mistaken for the expected count of 4.
        return ok ? n : 0xFFFFFFFFu;
    });
    // The held write's bytes are pending once it has begun; it must stay inside.
    EXPECT_TRUE(Eventually([&] { return ClearCommError(f.get(), nullptr, &cs) && cs.cbOutQue == 4; }))
        << "pending " << cs.cbOutQue;
    EXPECT_TRUE(StillRunning(writer, 150ms));
    EXPECT_TRUE(modem::PeekTx(kChannel).empty()) << "nothing reaches the channel while held";
    // Read afresh after the 150 ms, to show that the hold lasted and no part of the 4 bytes left
    // meanwhile.
    ASSERT_TRUE(ClearCommError(f.get(), nullptr, &cs));
    EXPECT_EQ(cs.cbOutQue, 4u) << "the held write's bytes are pending";

    ASSERT_TRUE(EscapeCommFunction(f.get(), SETXON));
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(writer.get(), 4u);
    EXPECT_EQ(modem::TakeTxString(kChannel), "held");
    ASSERT_TRUE(ClearCommError(f.get(), nullptr, &cs));
    EXPECT_EQ(cs.fXoffHold, 0u);
    EXPECT_EQ(cs.cbOutQue, 0u);
}

TEST_F(RadioPortRig, PollCodeFetchesWhatTheModemStoredWithoutAnInterrupt) {
    rig::File f(u"DMR1:", kRw);
    ASSERT_TRUE(f.valid());
    ASSERT_EQ(modem::FillRx(kChannel, std::string_view("quiet")), 5u);  // no interrupt raised
    // Gives the port time to pick the bytes up by itself; the 0 that follows shows that stored
    // bytes go unnoticed without an interrupt or a poll.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(InQueue(f.get()), 0u);
    Answer a = Control(f.get(), IOCTL_DMR_POLL, nullptr, 0, nullptr, 0);
    EXPECT_TRUE(a.ok);
    // The code's TRUE does not promise that the bytes are already queued, so the count is polled
    // until all 5 are there.
    ASSERT_TRUE(Eventually([&] { return InQueue(f.get()) == 5; }));
}

}  // namespace
