// The recording stand-in for the backend: what the serial core's tests rely on.
#include "tests/support/recording_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "host/debug.h"
#include "host/devices.h"
#include "host/strings.h"
#include "sharecode/radio.h"
#include "tests/support/rig.h"

namespace {

using rec::Call;
using rec::RecordingLink;
using rec::Slot;
using namespace std::chrono_literals;

// Exercises a link table that logs backend calls and gives scripted answers, first by calling its
// function slots directly and then by booting a port on top of it. Tests set the answers through
// the link object, call through the table from Funcs(), and compare the log read back with Calls,
// CallsOf, Names or Count. Unless told otherwise the constructor installs the table as the global
// object list and destruction puts the former list back, so a link has to exist before the port
// boots. The log is shared by the calling threads, and a call is entered before its hook runs.
TEST(RecordingLink, InstallsItsListWhileItLives) {
    const LINK_OBJECT_LIST* own = LinkGetObjectList();
    {
        rec::Options o;
        o.bindFlags = LINK_BIND_AT_INIT;
        o.sysIntr = 0x55;
        o.eventName = u"Other_Event";
        RecordingLink link(o);
        const LINK_OBJECT_LIST* list = LinkGetObjectList();
        // These asserts end the test early because the lines below read ppObjects[0], which needs
        // a list with one entry.
        ASSERT_EQ(list, link.List());
        ASSERT_EQ(list->dwCount, 1u);
        const LINK_OBJECT* obj = list->ppObjects[0];
        EXPECT_EQ(obj, link.Object());
        EXPECT_EQ(obj->pList, list);
        EXPECT_EQ(obj->dwBindFlags, LINK_BIND_AT_INIT);
        EXPECT_EQ(obj->dwSysIntr, 0x55u);
        EXPECT_EQ(std::u16string(obj->pszEventName), u"Other_Event");
        EXPECT_EQ(obj->pFuncs, link.Funcs());
        // Copying the table into a plain pointer array lets the loop reach the slots by index, so
        // an entry left null is found without being called.
        const void* slots[LINK_FUNCS_SLOTS];
        std::memcpy(slots, obj->pFuncs, sizeof(slots));
        for (size_t i = 0; i < LINK_FUNCS_SLOTS; ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;
    }
    EXPECT_EQ(LinkGetObjectList(), own) << "restored on destruction";
    // The pointer check above shows that the list is back; this one shows that its first entry is
    // the radio object.
    EXPECT_EQ(LinkGetObjectList()->ppObjects[0], &g_RadioLinkObject);
}

TEST(RecordingLink, NotInstalledWhenAskedNot) {
    rec::Options o;
    o.install = false;
    RecordingLink link(o);
    EXPECT_EQ(LinkGetObjectList()->ppObjects[0], &g_RadioLinkObject);
}

TEST(RecordingLink, SlotNamesFollowTheTable) {
    EXPECT_STREQ(rec::SlotName(Slot::LinkInit), "LinkInit");
    EXPECT_STREQ(rec::SlotName(Slot::LinkRead), "LinkRead");
    EXPECT_STREQ(rec::SlotName(Slot::LinkWrite), "LinkWrite");
    EXPECT_STREQ(rec::SlotName(Slot::LinkReset), "LinkReset");
    EXPECT_STREQ(rec::SlotName(Slot::LinkIoctl), "LinkIoctl");
    // The enum values double as table indexes. Comparing one in the middle and the last one,
    // LinkIoctl, shows a slot that was added to or dropped from one side only, since the later
    // values would shift.
    EXPECT_EQ(static_cast<size_t>(Slot::LinkWrite), LINK_SLOT(LinkWrite));
    EXPECT_EQ(static_cast<size_t>(Slot::LinkModemStatus), LINK_SLOT(LinkModemStatus));
    EXPECT_EQ(static_cast<size_t>(Slot::LinkIoctl), LINK_SLOT(LinkIoctl));
}

// Every slot called once in table order: the log holds them in that order, with the
// context and arguments copied.
TEST(RecordingLink, LogsEverySlotInOrderWithItsArguments) {
    RecordingLink link;
    const LINK_FUNCS& f = *link.Funcs();
    // A made-up address that serves only as a value to find again in the log, so nothing may
    // dereference it.
    auto* port = reinterpret_cast<struct _DMR_PORT*>(0x1000);

    PVOID ctx = f.LinkInit(u"Drivers\\Active\\07", port);
    ASSERT_EQ(ctx, link.Context());
    EXPECT_TRUE(f.LinkDeinit(ctx));
    EXPECT_TRUE(f.LinkOpen(ctx));
    EXPECT_TRUE(f.LinkClose(ctx));
    UCHAR buf[4];
    // count goes in as the room in buf and comes back as the number of bytes stored. Nothing is
    // queued, so it drops from 4 to 0, while the log keeps the 4 that was offered.
    DWORD count = sizeof(buf);
    EXPECT_EQ(f.LinkRead(ctx, buf, &count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(f.LinkIntrData(port), nullptr);
    EXPECT_EQ(f.LinkPoll(ctx), 0u);
    f.LinkCause8(ctx);
    f.LinkCause1(ctx);
    EXPECT_EQ(f.LinkRxBufSize(ctx), 0u);
    f.LinkWake(ctx);
    DWORD accepted = 0;
    // Without a write script the whole offer is taken: 3 bytes offered, 3 accepted, result 0.
    EXPECT_EQ(f.LinkWrite(ctx, reinterpret_cast<const UCHAR*>("hey"), 3, &accepted), 0u);
    EXPECT_EQ(accepted, 3u);
    EXPECT_TRUE(f.LinkPowerOff(ctx));
    EXPECT_TRUE(f.LinkPowerOn(ctx));
    f.LinkClrDtr(ctx);
    f.LinkSetDtr(ctx);
    f.LinkClrRts(ctx);
    f.LinkSetRts(ctx);
    EXPECT_TRUE(f.LinkEnableIr(ctx, 57600));
    EXPECT_TRUE(f.LinkDisableIr(ctx));
    f.LinkClrBreak(ctx);
    f.LinkSetBreak(ctx);
    EXPECT_TRUE(f.LinkSendChar(ctx, 0x13));
    COMSTAT st;
    // Filled with 0xFF so that a zero afterwards proves the slot wrote the field. The modem status
    // and the properties below start from nonzero values for the same reason.
    std::memset(&st, 0xFF, sizeof(st));
    EXPECT_EQ(f.LinkGetStatus(ctx, &st), 0u);
    EXPECT_EQ(st.cbInQue, 0u);
    f.LinkReset(ctx);
    DWORD ms = 0xFFFF;
    f.LinkModemStatus(ctx, &ms);
    EXPECT_EQ(ms, 0u);
    COMMPROP props;
    std::memset(&props, 0xFF, sizeof(props));
    f.LinkGetProps(ctx, &props);
    EXPECT_EQ(props.dwMaxBaud, 0u);
    f.LinkPurge(ctx, PURGE_RXCLEAR);
    DCB dcb{};
    dcb.BaudRate = 19200;
    dcb.XonChar = 0x11;
    EXPECT_TRUE(f.LinkSetDcb(ctx, &dcb));
    COMMTIMEOUTS t = {1, 2, 3, 4, 5};
    EXPECT_TRUE(f.LinkSetTimeouts(ctx, &t));
    BYTE in[3] = {9, 8, 7};
    BYTE out[2] = {0xAA, 0xAA};
    DWORD used = 0x77;
    EXPECT_TRUE(f.LinkIoctl(ctx, 0xBEEF, in, sizeof(in), out, sizeof(out), &used));
    EXPECT_EQ(used, 0x77u) << "no output scripted: nothing written";
    EXPECT_EQ(out[0], 0xAA);

    // The calls above run once each in table order, so a log index equals a slot index. Adding,
    // dropping or moving a call shifts the fixed indexes used below, such as 4 for LinkRead and 11
    // for LinkWrite.
    const std::vector<Call> calls = link.Calls();
    ASSERT_EQ(calls.size(), rec::kSlotCount);
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(rec::SlotName(calls[i].slot));
        EXPECT_EQ(static_cast<size_t>(calls[i].slot), i);
        // LinkInit and LinkIntrData are given the port; the other slots get the context that
        // LinkInit returned.
        const bool takesPort = calls[i].slot == Slot::LinkInit || calls[i].slot == Slot::LinkIntrData;
        EXPECT_EQ(calls[i].ctx, takesPort ? static_cast<PVOID>(port) : ctx);
    }
    EXPECT_EQ(calls[0].identifier, u"Drivers\\Active\\07");
    EXPECT_EQ(calls[4].value, 4u) << "room offered";
    EXPECT_EQ(calls[11].value, 3u);
    EXPECT_EQ(std::string(calls[11].bytes.begin(), calls[11].bytes.end()), "hey");
    EXPECT_EQ(calls[11].stored, 3u);
    EXPECT_EQ(calls[18].value, 57600u);
    EXPECT_EQ(calls[22].value, 0x13u);
    EXPECT_TRUE(calls[23].hasOut);
    EXPECT_EQ(calls[27].value, PURGE_RXCLEAR);
    EXPECT_EQ(calls[28].dcb.BaudRate, 19200u);
    EXPECT_EQ(calls[28].dcb.XonChar, 0x11);
    EXPECT_EQ(calls[29].timeouts.WriteTotalTimeoutConstant, 5u);
    EXPECT_EQ(calls[30].value, 0xBEEFu);
    EXPECT_EQ(calls[30].bytes, (std::vector<uint8_t>{9, 8, 7}));
    EXPECT_EQ(calls[30].lenOut, 2u);
    // The argument selects slots but does not set the order: Open, Purge, Close is asked for, and
    // the answer follows the log, where LinkClose came before LinkPurge.
    EXPECT_EQ(link.Names({Slot::LinkOpen, Slot::LinkPurge, Slot::LinkClose}),
              (std::vector<std::string>{"LinkOpen", "LinkClose", "LinkPurge"}));
    EXPECT_EQ(link.Names().front(), "LinkInit");
    EXPECT_EQ(link.Names().back(), "LinkIoctl");
    EXPECT_EQ(link.Count(Slot::LinkWrite), 1u);
    link.Clear();
    EXPECT_TRUE(link.Calls().empty());
}

TEST(RecordingLink, ScriptedAnswers) {
    RecordingLink link;
    const LINK_FUNCS& f = *link.Funcs();
    // The context can be had without a LinkInit call, so a test can use the slots straight away.
    PVOID ctx = link.Context();

    link.FailInit();
    EXPECT_EQ(f.LinkInit(u"k", nullptr), nullptr);
    link.FailInit(false);
    EXPECT_EQ(f.LinkInit(u"k", nullptr), ctx);

    link.SetOpenResult(FALSE);
    EXPECT_FALSE(f.LinkOpen(ctx));
    link.SetDcbResult(FALSE);
    DCB dcb{};
    EXPECT_FALSE(f.LinkSetDcb(ctx, &dcb));
    link.SetRxBufSize(40000);
    EXPECT_EQ(f.LinkRxBufSize(ctx), 40000u);
    int data = 0;
    link.SetIntrData(&data);
    EXPECT_EQ(f.LinkIntrData(nullptr), &data);
    link.SetEnableIrResult(FALSE);
    EXPECT_FALSE(f.LinkEnableIr(ctx, 9600));
    // The first value is for power-off and the second for power-on. They differ so that a swap
    // would be noticed.
    link.SetPowerResults(FALSE, TRUE);
    EXPECT_FALSE(f.LinkPowerOff(ctx));
    EXPECT_TRUE(f.LinkPowerOn(ctx));
    link.SetModemStatus(0xA0);
    DWORD ms = 0;
    f.LinkModemStatus(ctx, &ms);
    EXPECT_EQ(ms, 0xA0u);
    link.SetLineErrors(CE_FRAME);
    // A null status pointer is accepted here, because the line errors come back as the result and
    // not through the structure.
    EXPECT_EQ(f.LinkGetStatus(ctx, nullptr), static_cast<DWORD>(CE_FRAME));
    COMMPROP props{};
    props.dwMaxTxQueue = 64;
    link.SetProps(props);
    COMMPROP got{};
    f.LinkGetProps(ctx, &got);
    EXPECT_EQ(got.dwMaxTxQueue, 64u);

    // A FALSE result does not hold back the output. Four bytes are scripted and there is room for
    // three, so 1, 2 and 3 are stored, used becomes 3 and the call still returns FALSE.
    link.SetIoctlResult(FALSE);
    link.SetIoctlOutput({1, 2, 3, 4});
    BYTE out[3] = {};
    DWORD used = 0;
    EXPECT_FALSE(f.LinkIoctl(ctx, 1, nullptr, 0, out, sizeof(out), &used));
    EXPECT_EQ(used, 3u) << "cut to the output size";
    EXPECT_EQ(out[2], 3);
}

TEST(RecordingLink, ReceiveQueueAndPollScript) {
    RecordingLink link;
    const LINK_FUNCS& f = *link.Funcs();
    PVOID ctx = link.Context();

    // A poll takes its answer from the script while that lasts, and otherwise reports whether
    // receive data is queued.
    EXPECT_EQ(f.LinkPoll(ctx), 0u) << "nothing queued";
    link.QueueRx("abcdefgh");
    link.AddRxLost(5);
    EXPECT_EQ(f.LinkPoll(ctx), RX_CAUSE_DATA) << "data queued";

    UCHAR buf[16] = {};
    // Eight bytes are queued and three are asked for, so this read takes "abc" and leaves five for
    // the next one. It also returns the loss count of 5, which is then used up, so the second read
    // returns 0.
    DWORD count = 3;
    EXPECT_EQ(f.LinkRead(ctx, buf, &count), 5u) << "loss count handed over once";
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "abc");
    // The read overwrote count, so the room has to be set again. Left at 3, it would limit this
    // read to "def".
    count = 16;
    EXPECT_EQ(f.LinkRead(ctx, buf, &count), 0u);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "defgh");
    EXPECT_EQ(link.RxLeft(), 0u);

    link.ScriptPoll({RX_CAUSE_TX_FREE, RX_CAUSE_8 | RX_CAUSE_1, 0});
    EXPECT_EQ(f.LinkPoll(ctx), RX_CAUSE_TX_FREE);
    EXPECT_EQ(f.LinkPoll(ctx), RX_CAUSE_8 | RX_CAUSE_1);
    EXPECT_EQ(f.LinkPoll(ctx), 0u);
    EXPECT_EQ(f.LinkPoll(ctx), 0u) << "script used up, nothing queued";

    const auto reads = link.CallsOf(Slot::LinkRead);
    ASSERT_EQ(reads.size(), 2u);
    // For a read, value is the room offered, stored the bytes copied and result the loss count.
    EXPECT_EQ(reads[0].value, 3u);
    EXPECT_EQ(reads[0].stored, 3u);
    EXPECT_EQ(reads[0].result, 5u);
    EXPECT_EQ(reads[1].stored, 5u);
    const auto polls = link.CallsOf(Slot::LinkPoll);
    // Two polls ran before the reads and four after them, so index 2 is the first scripted answer.
    ASSERT_EQ(polls.size(), 6u);
    EXPECT_EQ(polls[2].result, RX_CAUSE_TX_FREE);
}

TEST(RecordingLink, WriteScriptThenFallback) {
    RecordingLink link;
    const LINK_FUNCS& f = *link.Funcs();
    PVOID ctx = link.Context();
    // A step holds how many bytes to accept at most and what to return; the last argument is the
    // step used once the list is spent. From "hello", {2, 0} takes "he", {0, 50} takes nothing,
    // and kAll takes "llo". After that {1, 7} takes one byte per call.
    link.ScriptWrite({{2, 0}, {0, 50}, {rec::WriteStep::kAll, 0}}, {1, 7});

    struct Expect {
        std::string offered;
        DWORD accepted;
        DWORD hint;
    };
    const std::vector<Expect> steps = {
        {"hello", 2, 0}, {"llo", 0, 50}, {"llo", 3, 0}, {"xyz", 1, 7}, {"yz", 1, 7},
    };
    for (const Expect& e : steps) {
        SCOPED_TRACE(e.offered);
        // A value that no step yields, which shows that the slot stores the count even when it
        // accepts nothing.
        DWORD accepted = 0xDEAD;
        EXPECT_EQ(f.LinkWrite(ctx, reinterpret_cast<const UCHAR*>(e.offered.data()),
                              static_cast<DWORD>(e.offered.size()), &accepted),
                  e.hint);
        EXPECT_EQ(accepted, e.accepted);
    }
    // Only accepted bytes are collected: "he", nothing, "llo", "x" and "y". Refused bytes are
    // offered again by the caller, and counting them at the first offer would double them.
    EXPECT_EQ(link.WrittenString(), "helloxy");
}

TEST(RecordingLink, HookRunsOnTheCallingThreadAndCanBlockIt) {
    RecordingLink link;
    const LINK_FUNCS& f = *link.Funcs();
    PVOID ctx = link.Context();
    std::atomic<bool> release{false};
    std::atomic<std::thread::id> hookThread{};
    // The hook uses locals by reference from the writer thread, so they have to outlive that
    // thread. They are atomic because both threads touch them.
    link.OnCall(Slot::LinkWrite, [&](const Call& c) {
        hookThread = std::this_thread::get_id();
        EXPECT_EQ(c.value, 4u);
        while (!release) std::this_thread::yield();
    });
    std::atomic<bool> returned{false};
    std::thread writer([&] {
        DWORD accepted = 0;
        f.LinkWrite(ctx, reinterpret_cast<const UCHAR*>("data"), 4, &accepted);
        returned = true;
    });
    ASSERT_TRUE(link.WaitFor(Slot::LinkWrite, 1, 10s)) << "logged before the hook blocks";
    EXPECT_FALSE(returned) << "held in the hook";
    // The log can be read while the writer spins in the hook. A hook run under a lock that these
    // readers also take would hang the test here.
    EXPECT_EQ(link.WrittenString(), "data");
    // Read before the join, because a joined thread object no longer reports its former id.
    const std::thread::id writerId = writer.get_id();
    release = true;
    writer.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(hookThread.load(), writerId);
}

TEST(RecordingLink, WaitForTimesOutWhenTheCallNeverComes) {
    RecordingLink link;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(link.WaitFor(Slot::LinkOpen, 1, 50ms));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 50ms);
    // The upper bound is wide so that a busy machine does not fail the test; the lower one is the
    // timeout itself.
    EXPECT_LT(waited, 5s);
}

