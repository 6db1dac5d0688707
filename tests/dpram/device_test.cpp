// Entry points of "RDO1:" through the device manager: load, open limit, binding,
// status bits, power notifications, and the refusals of bad input.
#include <regex>

#include "tests/dpram/dpram_util.h"

using namespace dpt;
using host::Window;

namespace {

// Exercises the channel device from both ends: the test is the client through file calls on
// "RDO1:" and also plays the modem by setting registers and ring bytes directly. A typical test
// opens a handle, binds it to a channel, moves data or a ring index on one side, then checks the
// other side, the debug text and the recorded bus accesses. Ring positions and remembered tails
// live in globals indexed by channel minus one, so they belong to the device and not to a handle.
// Registers that the load reads must be arranged before Reload(). A few tests call the RDO_ entry
// points themselves to reach states the file calls cannot produce.
size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// Compared as a whole string, so the line number inside it is part of the expectation.
const char kStatusError[] = "ERROR: dpram/csmi line 700\r\n";

}  // namespace

// ---------------------------------------------------------------- loading

TEST_F(RdoTest, InitWritesItsFourLinesAndLoadsChannel1Copies) {
    // Each row holds RX head, RX tail, TX head and TX tail, the order in which the load prints
    // them. Row 0 goes to the registers from 0x3FC8, row 1 to those from 0x3FD8.
    const uint16_t regs[][4] = {{0x5, 0x3, 0x7, 0x1F0}, {0xD81, 0x12, 0x281, 0x0}};
    for (int i = 0; i < 4; ++i) {
        host::ModemWrite16(Window::Dpram, 0x3FC8 + 2 * i, regs[0][i]);
        host::ModemWrite16(Window::Dpram, 0x3FD8 + 2 * i, regs[1][i]);
    }
    modem::SetRxTail(2, 0x80);  // channel 2's copy is not loaded from the register
    // Cleared first, so that the 1 found afterwards can only come from the reload.
    modem::SetByte(DPRAM_HOST_READY, 0);
    // Created before Reload() so that it also records what the shutdown half does; a DPRAM store
    // there would fail the loop below.
    host::AccessMonitor mon;
    Reload();
    EXPECT_EQ(host::DebugCaptured(),
              "DPR:AT_RX: 0x5, 0x3,\r\n"
              "DPR:AT_TX: 0x7, 0x1f0,\r\n"
              "DPR:DATA_RX: 0xd81, 0x12,\r\n"
              "DPR:DATA_TX: 0x281, 0x0,\r\n");
    // The host-ready word is the last thing RDO_Init writes, and the only DPRAM store.
    std::vector<Acc> acc = HostAccesses(mon);
    ASSERT_FALSE(acc.empty());
    EXPECT_EQ(acc.back(), Store16(DPRAM_HOST_READY, 1));
    for (size_t i = 0; i + 1 < acc.size(); ++i) EXPECT_FALSE(acc[i].store) << acc[i];
    EXPECT_EQ(modem::HostReady(), 1u);
    // Element 0 is channel 1: the copies take the RX tail (3) and TX head (7) from row 0, the two
    // indices the host itself advances.
    EXPECT_EQ(g_dwRxTail[0], 3u);
    EXPECT_EQ(g_dwTxHead[0], 7u);

    // Channel 1 resumes after the loaded indices: RX bytes 4 and 5, TX from index 8.
    modem::SetRxByte(1, 4, 'p');
    modem::SetRxByte(1, 5, 'q');
    rig::File f = OpenBound(1);
    DWORD n = 0;
    // An index names the last byte moved, not the next one. With tail 3 and head 5 the unread
    // bytes are 4 and 5, and a capacity of 10 returns just those two.
    EXPECT_EQ(Read(f.get(), 10, &n), std::vector<uint8_t>({'p', 'q'}));
    ASSERT_EQ(Write(f.get(), std::string("W")), 1u);
    EXPECT_EQ(modem::TxByte(1, 8), 'W');
    // The byte went to slot 8 and the head now names that slot, again the last one used.
    EXPECT_EQ(modem::TxHead(1), 8u);

    // Channel 2 starts from index 1 whatever its RX tail register held.
    rig::File g = OpenBound(2);
    modem::SetRxByte(2, 1, 'a');
    // A decoy: a read that trusted the old tail register, 0x80, would begin at 0x81 and return
    // 'z'.
    modem::SetRxByte(2, 0x81, 'z');
    modem::SetRxHead(2, 1);
    EXPECT_EQ(Read(g.get(), 10, &n), std::vector<uint8_t>({'a'}));
    // The read publishes its own position, so the stale 0x80 in the register is replaced.
    EXPECT_EQ(modem::RxTail(2), 1u);
}

