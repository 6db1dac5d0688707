// The process-exit notice: which records count as a notice, what the half-close does,
// every code after the count dropped to 0, the close that follows, a blocked wait
// released by the notice, and the device manager ending an emulated process.
#include <string>
#include <vector>

#include "host/devices.h"
#include "tests/serial/ioctl_table.h"

namespace {

using namespace sp;

// len is the length handed to the call, while size is what the record claims about itself, so the
// two can disagree in a row. applies selects the expected outcome in the test body.
struct NoticeCase {
    const char* name;
    bool withRecord;
    DWORD len;    // bytes given
    DWORD size;   // first word
    DWORD flags;  // second word
    bool applies;
};

// A row applies only when at least 8 bytes are given, the first word is exactly 16 and the second
// is exactly DLL_PROCESS_EXITING. The 8-byte row passes although the record says 16, because only
// those two words decide; the 7-byte row fails because the second word is not complete.
const NoticeCase kNoticeCases[] = {
    {"ProcessExiting", true, 16, 16, DLL_PROCESS_EXITING, true},
    {"HeadOnlyIsEnough", true, 8, 16, DLL_PROCESS_EXITING, true},
    {"ExtraLength", true, 32, 16, DLL_PROCESS_EXITING, true},
    {"FlagsDetach", true, 16, 16, DLL_PROCESS_DETACH, false},
    {"FlagsThreadDetach", true, 16, 16, DLL_THREAD_DETACH, false},
    {"FlagsWithExitingBitAmongOthers", true, 16, 16, DLL_PROCESS_EXITING | 1, false},
    {"SizeNot16", true, 16, 12, DLL_PROCESS_EXITING, false},
    {"SizeZero", true, 16, 0, DLL_PROCESS_EXITING, false},
    // Mended: the record is checked before it is read.
    {"NoRecord", false, 16, 0, 0, false},
    {"EmptyRecord", true, 0, 16, DLL_PROCESS_EXITING, false},
    {"SizeWordOnly", true, 4, 16, DLL_PROCESS_EXITING, false},
    {"OneByteShort", true, 7, 16, DLL_PROCESS_EXITING, false},
};

// Each of the 12 records runs once on an owner context and once on a context opened with access 0,
// which makes 24 tests.
class Notice : public CodeRig, public ::testing::WithParamInterface<std::tuple<NoticeCase, bool>> {};

// An ignored record returns the same TRUE, untouched last error and untouched count as an applied
// one. The difference therefore has to be read from the port's open count, the context's closing
// flag and a later call.
TEST_P(Notice, OnlyAFullProcessExitNoticeHalfClosesTheContext) {
    const auto& [c, ownerContext] = GetParam();
    rig::File f = OpenFile(ownerContext ? kRw : 0);
    ASSERT_TRUE(f.valid());
    ASSERT_EQ(PortOpenCount(port), 1u);
    // The buffer is larger than the longest len in the table (32), and both words are in memory
    // even when len is 0, 4 or 7. Those rows pass only if the driver goes by the length given, not
    // by the bytes it could find there.
    std::vector<uint8_t> rec(64, 0);
    std::memcpy(rec.data(), &c.size, 4);
    std::memcpy(rec.data() + 4, &c.flags, 4);
    link.Clear();

    Result r = Ioctl(f, IOCTL_PSL_NOTIFY, c.withRecord ? rec.data() : nullptr, c.len, nullptr, 0);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.error, kErrSentinel);
    EXPECT_EQ(r.actual, kCountSentinel);
    EXPECT_EQ(PortOpenCount(port), c.applies ? 0u : 1u);
    EXPECT_EQ(OpenClosing(ContextBehind(f)) != 0, c.applies);
    EXPECT_TRUE(link.Calls().empty()) << "the half-close leaves the backend open";
    // The context is still linked and, if it was the owner, still holds the slot until
    // its close.
    EXPECT_EQ(DmrTestOwner(port), ownerContext ? ContextBehind(f) : nullptr);

