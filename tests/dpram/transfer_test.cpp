// Ring transfers through "RDO1:", checked word by word with the access monitor:
// store widths, the read-modify-write at a chunk's start, byte reads, and the order
// ring bytes -> index register -> notification.
#include <algorithm>
#include <set>

#include "dpram/ring.h"
#include "tests/dpram/dpram_util.h"

using namespace dpt;
using host::Window;

namespace {

// Moves the host's TX head of a channel to `head` and the modem's TX tail to `tail`
// through real transfers: the host writes `head` bytes, the modem takes `tail` of them.
void ArrangeTx(HANDLE h, int channel, uint32_t head, uint32_t tail) {
    // This needs a ring with both indices at 0, because the byte counts are then also the final
    // indices. The modem can only take what was written, so tail must not exceed head, and head
    // can be at most the ring length minus one, since one slot stays empty to tell a full ring
    // from an empty one.
    ASSERT_LE(tail, head);
    auto bytes = Pattern(head, 0x60);
    ASSERT_EQ(Write(h, bytes), head);
    ASSERT_EQ(modem::TakeTx(channel, tail).size(), tail);
    ASSERT_EQ(modem::TxHead(channel), head);
    ASSERT_EQ(modem::TxTail(channel), tail);
}

}  // namespace

// ---------------------------------------------------------------- writes

TEST_F(RdoTest, Channel2WriteAtHead4StoresWordByWord) {
    rig::File f = OpenBound(2);
    ArrangeTx(f.get(), 2, 4, 4);
    // The head is the index of the last byte stored, so the next chunk begins at index 5, the high
    // half of the word at 0x0904. Index 4 is the low half of that same word, and a plain 16-bit
    // store would wipe it.
    modem::SetTxByte(2, 4, 0x5A);  // a byte the modem may still hold: must survive the RMW
    const DWORD fullBefore = TxFullCount();
    modem::NotifyRecorder notes;

    // The monitor starts after the arrangement, so its list holds the accesses of this one write
    // and can be compared as a whole.
    host::AccessMonitor mon;
    ASSERT_EQ(Write(f.get(), std::string("ABCD")), 4u);
    // The ring starts at 0x0900. 'A' (0x41) joins the kept 0x5A as 0x415A, 'B' and 'C' form 0x4342
    // with the earlier byte in the low half, and 'D' is left alone, so its word is stored with a
    // zero high half. The head goes from 4 to 8 only after these stores, because the modem may
    // read up to it as soon as it changes.
    EXPECT_EQ(HostAccesses(mon), (std::vector<Acc>{
                                     Load16(0x3FD6, 4),       // TX tail, once
                                     Load16(0x0904, 0x005A),  // read of the RMW word
                                     Store16(0x0904, 0x415A),
                                     Store16(0x0906, 0x4342),
                                     Store16(0x0908, 0x0044),
                                     Store16(0x3FD4, 8),  // TX head
                                     Notify(MODEM_NOTIFY_A),
                                 }));
    // The host's copies are indexed by channel minus one. The copy and the register must agree,
    // since the next write starts from the copy and does not load the head register.
    EXPECT_EQ(g_dwTxHead[1], 8u);
    EXPECT_EQ(modem::TxHead(2), 8u);
    EXPECT_EQ(TxFullCount(), fullBefore);
    EXPECT_EQ(notes.Writes(), (std::vector<modem::NotifyWrite>{{Window::Ctrl, MODEM_NOTIFY_A, 1}}));
    EXPECT_EQ(modem::TakeTxString(2), "ABCD");
}