TEST(RecordingLink, ConcurrentCallersAreAllLogged) {
    RecordingLink link;
    const LINK_FUNCS& f = *link.Funcs();
    PVOID ctx = link.Context();
    constexpr int kThreads = 4;
    constexpr int kCalls = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads start.
        threads.emplace_back([&, t] {
            // One letter per thread, 'a' to 'd', lets the mixed output be split again. The order
            // between threads is open, so only the totals are checked: 500 of each letter and 2000
            // log entries per slot.
            const UCHAR ch = static_cast<UCHAR>('a' + t);
            for (int i = 0; i < kCalls; ++i) {
                DWORD accepted = 0;
                f.LinkWrite(ctx, &ch, 1, &accepted);
                f.LinkPoll(ctx);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(link.Count(Slot::LinkWrite), static_cast<size_t>(kThreads * kCalls));
    EXPECT_EQ(link.Count(Slot::LinkPoll), static_cast<size_t>(kThreads * kCalls));
    const std::string written = link.WrittenString();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(std::count(written.begin(), written.end(), static_cast<char>('a' + t)), kCalls);
}

}  // namespace

namespace {

// The seam as the serial core's tests use it: installed before the port boots, the
// recording link is the backend that DMR_Init and DMR_Deinit talk to.
class RecordingLinkBehindThePort : public DeviceRig {
protected:
    rec::RecordingLink link_;  // built before SetUp boots "DMR1:"
};

TEST_F(RecordingLinkBehindThePort, InitAndDeinitGoThroughTheInstalledTable) {
    // SetUp has already booted the port, so the log holds these two calls before the test body
    // starts.
    EXPECT_EQ(link_.Names(), (std::vector<std::string>{"LinkInit", "LinkRxBufSize"}));
    const auto inits = link_.CallsOf(Slot::LinkInit);
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_NE(inits[0].ctx, nullptr) << "the port is handed over";
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test and leaves the rest of the path open.
    EXPECT_EQ(inits[0].identifier.rfind(u"Drivers\\Active\\", 0), 0u)
        << "the active key path: " << host::Narrow(inits[0].identifier);
    EXPECT_EQ(link_.CallsOf(Slot::LinkRxBufSize)[0].ctx, link_.Context());
    EXPECT_EQ(g_hRadioChannel[2], nullptr) << "the radio backend was not used";

    // Drops the boot calls, so that what is logged next belongs to the shutdown.
    link_.Clear();
    host::DeviceManagerShutdown();
    const auto deinits = link_.CallsOf(Slot::LinkDeinit);
    ASSERT_EQ(deinits.size(), 1u);
    EXPECT_EQ(deinits[0].ctx, link_.Context());
    EXPECT_EQ(link_.Names().back(), "LinkDeinit") << "the last backend call";
}

// With nothing installed the port gets the radio backend, which registers channel 2.
class RadioBackendBehindThePort : public DeviceRig {};

TEST_F(RadioBackendBehindThePort, PortBootRegistersChannelTwoAndDeinitClosesIt) {
    HANDLE h = g_hRadioChannel[2];
    // Two values mean "not open": null, which the table holds after a close, and
    // INVALID_HANDLE_VALUE, which a failed CreateFile returns.
    ASSERT_TRUE(h != nullptr && h != INVALID_HANDLE_VALUE);
    EXPECT_EQ(host::DebugCaptured().find("Fail to Create File"), std::string::npos);
    host::DeviceManagerShutdown();
    // The close has to clear the entry as well, or a stale handle would stay in the global table.
    EXPECT_EQ(g_hRadioChannel[2], nullptr);
    EXPECT_NE(host::DebugCaptured().find("+RadioClose\r\n"), std::string::npos);
}

}  // namespace