    // Break-on serves as a probe. After an applied notice even the owner gets
    // ERROR_INVALID_HANDLE; after an ignored one the owner succeeds, and the context without
    // access is refused as it would be anyway.
    Result after = IoctlNoBuf(f, IOCTL_SERIAL_SET_BREAK_ON);
    if (c.applies) {
        EXPECT_FALSE(after.ok);
        EXPECT_EQ(after.error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
    } else {
        EXPECT_EQ(after.ok, ownerContext ? TRUE : FALSE) << "an ignored notice changes nothing";
    }
    // The close that follows always completes and closes the backend once.
    link.Clear();
    ASSERT_TRUE(CloseHandle(f.release()));
    // Where the notice applied, the count was already 0 before this close, yet the backend close
    // is logged only now. It must not depend on this close being the one that lowers the count.
    EXPECT_EQ(link.Count(rec::Slot::LinkClose), 1u);
    EXPECT_EQ(PortOpenCount(port), 0u);
    EXPECT_EQ(DmrTestOwner(port), nullptr);
}

// The suffix keeps the two runs of a record apart, for instance SizeZero_NoAccess and
// SizeZero_Owner; gtest needs unique names.
INSTANTIATE_TEST_SUITE_P(Records, Notice, ::testing::Combine(::testing::ValuesIn(kNoticeCases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_Owner" : "_NoAccess");
                         });

// ---- every code after the count dropped to 0 ----

class CodeAfterNotice : public CodeRig, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(CodeAfterNotice, FailsWithInvalidHandle) {
    const CodeCase& c = GetParam();
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    // The first two fields are the ones the record table shows to matter: 16 and
    // DLL_PROCESS_EXITING.
    DEVICE_PSL_NOTIFY notice{16, DLL_PROCESS_EXITING, 1, 0};
    ASSERT_TRUE(Ioctl(f, IOCTL_PSL_NOTIFY, &notice, sizeof notice, nullptr, 0).ok);
    ASSERT_EQ(PortOpenCount(port), 0u);
    link.Clear();

    std::vector<uint8_t> in = c.in;
    std::vector<uint8_t> out(c.outLen + 8, 0xEE);
    Result r = Ioctl(f, c.code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                     c.outLen ? out.data() : nullptr, c.outLen);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The refusal comes before the code does any work: no returned count is written and no backend
    // call is logged, whatever buffers the row supplies.
    EXPECT_EQ(r.actual, kCountSentinel);
    EXPECT_TRUE(link.Calls().empty());
    // A second notice on the same context is refused the same way and lowers nothing.
    Result again = Ioctl(f, IOCTL_PSL_NOTIFY, &notice, sizeof notice, nullptr, 0);
    // The refusal here comes from the port's count being 0. While another context keeps the port
    // open, a repeated notice returns TRUE instead, as the next test shows.
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(PortOpenCount(port), 0u);
}

INSTANTIATE_TEST_SUITE_P(EveryCode, CodeAfterNotice, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the count: each context lowers it once ----

TEST_F(CodeRig, NoticeAndCloseOfOneContextLowerTheCountOnce) {
    // The count goes 2 at the opens, 1 at the first notice, stays 1 through the second notice and
    // the close of the same context, and reaches 0 when the owner closes.
    rig::File owner = OpenFile(kRw);
    rig::File other = OpenFile(0);
    ASSERT_TRUE(owner.valid() && other.valid());
    ASSERT_EQ(PortOpenCount(port), 2u);
    DEVICE_PSL_NOTIFY notice{16, DLL_PROCESS_EXITING, 1, 0};
    ASSERT_TRUE(Ioctl(other, IOCTL_PSL_NOTIFY, &notice, sizeof notice, nullptr, 0).ok);
    EXPECT_EQ(PortOpenCount(port), 1u);
    // A second notice while the port stays open: still TRUE, and no second decrement.
    EXPECT_TRUE(Ioctl(other, IOCTL_PSL_NOTIFY, &notice, sizeof notice, nullptr, 0).ok);
    EXPECT_EQ(PortOpenCount(port), 1u);
    link.Clear();
    ASSERT_TRUE(CloseHandle(other.release()));
    EXPECT_EQ(PortOpenCount(port), 1u) << "the close after the notice must not lower it again";
    EXPECT_EQ(link.Count(rec::Slot::LinkClose), 0u) << "the backend stays open for the owner";
    EXPECT_TRUE(IoctlNoBuf(owner, IOCTL_SERIAL_SET_BREAK_ON).ok);
    EXPECT_EQ(Write(owner, "still"), 5u);

    ASSERT_TRUE(CloseHandle(owner.release()));
    EXPECT_EQ(PortOpenCount(port), 0u);
    EXPECT_EQ(link.Count(rec::Slot::LinkClose), 1u);
    // The owner slot is free again.
    rig::File next = OpenFile(kRw);
    EXPECT_TRUE(next.valid());
}

// The owner slot and the open count are released at different moments: the notice lowers the count
// from 2 to 1, but the slot is freed by the close.
TEST_F(CodeRig, NoticeOnTheOwnerKeepsItsSlotUntilItsClose) {
    rig::File owner = OpenFile(kRw);
    rig::File other = OpenFile(0);
    ASSERT_TRUE(owner.valid() && other.valid());
    DEVICE_PSL_NOTIFY notice{16, DLL_PROCESS_EXITING, 1, 0};
    ASSERT_TRUE(Ioctl(owner, IOCTL_PSL_NOTIFY, &notice, sizeof notice, nullptr, 0).ok);
    EXPECT_EQ(PortOpenCount(port), 1u);
    EXPECT_FALSE(OpenFile(GENERIC_READ).valid()) << "the owner slot is still held";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ACCESS));
    ASSERT_TRUE(CloseHandle(owner.release()));
    rig::File next = OpenFile(GENERIC_READ);
    EXPECT_TRUE(next.valid());
    // One for other and one for next. The old owner was counted out by its notice, so its close
    // took nothing more off.
    EXPECT_EQ(PortOpenCount(port), 2u);
}

// ---- the notice meets a blocked wait ----

struct NoticeWaitCase {
    const char* name;
    // Decides whether the count is still above 0 after the notice, and with it how the released
    // wait reports.
    bool otherContextOpen;
};

const NoticeWaitCase kNoticeWaitCases[] = {
    {"LastContext", false},
    {"OtherContextKeepsPortOpen", true},
};

class NoticeReleasesWait : public CodeRig, public ::testing::WithParamInterface<NoticeWaitCase> {};

TEST_P(NoticeReleasesWait, WaitEndsAndTheCloseCompletes) {
    const NoticeWaitCase& c = GetParam();
    rig::File keeper;
    if (c.otherContextOpen) keeper = OpenFile(kRw);
    rig::File f = OpenFile(0);
    ASSERT_TRUE(f.valid());
    ASSERT_TRUE(SetMask(f, EV_RXCHAR).ok);
    auto w = WaitAsync(f);
    // The wait must really be blocked before the notice is sent; a wait started afterwards would
    // test a refused call, not a released one.
    ASSERT_TRUE(WaitBlocked(DmrTestCommEvent(ContextBehind(f))));

    DEVICE_PSL_NOTIFY notice{16, DLL_PROCESS_EXITING, 1, 0};
    auto t0 = Clock::now();
    Result r = Ioctl(f, IOCTL_PSL_NOTIFY, &notice, sizeof notice, nullptr, 0);
    EXPECT_TRUE(r.ok);
    EXPECT_LE(MsSince(t0), 3000);
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    WaitOutcome wo = w.get();
    EXPECT_EQ(wo.events, 0u);
    // The released wait writes its event mask, 4 bytes of zero, even when it then fails. A code
    // refused at entry leaves the returned count untouched.
    EXPECT_EQ(wo.actual, 4u);
    // With the port still open, the wait ends as a success without events; when the last context
    // was notified, it ends with ERROR_INVALID_HANDLE.
    if (c.otherContextOpen) {
        EXPECT_TRUE(wo.ok);
    } else {
        EXPECT_FALSE(wo.ok);
        EXPECT_EQ(wo.error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    ASSERT_TRUE(CloseHandle(f.release()));
    EXPECT_EQ(PortOpenCount(port), c.otherContextOpen ? 1u : 0u);
    if (keeper.valid()) {
        EXPECT_TRUE(IoctlNoBuf(keeper, IOCTL_SERIAL_SET_XON).ok);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NoticeReleasesWait, ::testing::ValuesIn(kNoticeWaitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the device manager ends an emulated process ----

TEST_F(CodeRig, EndingAProcessHalfClosesAndClosesEachOfItsHandles) {
    constexpr DWORD kApp = 42;
    // The ending process holds the owner handle and a control handle; process 0 keeps a
    // control handle of its own open.
    rig::File mine(u"DMR1:", 0);
    ASSERT_TRUE(mine.valid());
    // Plain handles, because host::EndProcess closes them itself and a second close from this test
    // would be wrong.
    HANDLE owner = INVALID_HANDLE_VALUE, control = INVALID_HANDLE_VALUE;
    // The opens run on their own thread under process 42, while this thread goes on using its
    // handle as process 0. The join comes before either handle is read.
    std::thread app([&] {
        host::SetCurrentProcess(kApp);
        owner = CreateFileW(u"DMR1:", kRw, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        control = CreateFileW(u"DMR1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    });
    app.join();
    ASSERT_NE(owner, INVALID_HANDLE_VALUE);
    ASSERT_NE(control, INVALID_HANDLE_VALUE);
    ASSERT_EQ(PortOpenCount(port), 3u);
    link.Clear();

    EXPECT_EQ(host::EndProcess(kApp), 2);
    // Three opens less two ended handles. Each of them gets both the notice and the close but
    // lowers the count once; lowering twice would take it below process 0's handle and close the
    // backend.
    EXPECT_EQ(PortOpenCount(port), 1u);
    EXPECT_EQ(DmrTestOwner(port), nullptr);
    EXPECT_EQ(link.Count(rec::Slot::LinkClose), 0u);
    // Process 0's handle still works, and the owner slot can be taken again.
    DWORD mask = EV_RXCHAR, back = 0, actual = 0;
    EXPECT_TRUE(DeviceIoControl(mine.get(), IOCTL_SERIAL_SET_WAIT_MASK, &mask, 4, nullptr, 0, &actual, nullptr));
    EXPECT_TRUE(DeviceIoControl(mine.get(), IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, &back, 4, &actual, nullptr));
    EXPECT_EQ(back, EV_RXCHAR);
    rig::File again(u"DMR1:", kRw);
    EXPECT_TRUE(again.valid());
    // Closing again first leaves mine as the last handle, so the single backend close counted
    // since the log was cleared belongs to the final close.
    again.close();
    mine.close();
    EXPECT_EQ(PortOpenCount(port), 0u);
    EXPECT_EQ(link.Count(rec::Slot::LinkClose), 1u);
}

// Here no other handle keeps the port open, so ending the process must go the whole way: count to
// 0, owner slot freed, backend closed once and the dispatch thread gone.
TEST_F(LiveRig, EndingTheOnlyProcessClosesThePortAndStopsItsThread) {
    constexpr DWORD kApp = 9;
    HANDLE h = INVALID_HANDLE_VALUE;
    std::thread app([&] {
        host::SetCurrentProcess(kApp);
        h = CreateFileW(u"DMR1:", kRw, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    });
    app.join();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The open must have started the thread, otherwise the null check after the process ends would
    // prove nothing.
    ASSERT_NE(DmrTestDispatchThread(port), nullptr);
    link.Clear();

    EXPECT_EQ(host::EndProcess(kApp), 1);
    EXPECT_EQ(PortOpenCount(port), 0u);
    EXPECT_EQ(DmrTestOwner(port), nullptr);
    EXPECT_EQ(link.Count(rec::Slot::LinkClose), 1u);
    EXPECT_EQ(DmrTestDispatchThread(port), nullptr);
    // The port opens again as at a first open.
    rig::File again(u"DMR1:", kRw);
    EXPECT_TRUE(again.valid());
}

}  // namespace