TEST_F(RdoTest, Channel6WriteWrapsAndNotifiesThroughTheDpramWord) {
    rig::File f = OpenBound(6);
    ArrangeTx(f.get(), 6, 0xFE, 0x10);
    // Free space is tail - head - 1 modulo the length: 0x10 - 0xFE - 1 is -239, and adding 256
    // gives 17.
    ASSERT_EQ(RingFree(0xFE, 0x10, 0x100), 17u);
    // This word holds indices 0xFE and 0xFF, the last two of the ring. Index 0xFE is an arranged
    // byte the modem has not taken yet, so the write must carry it over.
    const uint16_t before = modem::Word(0x3C0A);

    host::AccessMonitor mon;
    ASSERT_EQ(Write(f.get(), std::string("xyz")), 3u);
    // Index 0xFF takes 'x' through the read-modify-write, then the run goes on at the ring's base
    // 0x3B0C with 'y' and 'z' at indices 0 and 1. The new head is (0xFE + 3) % 256 = 1.
    EXPECT_EQ(HostAccesses(mon), (std::vector<Acc>{
                                     Load16(0x3FF6, 0x10),
                                     Load16(0x3C0A, before),
                                     Store16(0x3C0A, static_cast<uint32_t>((before & 0xFF) | ('x' << 8))),
                                     Store16(0x3B0C, static_cast<uint32_t>('y' | ('z' << 8))),  // indices 0 and 1
                                     Store16(0x3FF4, 1),
                                     Store16(DPRAM_NOTIFY, DPRAM_NOTIFY_VALUE),
                                 }));
    EXPECT_EQ(g_dwTxHead[5], 1u);
    EXPECT_EQ(modem::NotifyWord(), DPRAM_NOTIFY_VALUE);
    // The 238 bytes between tail 0x10 and head 0xFE lie in front of the new ones, so they have to
    // be taken before "xyz" can be compared alone.
    modem::TakeTx(6, 0xFE - 0x10);  // the arranged bytes
    EXPECT_EQ(modem::TakeTxString(6), "xyz");
}

TEST_F(RdoTest, WriteIntoFullRingStoresNothingButPublishesAndNotifies) {
    rig::File f = OpenBound(2);
    // With the tail at 0 and the head at 255 the free count is 0 - 255 - 1 modulo 256, which is 0.
    // One more byte would bring the head back onto the tail and make the full ring look empty.
    ASSERT_EQ(Write(f.get(), Pattern(255)), 255u);
    ASSERT_EQ(modem::TxWaiting(2), 255u);
    const DWORD fullBefore = TxFullCount();

    host::AccessMonitor mon;
    EXPECT_EQ(Write(f.get(), std::string("Q")), 0u);
    // No ring word is loaded or stored here, not even for a read-modify-write. The head register
    // gets its old value 255 again and the modem is still notified, which gives it another prompt
    // to make room.
    EXPECT_EQ(HostAccesses(mon), (std::vector<Acc>{Load16(0x3FD6, 0), Store16(0x3FD4, 255), Notify(MODEM_NOTIFY_A)}));
    EXPECT_EQ(TxFullCount(), fullBefore + 1);
    EXPECT_EQ(modem::PeekTx(2), Pattern(255));
}

TEST_F(RdoTest, ZeroByteWriteIntoFullRingIsCountedAsFull) {
    rig::File f = OpenBound(2);
    ASSERT_EQ(Write(f.get(), Pattern(255)), 255u);
    const DWORD fullBefore = TxFullCount();
    // The full counter rises when no space is free, whatever the count is, as well as when the
    // count exceeds the free space. A caller that writes zero bytes therefore still moves the
    // counter on a full ring.
    EXPECT_EQ(Write(f.get(), "", 0), 0u);
    EXPECT_EQ(TxFullCount(), fullBefore + 1);
}

TEST_F(RdoTest, OverLongWriteStoresExactlyTheFreeCount) {
    struct Case {
        DWORD count;
        DWORD stored;
        DWORD counted;
    };
    // Channel 2's TX ring holds 255 bytes when empty.
    for (const Case& c : {Case{300, 255, 1}, Case{256, 255, 1}, Case{255, 255, 0}, Case{254, 254, 0}, Case{1, 1, 0}}) {
        SCOPED_TRACE(c.count);
        rig::File f = OpenBound(2);
        const DWORD fullBefore = TxFullCount();
        auto bytes = Pattern(c.count, static_cast<uint8_t>(c.count));
        EXPECT_EQ(Write(f.get(), bytes), c.stored);
        EXPECT_EQ(TxFullCount() - fullBefore, c.counted);
        // Taking everything checks that the stored part is the front of the buffer, and it also
        // leaves the ring empty, so the next case again finds 255 bytes free wherever the head
        // then stands.
        EXPECT_EQ(modem::TakeTx(2), std::vector<uint8_t>(bytes.begin(), bytes.begin() + c.stored));
    }
}