TEST_F(RdoTest, DeinitLeavesHostReadyAndFreesEverything) {
    {
        // The inner block closes the handle before the shutdown, so the census below measures the
        // device alone.
        rig::File f = OpenBound(2);
        ASSERT_EQ(Write(f.get(), std::string("abc")), 3u);
    }
    host::DeviceManagerShutdown();
    EXPECT_EQ(modem::HostReady(), 1u);
    // Compared with the census from the start of the test, so anything the load allocated has to
    // be gone as well.
    EXPECT_EQ(host::GetCensus(), CensusAtStart()) << host::CensusText(host::GetCensus());
    std::string error;
    ASSERT_EQ(host::DeviceManagerBoot(&error), 1) << error;  // for TearDown
}

// The four tests below call the entry points directly: a null context, a second device
// on a key of the test's own, a failed allocation that must be the device's and not the
// device manager's, and an open count no sequence of opens and closes leaves.
TEST_F(RdoTest, EntryPointsRefuseANullContext) {
    // The error is reset before each call; otherwise the code left by the previous refusal would
    // satisfy the next check.
    SetLastError(0);
    EXPECT_FALSE(RDO_Deinit(0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_EQ(RDO_Open(0, kReadWrite, 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(RDO_Close(0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(RdoTest, InitWithoutMemoryFailsAndLeavesNothing) {
    const host::Census before = host::GetCensus();
    host::FailNthAllocation(1);
    // An arbitrary marker: finding another value afterwards proves that the error was set during
    // the call.
    SetLastError(1234);
    EXPECT_EQ(RDO_Init(u"Drivers\\Active\\99", nullptr), 0u);
    // The heap reports its own failure; the device adds no error of its own.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    // Faults are lifted before anything else allocates, so the failure stays confined to the call
    // under test.
    host::ClearFaults();
    EXPECT_EQ(host::GetCensus(), before);
}

TEST_F(RdoTest, OpenWithoutMemoryFailsWithoutError) {
    const host::Census before = host::GetCensus();
    // A second device beside the one the manager loaded, with its own open count, so the limit of
    // seven starts fresh here.
    DWORD_PTR dev = RDO_Init(u"Drivers\\Active\\99", nullptr);
    ASSERT_NE(dev, 0u);
    host::FailNthAllocation(1);
    SetLastError(1234);
    EXPECT_EQ(RDO_Open(dev, kReadWrite, 0), 0u);
    // The heap's own error, not the open limit's ERROR_INVALID_HANDLE.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    host::ClearFaults();
    // The failed open took no place: seven still fit.
    std::vector<DWORD_PTR> opens;
    // Had the failed open been counted, the seventh of these would be refused.
    for (int i = 0; i < 7; ++i) {
        opens.push_back(RDO_Open(dev, kReadWrite, 0));
        EXPECT_NE(opens.back(), 0u) << i;
    }
    // The limit still holds at exactly seven after the failure.
    EXPECT_EQ(RDO_Open(dev, kReadWrite, 0), 0u);
    for (DWORD_PTR o : opens) EXPECT_TRUE(RDO_Close(o));
    EXPECT_TRUE(RDO_Deinit(dev));
    EXPECT_EQ(host::GetCensus(), before);
}

TEST_F(RdoTest, CloseWithCountAlreadyZeroKeepsTheContext) {
    DWORD_PTR dev = RDO_Init(u"Drivers\\Active\\99", nullptr);
    ASSERT_NE(dev, 0u);
    DWORD_PTR open = RDO_Open(dev, kReadWrite, 0);
    ASSERT_NE(open, 0u);
    // The value RDO_Init returns is the device record's address, which lets the test set the count
    // by hand.
    auto* device = reinterpret_cast<PRDO_DEVICE>(dev);
    device->wOpenCount = 0;  // as after a close that was not matched by an open
    const host::Census before = host::GetCensus();
    SetLastError(1234);
    EXPECT_FALSE(RDO_Close(open));
    // The marker survives: this refusal returns FALSE without setting an error, unlike the null
    // context, which gives ERROR_INVALID_HANDLE.
    EXPECT_EQ(GetLastError(), 1234u);
    EXPECT_EQ(host::GetCensus().heapBlocks, before.heapBlocks);  // not freed
    // With the count put back, the same context closes normally, which also shows that the refused
    // close left it usable. One heap block fewer is the context itself.
    device->wOpenCount = 1;
    EXPECT_TRUE(RDO_Close(open));
    EXPECT_EQ(host::GetCensus().heapBlocks, before.heapBlocks - 1);
    EXPECT_TRUE(RDO_Deinit(dev));
}

// ---------------------------------------------------------------- opens

TEST_F(RdoTest, SevenOpensSucceedTheEighthFails) {
    std::vector<rig::File> files;
    for (int i = 0; i < 7; ++i) {
        files.emplace_back(u"RDO1:", kReadWrite);
        ASSERT_TRUE(files.back().valid()) << i;
    }
    SetLastError(0);
    rig::File eighth = Open();
    EXPECT_FALSE(eighth.valid());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The limit counts handles open at the same time, not opens made so far, so closing any one of
    // them makes room for one more.
    files[3].close();
    rig::File again = Open();
    EXPECT_TRUE(again.valid());
    // Six of the first seven plus the reopened one make seven again, so this one is over the
    // limit.
    rig::File ninth = Open();
    EXPECT_FALSE(ninth.valid());
}

TEST_F(RdoTest, OpenAndCloseLeaveNothingBehind) {
    const host::Census before = host::GetCensus();
    {
        // The write makes the context do real work before it closes; the census is taken only
        // after the block has closed it.
        rig::File f = OpenBound(3);
        ASSERT_EQ(Write(f.get(), std::string("x")), 1u);
    }
    EXPECT_EQ(host::GetCensus(), before) << host::CensusText(host::GetCensus());
}

// ---------------------------------------------------------------- binding

TEST_F(RdoTest, UnboundContextRefusesReadAndWriteUntilBound) {
    rig::File f = Open();
    ASSERT_TRUE(f.valid());
    DWORD n = 0;
    Read(f.get(), 4, &n);
    // kFailed means the call itself returned FALSE. A successful call that moved nothing would
    // give 0.
    EXPECT_EQ(n, kFailed);
    EXPECT_EQ(Write(f.get(), std::string("a")), kFailed);
    // Channel 2 is the one bound next, so a byte let through early would show in its head.
    EXPECT_EQ(modem::TxHead(2), 0u);
    // The same handle becomes usable; the earlier refusals leave no lasting state in it.
    ASSERT_TRUE(Bind(f.get(), 2));
    ASSERT_EQ(modem::FillRx(2, "in"), 2u);
    EXPECT_EQ(Read(f.get(), 4, &n), std::vector<uint8_t>({'i', 'n'}));
    EXPECT_EQ(Write(f.get(), std::string("out")), 3u);
    EXPECT_EQ(modem::TakeTxString(2), "out");
}

TEST_F(RdoTest, BindTakesTheLow16BitsAndStoresAnyValue) {
    struct Case {
        DWORD word;
        int channel;  // 0: no channel, reads and writes refused
    };
    // The channel is word & 0xFFFF: 0x00010002 gives 2, 0xFFFF0006 gives 6 and 0x10000 gives 0.
    // Values outside 1 to 6 are still accepted by the bind, and the refusal comes when the context
    // is used.
    const Case cases[] = {{0x00010002, 2}, {0xFFFF0006, 6}, {1, 1}, {7, 0}, {0, 0}, {0x10000, 0}, {0xFFFF, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.word);
        rig::File f = Open();
        EXPECT_TRUE(Bind(f.get(), c.word));
        // The payload carries the word in decimal, so bytes left by another case could not pass
        // for this one's.
        const std::string payload = "bind" + std::to_string(c.word);
        const DWORD n = Write(f.get(), payload);
        // Cleared after the write, so that only the output of the status request is compared
        // below.
        host::DebugCaptureClear();
        const DWORD status = Status(f.get());
        if (c.channel == 0) {
            EXPECT_EQ(n, kFailed);
            EXPECT_EQ(status, 0u);
            EXPECT_EQ(host::DebugCaptured(), kStatusError);
        } else {
            EXPECT_EQ(n, payload.size());
            EXPECT_EQ(modem::TakeTxString(c.channel), payload);
            EXPECT_EQ(host::DebugCaptured(), "");
        }
    }
}

TEST_F(RdoTest, RebindTakesEffectWithTheNextCall) {
    rig::File f = OpenBound(2);
    ASSERT_EQ(Write(f.get(), std::string("two")), 3u);
    // The channel is looked up on each call. Bytes already in channel 2's ring stay there and do
    // not follow the handle to channel 3.
    ASSERT_TRUE(Bind(f.get(), 3));
    ASSERT_EQ(Write(f.get(), std::string("three")), 5u);
    EXPECT_EQ(modem::TakeTxString(2), "two");
    EXPECT_EQ(modem::TakeTxString(3), "three");
}

TEST_F(RdoTest, ContextsOnOneChannelShareItsRings) {
    rig::File a = OpenBound(2);
    rig::File b = OpenBound(2);
    ASSERT_EQ(Write(a.get(), std::string("aa")), 2u);
    ASSERT_EQ(Write(b.get(), std::string("bbb")), 3u);
    ASSERT_EQ(Write(a.get(), std::string("a")), 1u);
    // The bytes appear in the order of the calls because both handles advance the one TX head of
    // the channel.
    EXPECT_EQ(modem::TakeTxString(2), "aabbba");
    ASSERT_EQ(modem::FillRx(2, "xyz"), 3u);
    DWORD n = 0;
    // The read position is shared too: b takes "xy", a continues with "z", and nothing is left for
    // b. No handle gets its own copy of the data.
    EXPECT_EQ(Read(b.get(), 2, &n), std::vector<uint8_t>({'x', 'y'}));
    EXPECT_EQ(Read(a.get(), 9, &n), std::vector<uint8_t>({'z'}));
    EXPECT_TRUE(Read(b.get(), 9, &n).empty());
}

TEST_F(RdoTest, SeekReturnsZero) {
    rig::File f = OpenBound(2);
    EXPECT_EQ(SetFilePointer(f.get(), 5, nullptr, 0), 0u);
    // Move method 1 is relative to the current position, 0 above is from the start; both give 0
    // because the device keeps no file position.
    EXPECT_EQ(SetFilePointer(f.get(), -3, nullptr, 1), 0u);
    EXPECT_EQ(Write(f.get(), std::string("k")), 1u);
    EXPECT_EQ(modem::TxByte(2, 1), 'k');  // no position moved
}

// ---------------------------------------------------------------- status

TEST_F(RdoTest, StatusOnUnboundContextIsZeroWithTheErrorLine) {
    rig::File f = Open();
    host::DebugCaptureClear();
    // Data waits on a channel, but this context is bound to none, so the status must not pick it
    // up.
    ASSERT_EQ(modem::FillRx(2, "waiting"), 7u);
    EXPECT_EQ(Status(f.get()), 0u);
    EXPECT_EQ(host::DebugCaptured(), kStatusError);
}

TEST_F(RdoTest, RxReadyIsALevel) {
    rig::File f = OpenBound(2);
    EXPECT_EQ(Status(f.get()) & RDO_STATUS_RX_READY, 0u);
    ASSERT_EQ(modem::FillRx(2, "abcdef"), 6u);
    // Asking does not clear the bit; it stays set as long as unread bytes remain.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Status(f.get()) & RDO_STATUS_RX_READY, RDO_STATUS_RX_READY);
    DWORD n = 0;
    // Takes three of the six bytes, so the bit has to stay on until the second read empties the
    // ring.
    Read(f.get(), 3, &n);
    EXPECT_EQ(Status(f.get()) & RDO_STATUS_RX_READY, RDO_STATUS_RX_READY);
    Read(f.get(), 3, &n);
    EXPECT_EQ(Status(f.get()) & RDO_STATUS_RX_READY, 0u);
    // Another channel's bytes are not this channel's news.
    ASSERT_EQ(modem::FillRx(3, "other"), 5u);
    EXPECT_EQ(Status(f.get()), 0u);
}

// The status request compares the modem's TX tail with the one remembered for the channel, reports
// a difference once, and then remembers the new tail.
TEST_F(RdoTest, TxFreedIsAnEventPerTailMovement) {
    rig::File f = OpenBound(2);
    EXPECT_EQ(Status(f.get()), 0u);  // tail 0, remembered 0
    ASSERT_EQ(Write(f.get(), Pattern(40)), 40u);
    ASSERT_EQ(modem::TakeTx(2, 10).size(), 10u);
    // The tail went from 0 to 10 while 0 was remembered, so the difference is reported.
    EXPECT_EQ(Status(f.get()), RDO_STATUS_TX_FREED);
    EXPECT_EQ(g_dwLastTxTail[1], 10u);
    ASSERT_EQ(modem::TakeTx(2, 20).size(), 20u);  // tail 10 -> 30, head 40: 245 free
    EXPECT_EQ(Status(f.get()), RDO_STATUS_TX_FREED);
    EXPECT_EQ(g_dwLastTxTail[1], 30u);
    // The tail has not moved since 30 was remembered, so there is no event, although the ring has
    // plenty of room.
    EXPECT_EQ(Status(f.get()), 0u);
    EXPECT_EQ(Status(f.get()), 0u);
}

TEST_F(RdoTest, TxFreedWaitsForRoomWhenTheRingFilledAgain) {
    rig::File f = OpenBound(2);
    ASSERT_EQ(Write(f.get(), Pattern(40)), 40u);
    ASSERT_EQ(modem::TakeTx(2, 10).size(), 10u);
    ASSERT_EQ(Status(f.get()), RDO_STATUS_TX_FREED);
    ASSERT_EQ(modem::TakeTx(2, 20).size(), 20u);    // tail 30
    // The ring has 256 slots and one stays empty, so it holds 255. With tail 30 and head 40, 10
    // are in use and 245 of the 300 bytes fit; the head becomes (40 + 245) mod 256 = 29.
    ASSERT_EQ(Write(f.get(), Pattern(300)), 245u);  // head 29 = tail - 1: full
    ASSERT_EQ(modem::TxHead(2), 29u);
    // The tail did move from 10 to 30, but there is no free slot to announce.
    EXPECT_EQ(Status(f.get()), 0u);
    // Keeping the old tail is what postpones the event instead of losing it: a remembered 30 would
    // claim a movement that no caller was told about.
    EXPECT_EQ(g_dwLastTxTail[1], 10u);  // nothing recorded
    ASSERT_EQ(modem::TakeTx(2, 5).size(), 5u);
    // Five slots are free now and tail 35 still differs from the remembered 10, so a single event
    // covers both movements.
    EXPECT_EQ(Status(f.get()), RDO_STATUS_TX_FREED);
    EXPECT_EQ(g_dwLastTxTail[1], 35u);
    EXPECT_EQ(Status(f.get()), 0u);
}

TEST_F(RdoTest, TxFreedBelongsToTheChannelNotTheContext) {
    rig::File a = OpenBound(2);
    rig::File b = OpenBound(2);
    ASSERT_EQ(Write(a.get(), Pattern(8)), 8u);
    modem::TakeTx(2, 3);
    // The remembered tail is kept per channel, so b's request uses up the event and a, which did
    // the writing, sees none.
    EXPECT_EQ(Status(b.get()), RDO_STATUS_TX_FREED);
    EXPECT_EQ(Status(a.get()), 0u);
}

TEST_F(RdoTest, FirstStatusOnATailAwayFromZeroReportsFreedSpace) {
    // Registers as a modem that did not start at 0 might leave them; the status
    // request compares with the remembered tail, 0 after the load.
    modem::SetTxTail(4, 0x100);
    // Head equal to tail is an empty ring, and 0x100 lies inside this channel's 0x282 slots, so
    // the index check does not suppress the event.
    modem::SetTxHead(4, 0x100);
    rig::File f = OpenBound(4);
    EXPECT_EQ(Status(f.get()), RDO_STATUS_TX_FREED);
    EXPECT_EQ(Status(f.get()), 0u);
}

TEST_F(RdoTest, StatusBothBitsTogether) {
    rig::File f = OpenBound(6);
    ASSERT_EQ(Write(f.get(), Pattern(5)), 5u);
    modem::TakeTx(6, 5);
    ASSERT_EQ(modem::FillRx(6, "r"), 1u);
    EXPECT_EQ(Status(f.get()), RDO_STATUS_RX_READY | RDO_STATUS_TX_FREED);
    // The event was used up by the request before; the level remains because the byte is still
    // unread.
    EXPECT_EQ(Status(f.get()), RDO_STATUS_RX_READY);
}

// ---------------------------------------------------------------- power

TEST_F(RdoTest, PowerNotificationsWriteTheHostReadyWordOnly) {
    // Data is left waiting in both directions so that the power cycle has something it could lose.
    rig::File f = OpenBound(2);
    ASSERT_EQ(Write(f.get(), std::string("keep")), 4u);
    ASSERT_EQ(modem::FillRx(2, "mine"), 4u);
    host::DebugCaptureClear();
    {
        // The monitor lives only for this block, so the exact list compared below covers the
        // power-down and nothing else. A single extra load would fail it.
        host::AccessMonitor mon;
        host::PowerDownAll();
        EXPECT_EQ(HostAccesses(mon), (std::vector<Acc>{Store16(DPRAM_HOST_READY, 0)}));
    }
    EXPECT_EQ(host::DebugCaptured(), "+RDO_PowerDown\r\n");
    EXPECT_EQ(modem::HostReady(), 0u);
    host::DebugCaptureClear();
    {
        host::AccessMonitor mon;
        host::PowerUpAll();
        EXPECT_EQ(HostAccesses(mon), (std::vector<Acc>{Store16(DPRAM_HOST_READY, 1)}));
    }
    EXPECT_EQ(host::DebugCaptured(), "+RDO_PowerUp\r\n");
    EXPECT_EQ(modem::HostReady(), 1u);
    // Indices, copies and the open context survived.
    EXPECT_EQ(modem::TakeTxString(2), "keep");
    DWORD n = 0;
    EXPECT_EQ(Read(f.get(), 8, &n), std::vector<uint8_t>({'m', 'i', 'n', 'e'}));
}

// ---------------------------------------------------------------- mends: buffers

TEST_F(RdoTest, BindRefusesAMissingOrShortInputAndKeepsTheBinding) {
    rig::File f = OpenBound(3);
    // Deliberately not the bound channel: if a short input were taken after all, "still3" would
    // land in channel 2.
    DWORD word = 2;
    struct Case {
        void* in;
        DWORD len;
    };
    const Case cases[] = {{nullptr, 4}, {nullptr, 0}, {&word, 0}, {&word, 3}, {&word, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in << " " << c.len);
        SetLastError(0);
        // The marker must survive, as a refused request does not touch the returned count.
        DWORD returned = 77;
        EXPECT_FALSE(DeviceIoControl(f.get(), IOCTL_RDO_BIND_CHANNEL, c.in, c.len, nullptr, 0, &returned, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(returned, 77u);
    }
    ASSERT_EQ(Write(f.get(), std::string("still3")), 6u);
    EXPECT_EQ(modem::TakeTxString(3), "still3");
    // An unaligned, longer buffer is fine: only its first word counts.
    unsigned char raw[9] = {0xAA, 5, 0, 0, 0, 1, 2, 3, 4};
    // raw + 1 starts at the 5, so the first word is 5, 0, 0, 0 in little-endian order, which is
    // channel 5. The 0xAA before it and the 1, 2, 3, 4 after it must not matter. A null returned
    // count is accepted here, while the status request refuses one.
    EXPECT_TRUE(DeviceIoControl(f.get(), IOCTL_RDO_BIND_CHANNEL, raw + 1, 8, nullptr, 0, nullptr, nullptr));
    ASSERT_EQ(Write(f.get(), std::string("five")), 4u);
    EXPECT_EQ(modem::TakeTxString(5), "five");
}

TEST_F(RdoTest, StatusRefusesAMissingOrShortOutputAndChangesNothing) {
    rig::File f = OpenBound(2);
    ASSERT_EQ(Write(f.get(), Pattern(9)), 9u);
    modem::TakeTx(2, 4);  // a tail movement not yet reported
    ASSERT_EQ(modem::FillRx(2, "r"), 1u);
    // Markers that show any write to the output or the count by a refused request.
    DWORD out = 0x5555, count = 0x77;
    struct Case {
        DWORD* out;
        DWORD len;
        DWORD* count;
    };
    // Each pointer and the length is wrong on its own at least once; a length of 3 is one byte
    // short of the status word.
    const Case cases[] = {
        {nullptr, 4, &count}, {&out, 0, &count}, {&out, 3, &count}, {&out, 4, nullptr}, {nullptr, 0, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.out << " " << c.len << " " << c.count);
        SetLastError(0);
        host::DebugCaptureClear();
        EXPECT_FALSE(DeviceIoControl(f.get(), IOCTL_RDO_GET_STATUS, nullptr, 0, c.out, c.len, c.count, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(out, 0x5555u);
        EXPECT_EQ(count, 0x77u);
        EXPECT_EQ(host::DebugCaptured(), "");
    }
    EXPECT_EQ(g_dwLastTxTail[1], 0u);  // the movement is still to be reported
    // The refusal has to come before the tail is compared and remembered. A refused request that
    // had already recorded tail 4 would leave only the RX bit here.
    EXPECT_EQ(Status(f.get()), RDO_STATUS_RX_READY | RDO_STATUS_TX_FREED);
}

TEST_F(RdoTest, StatusSetsCountAndWordWithALongerBuffer) {
    rig::File f = OpenBound(2);
    ASSERT_EQ(modem::FillRx(2, "r"), 1u);
    DWORD out[2] = {0x11111111, 0x22222222}, count = 0;
    EXPECT_TRUE(DeviceIoControl(f.get(), IOCTL_RDO_GET_STATUS, nullptr, 0, out, sizeof out, &count, nullptr));
    // The count is the size of the status word, not of the 8-byte buffer, and the second element
    // stays as it was.
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(out[0], RDO_STATUS_RX_READY);
    EXPECT_EQ(out[1], 0x22222222u);
}

TEST_F(RdoTest, NullBufferWithACountIsRefusedAndMovesNothing) {
    rig::File f = OpenBound(2);
    ASSERT_EQ(modem::FillRx(2, "data"), 4u);
    DWORD done = 0;
    SetLastError(0);
    EXPECT_FALSE(ReadFile(f.get(), nullptr, 4, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_FALSE(WriteFile(f.get(), nullptr, 4, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The refusal comes before either index moves, so the final read still gets all four bytes.
    EXPECT_EQ(modem::RxTail(2), 0u);
    EXPECT_EQ(modem::TxHead(2), 0u);
    DWORD n = 0;
    EXPECT_EQ(Read(f.get(), 8, &n), std::vector<uint8_t>({'d', 'a', 't', 'a'}));
}

// ---------------------------------------------------------------- mends: access

TEST_F(RdoTest, AccessRightsGateReadsWritesAndHardwareCodes) {
    enum Op { kRead, kWrite, kCode };
    // The flags list the rights each operation needs. Codes with both false must work on a handle
    // opened with no access at all.
    struct Case {
        const char* name;
        Op op;
        DWORD code;
        bool needsRead, needsWrite;
    };
    const Case ops[] = {
        {"read", kRead, 0, true, false},
        {"write", kWrite, 0, false, true},
        {"0xC9 thread", kCode, IOCTL_RDO_START_THREAD, false, true},
        {"0xCA notify A", kCode, IOCTL_RDO_NOTIFY_A, false, true},
        {"0xCB notify A", kCode, IOCTL_RDO_NOTIFY_A2, false, true},
        {"0xCC notify B", kCode, IOCTL_RDO_NOTIFY_B, false, true},
        {"0x12E reset", kCode, IOCTL_RDO_RESET_STATS, false, true},
        {"0x6D dump", kCode, IOCTL_RDO_DUMP_BUFFERS, false, false},
        {"0x12D stats", kCode, IOCTL_RDO_PRINT_STATS, false, false},
        {"0x12F regs", kCode, IOCTL_RDO_DUMP_REGS, false, false},
        {"0x66 no-op", kCode, 0x66, false, false},
    };
    const DWORD accesses[] = {0, GENERIC_READ, GENERIC_WRITE, kReadWrite};
    for (DWORD access : accesses) {
        for (const Case& c : ops) {
            SCOPED_TRACE(testing::Message() << c.name << " access 0x" << std::hex << access);
            // Rights are fixed when a handle is opened, so every combination gets a fresh one.
            rig::File f = Open(access);
            ASSERT_TRUE(f.valid());
            ASSERT_TRUE(Bind(f.get(), 2));  // binding needs no access
            Status(f.get());                // nor does status (it checks the call succeeded)
            // A right matters only if the operation needs it: a read with GENERIC_WRITE alone is
            // refused, a dump with access 0 is allowed.
            const bool allowed =
                (!c.needsRead || (access & GENERIC_READ)) && (!c.needsWrite || (access & GENERIC_WRITE));
            g_dwTxFIFOFullCnt = 3;  // so that a refused reset shows
            // Exactly one byte, so a permitted read has to return 1.
            ASSERT_EQ(modem::FillRx(2, "r"), 1u);
            modem::NotifyRecorder notes;
            SetLastError(0);
            bool ok = false;
            if (c.op == kRead) {
                DWORD n = 0;
                Read(f.get(), 4, &n);
                ok = n != kFailed;
                if (ok) {
                    EXPECT_EQ(n, 1u);
                }
            } else if (c.op == kWrite) {
                ok = Write(f.get(), std::string("w")) != kFailed;
            } else {
                // None of the listed codes returns data, so both markers must survive whether the
                // call is allowed or refused.
                DWORD out = 0x99, count = 0x88;
                ok = DeviceIoControl(f.get(), c.code, nullptr, 0, &out, sizeof out, &count, nullptr);
                EXPECT_EQ(out, 0x99u);
                EXPECT_EQ(count, 0x88u);
            }
            EXPECT_EQ(ok, allowed);
            if (!allowed) {
                EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ACCESS));
                EXPECT_EQ(notes.Count(), 0u);  // nothing reached the modem
                EXPECT_EQ(g_dwTxFIFOFullCnt, 3u);
            }
            // Drain channel 2 so that each case starts empty.
            modem::TakeTx(2);
            // A separate read/write handle does the draining because f may lack the right to read.
            // Otherwise the byte supplied above would remain for the next case.
            rig::File drain = OpenBound(2);
            DWORD n = 0;
            Read(drain.get(), 64, &n);
        }
    }
}

TEST_F(RdoTest, RefusedReadLeavesTheBytesForTheNextReader) {
    rig::File writeOnly = OpenBound(2, GENERIC_WRITE);
    ASSERT_EQ(modem::FillRx(2, "mail"), 4u);
    DWORD n = 0;
    Read(writeOnly.get(), 4, &n);
    EXPECT_EQ(n, kFailed);
    // The tail stays put, so the refused handle consumed nothing and the reader below gets the
    // whole message.
    EXPECT_EQ(modem::RxTail(2), 0u);
    rig::File reader = OpenBound(2, GENERIC_READ);
    EXPECT_EQ(Read(reader.get(), 4, &n), std::vector<uint8_t>({'m', 'a', 'i', 'l'}));
    EXPECT_EQ(Write(reader.get(), std::string("no")), kFailed);
    EXPECT_EQ(modem::TxHead(2), 0u);
}

// ---------------------------------------------------------------- mends: modem indices

TEST_F(RdoTest, ReadRefusesAnRxHeadOutsideTheRing) {
    struct Case {
        int channel;
        uint16_t head;
    };
    // The first four heads equal the length of their ring, one past the last valid index: 0x200,
    // 0x500, 0xD82 and 0x100. The other two are far outside.
    const Case cases[] = {{1, 0x200}, {2, 0x500}, {3, 0xD82}, {6, 0x100}, {6, 0xFFFF}, {4, 0x8000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channel << " head 0x" << std::hex << c.head);
        rig::File f = OpenBound(c.channel);
        ASSERT_EQ(modem::FillRx(c.channel, "ok"), 2u);
        DWORD n = 0;
        // Leaves 'k' unread, which later shows whether the refused read lost its place.
        ASSERT_EQ(Read(f.get(), 1, &n).size(), 1u);  // one byte stays behind
        // Taken from the live copy and not written as a constant, because channel 6 comes up twice
        // and starts its second round where the first ended.
        const DWORD tailBefore = g_dwRxTail[c.channel - 1];
        const uint16_t goodHead = modem::RxHead(c.channel);
        modem::SetRxHead(c.channel, c.head);
        const DWORD remainBefore = RxRemainCount();
        modem::NotifyRecorder notes;
        host::DebugCaptureClear();
        host::AccessMonitor mon;
        std::vector<uint8_t> got = Read(f.get(), 64, &n);
        // The call succeeds with a count of 0; only the debug line tells this apart from an empty
        // ring.
        EXPECT_EQ(n, 0u);
        EXPECT_TRUE(got.empty());
        for (const Acc& a : HostAccesses(mon)) EXPECT_FALSE(a.store) << a;
        EXPECT_EQ(notes.Count(), 0u);
        EXPECT_EQ(RxRemainCount(), remainBefore);
        EXPECT_EQ(g_dwRxTail[c.channel - 1], tailBefore);
        EXPECT_EQ(modem::RxTail(c.channel), tailBefore);
        const std::string log = host::DebugCaptured();
        char want[96];
        std::snprintf(want, sizeof want, "RX head 0x%x out of range on channel %d\r\n", c.head, c.channel);
        // The line number may vary here, but the whole log has to be one single error line.
        EXPECT_TRUE(std::regex_match(log, std::regex("ERROR: dpram/csmi line [0-9]+: .*\r\n"))) << log;
        // The search starts at 12 to get past the ": " right after ERROR, so it finds the one
        // behind the line number; adding 2 skips it and leaves the message.
        EXPECT_EQ(log.substr(log.find(": ", 12) + 2), want) << log;
        EXPECT_EQ(Occurrences(log, "ERROR: "), 1u);
        // No bit 2 while the head is out of range, so a polling port does not spin.
        host::DebugCaptureClear();
        EXPECT_EQ(Status(f.get()) & RDO_STATUS_RX_READY, 0u);
        // The modem back in range: the byte left behind comes next.
        modem::SetRxHead(c.channel, goodHead);
        EXPECT_EQ(Read(f.get(), 64, &n), std::vector<uint8_t>({'k'}));
    }
}

TEST_F(RdoTest, WriteRefusesATxTailOutsideTheRing) {
    struct Case {
        int channel;
        uint16_t tail;
    };
    // 0x100 and 0x282 are one past the last index of their rings. No channel appears twice, so
    // every case starts from head 0 and the constant 2 below holds.
    const Case cases[] = {{2, 0x100}, {3, 0x282}, {6, 0xFFFF}, {5, 0x1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channel << " tail 0x" << std::hex << c.tail);
        rig::File f = OpenBound(c.channel);
        ASSERT_EQ(Write(f.get(), std::string("ab")), 2u);
        modem::TakeTx(c.channel);
        // This request makes 2 the remembered tail, so the later checks can tell whether a bad
        // tail replaced it.
        ASSERT_EQ(Status(f.get()), RDO_STATUS_TX_FREED);  // tail 2 reported
        const uint16_t goodTail = modem::TxTail(c.channel);
        // The head is at 2, so slot 3 is the first one a write would fill; the marker shows that
        // no byte was copied.
        const uint32_t markerIndex = 3;
        modem::SetTxByte(c.channel, markerIndex, 0xC3);
        modem::SetTxTail(c.channel, c.tail);
        const DWORD fullBefore = TxFullCount();
        modem::NotifyRecorder notes;
        host::DebugCaptureClear();
        host::AccessMonitor mon;
        EXPECT_EQ(Write(f.get(), std::string("overwrite")), 0u);
        for (const Acc& a : HostAccesses(mon)) EXPECT_FALSE(a.store) << a;
        EXPECT_EQ(notes.Count(), 0u);
        // An invalid tail is not counted as a full ring, although both cases store nothing.
        EXPECT_EQ(TxFullCount(), fullBefore);
        EXPECT_EQ(g_dwTxHead[c.channel - 1], 2u);
        EXPECT_EQ(modem::TxHead(c.channel), 2u);
        EXPECT_EQ(modem::TxByte(c.channel, markerIndex), 0xC3);
        const std::string log = host::DebugCaptured();
        char want[96];
        std::snprintf(want, sizeof want, "TX tail 0x%x out of range on channel %d\r\n", c.tail, c.channel);
        EXPECT_TRUE(std::regex_match(log, std::regex("ERROR: dpram/csmi line [0-9]+: .*\r\n"))) << log;
        EXPECT_EQ(log.substr(log.find(": ", 12) + 2), want) << log;
        // No bit 4 for a tail out of range, and nothing remembered.
        EXPECT_EQ(Status(f.get()) & RDO_STATUS_TX_FREED, 0u);
        // Still 2. Remembering the bad value would make the return to the good tail look like
        // freed space.
        EXPECT_EQ(g_dwLastTxTail[c.channel - 1], goodTail);
        modem::SetTxTail(c.channel, goodTail);
        EXPECT_EQ(Write(f.get(), std::string("fine")), 4u);
        EXPECT_EQ(modem::TakeTxString(c.channel), "fine");
    }
}

TEST_F(RdoTest, Channel1CopyLoadedOutOfRangeIsRefusedNotFollowed) {
    modem::SetRxTail(1, 0x7FFF);  // what RDO_Init loads channel 1's copy from
    modem::SetTxHead(1, 0x4000);
    // Must follow the two register writes, since channel 1's copies are taken from the registers
    // only during the load.
    Reload();
    rig::File f = OpenBound(1);
    // The modem's own head is valid, so the refusal can only come from the loaded copy.
    modem::SetRxHead(1, 3);
    DWORD n = 0;
    host::DebugCaptureClear();
    EXPECT_TRUE(Read(f.get(), 16, &n).empty());
    EXPECT_EQ(n, 0u);
    EXPECT_NE(host::DebugCaptured().find("RX tail 0x7fff out of range on channel 1\r\n"), std::string::npos);
    // The capture is not cleared between the two calls, so the TX message is searched for in a log
    // that already holds the RX one.
    EXPECT_EQ(Write(f.get(), std::string("x")), 0u);
    EXPECT_NE(host::DebugCaptured().find("TX head 0x4000 out of range on channel 1\r\n"), std::string::npos);
    // The register keeps the value it was given: the refused read does not write a position back.
    EXPECT_EQ(modem::RxTail(1), 0x7FFFu);
}