TEST_F(RdoTest, ZeroByteWriteWithRoomRewritesHeadAndNotifiesOnly) {
    rig::File f = OpenBound(2);
    ArrangeTx(f.get(), 2, 9, 3);
    const DWORD fullBefore = TxFullCount();
    host::AccessMonitor mon;
    EXPECT_EQ(Write(f.get(), "x", 0), 0u);
    // A zero count must skip the read-modify-write too, otherwise a word would be stored with no
    // byte to put in it. The head stays at 9 and is written again as it was.
    EXPECT_EQ(HostAccesses(mon), (std::vector<Acc>{Load16(0x3FD6, 3), Store16(0x3FD4, 9), Notify(MODEM_NOTIFY_A)}));
    EXPECT_EQ(TxFullCount(), fullBefore);
    EXPECT_EQ(g_dwTxHead[1], 9u);
}

// A chunk of n bytes costs: even head -> one RMW, floor((n-1)/2) pairs, a trailing
// store if n-1 is odd; odd head -> floor(n/2) pairs, a trailing store if n is odd.
TEST_F(RdoTest, StoreCountsFollowTheHeadParity) {
    struct Case {
        uint32_t head;
        uint32_t n;
    };
    // Worked from the rule above: head 4 with 6 bytes gives one read-modify-write, two pairs and
    // one trailing store, 4 in all. Head 5 with 7 bytes gives three pairs and one trailing store,
    // also 4.
    const Case cases[] = {{4, 1}, {4, 2}, {4, 5}, {4, 6}, {5, 1}, {5, 2}, {5, 7}, {5, 8}, {0, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "head " << c.head << " n " << c.n);
        rig::File f = OpenBound(3);
        // Bring the ring empty at head c.head: write, let the modem take everything.
        const uint32_t start = modem::TxTail(3);
        const uint32_t len = 0x282;
        // Adding the length first keeps the unsigned subtraction from going below zero. If the
        // tail stands at 5 and head 4 is wanted, the step is (4 + 642 - 5) % 642 = 641, which is
        // just what an empty ring of this length can take, so one write is enough for each step.
        const uint32_t step = (c.head + len - start) % len;
        if (step) {
            ASSERT_EQ(Write(f.get(), Pattern(step)), step);
            modem::TakeTx(3);
        }
        ASSERT_EQ(modem::TxTail(3), c.head);

        host::AccessMonitor mon;
        auto bytes = Pattern(c.n, 0x30);
        ASSERT_EQ(Write(f.get(), bytes), c.n);
        std::vector<Acc> acc = HostAccesses(mon);
        size_t rmwLoads = 0, ringStores = 0, other = 0;
        for (const Acc& a : acc) {
            // Channel 3's TX ring runs from 0x1782 for 0x282 bytes, so 0x1A04 is the first offset
            // behind it. Loads inside it can only come from the read-modify-write at the chunk's
            // start.
            const bool inRing = a.window == Window::Dpram && a.offset >= 0x1782 && a.offset < 0x1A04;
            if (inRing && !a.store)
                ++rmwLoads;
            else if (inRing && a.store)
                ++ringStores;
            else
                ++other;
            if (a.store && a.window == Window::Dpram) {
                EXPECT_EQ(a.width, 16) << a;
                EXPECT_EQ(a.offset % 2, 0u) << a;
            }
        }
        const bool even = c.head % 2 == 0;
        const uint32_t expectStores = even ? 1 + (c.n - 1) / 2 + ((c.n - 1) % 2) : c.n / 2 + (c.n % 2);
        EXPECT_EQ(rmwLoads, even ? 1u : 0u);
        EXPECT_EQ(ringStores, expectStores);
        EXPECT_EQ(other, 3u);  // tail load, head store, notification
        EXPECT_EQ(modem::TakeTx(3), bytes);
    }
}

TEST_F(RdoTest, Ring642TakesAt641AndThenNothing) {
    rig::File f = OpenBound(3);
    auto bytes = Pattern(641, 3);
    EXPECT_EQ(Write(f.get(), bytes), 641u);
    EXPECT_EQ(modem::TxHead(3), 641u);
    const DWORD fullBefore = TxFullCount();
    // All 641 usable slots are taken, indices 1 to 641. Storing "z" would need index 0, where the
    // tail stands.
    EXPECT_EQ(Write(f.get(), std::string("z")), 0u);
    EXPECT_EQ(TxFullCount(), fullBefore + 1);
    EXPECT_EQ(modem::TakeTx(3), bytes);
    // The word at 0x1782 holds index 0 (low half) and index 1 (high half); index 0 is
    // the slot that always stays empty on the first lap, so its half is 0.
    EXPECT_EQ(modem::Word(0x1782), static_cast<uint16_t>(bytes[0] << 8));
}

TEST_F(RdoTest, WrapInChannel3TxRingLeavesChannel4RxRingUntouched) {
    // Paint channel 4's RX ring (0x1A04..0x2785) and the word just before channel 3's TX ring.
    for (uint32_t off = 0x1A04; off < 0x2786; ++off) modem::SetByte(off, static_cast<uint8_t>(off ^ 0xA5));
    const uint16_t below = modem::Word(0x1780);
    rig::File f = OpenBound(3);
    host::AccessMonitor mon;
    for (uint32_t round = 0; round < 4; ++round) {  // 4 laps at odd and even heads
        // Starting at head 0, the rounds write 641, 640, 639 and 638 bytes from heads 0, 641, 639
        // and 636. Taking everything after each round frees the space that the next one needs.
        auto bytes = Pattern(641 - round, static_cast<uint8_t>(round * 40));
        ASSERT_EQ(Write(f.get(), bytes), bytes.size());
        ASSERT_EQ(modem::TakeTx(3), bytes);
    }
    for (const Acc& a : HostAccesses(mon)) {
        if (!a.store || a.window != Window::Dpram) continue;
        // A 16-bit store covers its offset and the next one, so both bytes have to lie below
        // 0x1A04.
        const bool ring = a.offset >= 0x1782 && a.offset + 1 < 0x1A04;
        const bool regs = a.offset == 0x3FDC;
        EXPECT_TRUE(ring || regs) << a;
    }
    for (uint32_t off = 0x1A04; off < 0x2786; ++off)
        ASSERT_EQ(modem::Byte(off), static_cast<uint8_t>(off ^ 0xA5)) << std::hex << off;
    EXPECT_EQ(modem::Word(0x1780), below);
}

TEST_F(RdoTest, Channels4And5NeverNotify) {
    for (int ch : {4, 5}) {
        SCOPED_TRACE(ch);
        rig::File f = OpenBound(ch);
        modem::NotifyRecorder notes;
        host::AccessMonitor mon;
        ASSERT_EQ(Write(f.get(), std::string("hello")), 5u);
        ASSERT_EQ(modem::FillRx(ch, "world"), 5u);
        DWORD n = 0;
        EXPECT_EQ(Read(f.get(), 64, &n), std::vector<uint8_t>({'w', 'o', 'r', 'l', 'd'}));
        EXPECT_EQ(n, 5u);
        // The zero-length transfers are included because on the notifying channels a zero-byte
        // write still notifies. On these two channels it must stay silent as well.
        EXPECT_EQ(Write(f.get(), "", 0), 0u);
        EXPECT_EQ(Read(f.get(), 0, &n).size(), 0u);
        for (const Acc& a : HostAccesses(mon)) {
            EXPECT_NE(a.window, Window::Ctrl) << a;
            EXPECT_NE(a.offset, DPRAM_NOTIFY) << a;
        }
        // The recorder and the access list are two separate views of the same rule, and both cover
        // the write and the read. The modem still finds "hello" afterwards, since the bytes and
        // the head are published without any notification.
        EXPECT_EQ(notes.Count(), 0u);
        EXPECT_EQ(modem::TakeTxString(ch), "hello");
    }
}

TEST_F(RdoTest, EachChannelNotifiesItsOwnWay) {
    struct Case {
        int channel;
        std::vector<modem::NotifyWrite> expect;
    };
    const std::vector<Case> cases = {
        {1, {{Window::Ctrl, MODEM_NOTIFY_A, 1}}},
        {2, {{Window::Ctrl, MODEM_NOTIFY_A, 1}}},
        {3, {{Window::Ctrl, MODEM_NOTIFY_B, 1}}},
        {4, {}},
        {5, {}},
        {6, {{Window::Dpram, DPRAM_NOTIFY, DPRAM_NOTIFY_VALUE}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        rig::File f = OpenBound(c.channel);
        modem::NotifyRecorder notes;
        ASSERT_EQ(Write(f.get(), std::string("ab")), 2u);
        EXPECT_EQ(notes.Writes(), c.expect);
        // Clearing here separates the two directions: what is recorded from now on comes from the
        // read, which tells the modem about freed receive space in the same way as the write
        // announced new bytes.
        notes.Clear();
        ASSERT_EQ(modem::FillRx(c.channel, "cd"), 2u);
        DWORD n = 0;
        Read(f.get(), 8, &n);
        EXPECT_EQ(n, 2u);
        EXPECT_EQ(notes.Writes(), c.expect);
    }
}

// ---------------------------------------------------------------- reads

TEST_F(RdoTest, Channel1WrappedReadTakesIndices0To2) {
    // Head and tail both at 0x1FF mean an empty ring at its last index, so the first byte stored
    // goes to index 0. The registers have to be set before the reload, because later reads work
    // from the host's own copy of the tail.
    modem::SetRxTail(1, 0x1FF);  // RDO_Init loads channel 1's copy from here
    modem::SetRxHead(1, 0x1FF);
    Reload();
    ASSERT_EQ(modem::FillRx(1, "abc"), 3u);  // indices 0, 1, 2
    ASSERT_EQ(modem::RxHead(1), 2u);
    rig::File f = OpenBound(1);
    const DWORD remainBefore = RxRemainCount();
    modem::NotifyRecorder notes;
    host::AccessMonitor mon;
    DWORD n = 0;
    EXPECT_EQ(Read(f.get(), 10, &n), std::vector<uint8_t>({'a', 'b', 'c'}));
    EXPECT_EQ(n, 3u);
    // The tail register is not loaded, since the host's copy serves instead. The bytes come one by
    // one with 8-bit loads, and the tail is stored once, after the last of them, so the modem
    // cannot reuse a slot that is still to be read.
    EXPECT_EQ(HostAccesses(mon), (std::vector<Acc>{
                                     Load16(0x3FC8, 2),
                                     Load8(0x0000, 'a'),
                                     Load8(0x0001, 'b'),
                                     Load8(0x0002, 'c'),
                                     Store16(0x3FCA, 2),
                                     Notify(MODEM_NOTIFY_A),
                                 }));
    EXPECT_EQ(g_dwRxTail[0], 2u);
    EXPECT_EQ(RxRemainCount(), remainBefore);
    EXPECT_EQ(notes.Count(), 1u);
}

TEST_F(RdoTest, ShortReadLeavesTheRestAndCountsOnce) {
    rig::File f = OpenBound(2);
    ASSERT_EQ(modem::FillRx(2, "0123456789"), 10u);
    const DWORD remainBefore = RxRemainCount();
    DWORD n = 0;
    EXPECT_EQ(Read(f.get(), 4, &n), std::vector<uint8_t>({'0', '1', '2', '3'}));
    EXPECT_EQ(n, 4u);
    // The counter records that a read left bytes behind, once per read and not once per byte: six
    // remain here. Equal capacity and content, as in the second read, leave nothing and do not
    // count.
    EXPECT_EQ(RxRemainCount(), remainBefore + 1);
    EXPECT_EQ(modem::RxTail(2), 4u);
    // The exact rest is no short read.
    EXPECT_EQ(Read(f.get(), 6, &n).size(), 6u);
    EXPECT_EQ(RxRemainCount(), remainBefore + 1);
}

TEST_F(RdoTest, ZeroCapacityReadWithBytesWaitingCountsAndNotifies) {
    rig::File f = OpenBound(2);
    ASSERT_EQ(modem::FillRx(2, "xy"), 2u);
    const DWORD remainBefore = RxRemainCount();
    host::AccessMonitor mon;
    DWORD n = 0xFF;
    EXPECT_TRUE(Read(f.get(), 0, &n).empty());
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(RxRemainCount(), remainBefore + 1);
    // Waiting bytes are what separates this from an empty read: the tail is written back unchanged
    // at 0 and the modem is notified, although nothing was taken.
    EXPECT_EQ(HostAccesses(mon), (std::vector<Acc>{Load16(0x3FD0, 2), Store16(0x3FD2, 0), Notify(MODEM_NOTIFY_A)}));
}

TEST_F(RdoTest, EmptyReadWritesNothingAnywhere) {
    for (int ch = 1; ch <= 6; ++ch) {
        SCOPED_TRACE(ch);
        rig::File f = OpenBound(ch);
        const DWORD remainBefore = RxRemainCount();
        host::AccessMonitor mon;
        DWORD n = 0xFF;
        EXPECT_TRUE(Read(f.get(), 16, &n).empty());
        EXPECT_EQ(n, 0u);
        // With head equal to tail the read ends after one load. It leaves the tail register, the
        // notification and the counter alone, so polling an idle channel does not disturb the
        // modem.
        EXPECT_EQ(HostAccesses(mon),
                  (std::vector<Acc>{Load16(modem::Info(ch).dwRxHead, 0)}));  // the head, and nothing else
        EXPECT_EQ(RxRemainCount(), remainBefore);
    }
}

TEST_F(RdoTest, ReadAcrossTheWrapOfTheLargestRing) {
    rig::File f = OpenBound(3);
    const uint32_t len = 0xD82;
    auto first = Pattern(len - 1, 9);
    ASSERT_EQ(modem::FillRx(3, std::span<const uint8_t>(first)), len - 1);  // full
    EXPECT_EQ(modem::FillRx(3, "x"), 0u);
    DWORD n = 0;
    EXPECT_EQ(Read(f.get(), len, &n), first);
    auto second = Pattern(1000, 77);
    // The first read left the tail at 3457, the last index, so these bytes start at index 0. The
    // final tail is (3457 + 1000) % 3458 = 999.
    ASSERT_EQ(modem::FillRx(3, std::span<const uint8_t>(second)), 1000u);  // wraps at index 0
    EXPECT_EQ(Read(f.get(), 2000, &n), second);
    EXPECT_EQ(modem::RxTail(3), (len - 1 + 1000) % len);
}

// ---------------------------------------------------------------- order

TEST_F(RdoTest, EveryTransferOrdersBytesThenIndexThenNotification) {
    // Channels 4 and 5 are left out because they send no notification, so their last access would
    // be the index register.
    for (int ch : {1, 2, 3, 6}) {
        SCOPED_TRACE(ch);
        rig::File f = OpenBound(ch);
        const auto& info = modem::Info(ch);
        for (DWORD size : {1u, 2u, 7u, 100u}) {
            host::AccessMonitor mon;
            ASSERT_EQ(Write(f.get(), Pattern(size)), size);
            auto acc = HostAccesses(mon);
            ASSERT_GE(acc.size(), 3u);
            EXPECT_EQ(acc.front(), Load16(info.dwTxTail, modem::TxTail(ch)));
            EXPECT_EQ(acc[acc.size() - 2], Store16(info.dwTxHead, modem::TxHead(ch)));
            const Acc& last = acc.back();
            EXPECT_TRUE(last.window == Window::Ctrl || last.offset == DPRAM_NOTIFY) << last;
            // Everything between the tail load at the front and the two closing stores has to be
            // inside the ring. The size check above keeps the index arithmetic from the end in
            // range.
            for (size_t i = 1; i + 2 < acc.size(); ++i) {
                EXPECT_GE(acc[i].offset, info.dwTxRing) << acc[i];
                EXPECT_LT(acc[i].offset, info.dwTxRing + info.dwTxLen) << acc[i];
            }
            modem::TakeTx(ch);

            ASSERT_EQ(modem::FillRx(ch, std::span<const uint8_t>(Pattern(size))), size);
            mon.Clear();
            DWORD n = 0;
            Read(f.get(), size, &n);
            ASSERT_EQ(n, size);
            acc = HostAccesses(mon);
            // One head load, one load per byte, the tail store and the notification: 10 accesses
            // for a read of 7 bytes. The tail store is therefore at position size + 1.
            ASSERT_EQ(acc.size(), size + 3);
            EXPECT_EQ(acc.front(), Load16(info.dwRxHead, modem::RxHead(ch)));
            for (size_t i = 1; i <= size; ++i) {
                EXPECT_EQ(acc[i].width, 8) << acc[i];
                EXPECT_FALSE(acc[i].store) << acc[i];
            }
            EXPECT_EQ(acc[size + 1], Store16(info.dwRxTail, modem::RxTail(ch)));
        }
    }
}

TEST_F(RdoTest, LongStreamThroughEveryChannelArrivesIntact) {
    // Many laps with odd and even chunk sizes; the modem takes what the host wrote and
    // the host reads what the modem stored, byte for byte.
    for (int ch = 1; ch <= 6; ++ch) {
        SCOPED_TRACE(ch);
        rig::File f = OpenBound(ch);
        const auto& info = modem::Info(ch);
        std::vector<uint8_t> sent, taken, stored, read;
        uint32_t seed = 11;
        for (int i = 0; i < 60; ++i) {
            // The fixed seed and unsigned arithmetic, which wraps modulo 2^32, give the same
            // sequence of sizes in every run.
            seed = seed * 1103515245u + 12345u;
            // Sizes run from 1 to 40 above the ring length, so some writes cannot fit even in an
            // empty ring. Only the accepted front part is added to what was sent, and the refused
            // rest is dropped, not retried.
            const DWORD size = 1 + (seed >> 16) % (info.dwTxLen + 40);
            auto bytes = Pattern(size, static_cast<uint8_t>(seed));
            const DWORD n = Write(f.get(), bytes);
            ASSERT_NE(n, kFailed);
            ASSERT_LE(n, size);
            sent.insert(sent.end(), bytes.begin(), bytes.begin() + n);
            auto t = modem::TakeTx(ch, (seed >> 8) % info.dwTxLen);
            taken.insert(taken.end(), t.begin(), t.end());

            const DWORD rsize = 1 + (seed >> 12) % (info.dwRxLen + 40);
            auto rbytes = Pattern(rsize, static_cast<uint8_t>(seed >> 4));
            const size_t s = modem::FillRx(ch, std::span<const uint8_t>(rbytes));
            stored.insert(stored.end(), rbytes.begin(), rbytes.begin() + s);
            DWORD got = 0;
            auto r = Read(f.get(), (seed >> 20) % info.dwRxLen, &got);
            ASSERT_NE(got, kFailed);
            read.insert(read.end(), r.begin(), r.end());
        }
        auto t = modem::TakeTx(ch);
        taken.insert(taken.end(), t.begin(), t.end());
        DWORD got = 0;
        // A ring holds at most its length minus one, so one read with the full length as capacity
        // empties it. The totals can be compared only after both directions have been drained.
        auto r = Read(f.get(), info.dwRxLen, &got);
        read.insert(read.end(), r.begin(), r.end());
        EXPECT_EQ(taken, sent);
        EXPECT_EQ(read, stored);
        EXPECT_GT(sent.size(), 2 * info.dwTxLen);  // the rings wrapped
    }
}
