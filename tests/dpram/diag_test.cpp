// Diagnostics and hardware codes of "RDO1:": the whole code table, the dumps' text,
// the register print, the counters' print and reset, and the idle thread.
#include <chrono>
#include <thread>

#include "tests/dpram/dpram_util.h"

using namespace dpt;
using host::Window;

namespace {

// Printed addresses are this bus base plus a DPRAM offset, so the expected text does not depend on
// where the window is mapped in the process.
constexpr uint32_t W = 0xB51F0000u;

// fmt must consume exactly one unsigned value. Text beyond 63 characters would be cut off.
std::string Hex(const char* fmt, uint32_t v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

std::string DumpByte(uint8_t b) {
    char buf[8];
    // Both branches give three characters, which keeps the dump's columns aligned. The printable
    // range starts at '0', so a space or '/' comes out as hex: 0x41 gives " A " and 0x20 gives "20
    // ".
    if (b >= 0x30 && b <= 0x7E)
        std::snprintf(buf, sizeof buf, " %c ", b);
    else
        std::snprintf(buf, sizeof buf, "%02x ", b);
    return buf;
}

// The dump as it must read, built from what the modem side sees in the DPRAM.
std::string ExpectedDump() {
    // Registers and bytes are read at the moment of this call, so call it before anything changes
    // the DPRAM after the dump under test.
    std::string s;
    s += "\r\nDPRAM_CMD_PORT, RX: HEAD=" + Hex("0x%x", W + modem::RxHead(1)) +
         ", TAIL=" + Hex("0x%x", W + modem::RxTail(1));
    s += "\r\nAT_RX_BUF : ";
    for (uint32_t off = 0; off < 0x400; ++off) {
        // Channel 1's RX ring ends here and its TX ring begins, so the TX heading has to come
        // before the first TX byte. TX indexes count from this offset: head 0x1FE prints as
        // 0xb51f03fe.
        if (off == 0x200) {
            s += "\r\n********************";
            s += "\r\nDPRAM_CMD_PORT, TX: HEAD=" + Hex("0x%x", W + 0x200 + modem::TxHead(1)) +
                 ", TAIL=" + Hex("0x%x", W + 0x200 + modem::TxTail(1));
            s += "\r\nAT_TX_BUF : ";
        }
        if (off % 16 == 0) s += Hex("\r\n%08x : ", W + off);
        s += DumpByte(modem::Byte(off));
    }
    s += "\r\n********************";
    s += "\r\nRADIO_FATAL_ERROR_BUF : ";
    // The fatal-error area runs to the end of the 64 KB window: 0xD00 bytes, or 208 lines of 16.
    for (uint32_t off = 0xF300; off < 0x10000; ++off) {
        if (off % 16 == 0) s += Hex("\r\n%8x : ", W + off);
        s += DumpByte(modem::Byte(off));
    }
    s += "\r\n";
    return s;
}

// The search resumes one character after each match, so overlapping matches would count too.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// For codes that need no buffers. It passes no place for a returned count either.
DWORD Ioctl(HANDLE h, DWORD code) { return DeviceIoControl(h, code, nullptr, 0, nullptr, 0, nullptr, nullptr); }

}  // namespace

// ---------------------------------------------------------------- the code table

TEST_F(RdoTest, CodeTable) {
    // kNone is a strict claim: no text, no notification and no host access to the window at all.
    // It applies to refused codes and to accepted ones that do nothing visible.
    enum Effect { kNone, kNotifyA, kNotifyB, kText };
    struct Case {
        DWORD code;
        BOOL result;
        Effect effect;
        const char* textStart;  // for kText: how the printed text begins
    };
    // The rows share one handle and one device state, with no reset between them. The kText rows
    // expect zero indexes and counters, so no earlier row may change those. Neighbours of accepted
    // codes are listed to pin the edges, such as 0x12A and 0x12C around 0x12B.
    const Case cases[] = {
        {0x00, FALSE, kNone, nullptr},
        {0x01, FALSE, kNone, nullptr},
        {0x63, FALSE, kNone, nullptr},
        {0x66, TRUE, kNone, nullptr},
        {0x69, TRUE, kNone, nullptr},
        {0x6C, TRUE, kNone, nullptr},
        {0x6D, TRUE, kText, "\r\nDPRAM_CMD_PORT, RX: HEAD=0xb51f0000, TAIL=0xb51f0000\r\nAT_RX_BUF : "},
        {0x6E, FALSE, kNone, nullptr},
        {0x80, FALSE, kNone, nullptr},
        {0xC8, FALSE, kNone, nullptr},
        {0xC9, TRUE, kNone, nullptr},
        {0xCA, TRUE, kNotifyA, nullptr},
        {0xCB, TRUE, kNotifyA, nullptr},
        {0xCC, TRUE, kNotifyB, nullptr},
        {0xCD, TRUE, kNone, nullptr},
        {0xD0, TRUE, kNone, nullptr},
        {0xD1, FALSE, kNone, nullptr},
        {0x100, FALSE, kNone, nullptr},
        {0x12A, FALSE, kNone, nullptr},
        {0x12B, TRUE, kNone, nullptr},
        {0x12C, FALSE, kNone, nullptr},
        {0x12D, TRUE, kText, "RDO:DBGX: TxFIFO full Cnt=0\r\n"},
        {0x12E, TRUE, kNone, nullptr},
        {0x12F, TRUE, kText, "[DPRAM]Mem:0x3FC8:0,0.\r\n"},
        {0x130, TRUE, kNone, nullptr},
        {0x131, TRUE, kNone, nullptr},
        {0x132, TRUE, kNone, nullptr},
        {0x133, FALSE, kNone, nullptr},
        {0x1000, FALSE, kNone, nullptr},
        {0x80000000u, FALSE, kNone, nullptr},
        {0xFFFFFFFFu, FALSE, kNone, nullptr},
    };
    rig::File f = Open();  // unbound: these codes work on any context
    ASSERT_TRUE(f.valid());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << c.code);
        // Recognisable values in both buffers, the count and the last error reveal a write by any
        // code, including the ones that succeed.
        uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        uint8_t out[8] = {9, 9, 9, 9, 9, 9, 9, 9};
        DWORD count = 0x4242;
        // The recorder and the monitor are created anew for each row, so they hold only what this
        // one code did.
        modem::NotifyRecorder notes;
        host::AccessMonitor mon;
        host::DebugCaptureClear();
        SetLastError(0x5151);
        EXPECT_EQ(DeviceIoControl(f.get(), c.code, in, sizeof in, out, sizeof out, &count, nullptr), c.result);
        // None of them sets a last error (0xC9's CreateThread is the platform's own call).
        if (c.code != IOCTL_RDO_START_THREAD) {
            EXPECT_EQ(GetLastError(), 0x5151u);
        }
        EXPECT_EQ(count, 0x4242u);
        for (uint8_t b : out) EXPECT_EQ(b, 9);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(in[i], i + 1);
        const std::string text = host::DebugCaptured();
        switch (c.effect) {
            case kNotifyA:
            case kNotifyB: {
                const uint32_t reg = c.effect == kNotifyA ? MODEM_NOTIFY_A : MODEM_NOTIFY_B;
                // Exactly one notification is allowed, a write of 1 to the register that belongs
                // to the code.
                EXPECT_EQ(notes.Writes(), (std::vector<modem::NotifyWrite>{{Window::Ctrl, reg, 1}}));
                EXPECT_EQ(HostAccesses(mon), (std::vector<Acc>{Notify(reg)}));  // the DPRAM untouched
                EXPECT_EQ(text, "");
                break;
            }
            case kText:
                // rfind with position 0 tests for a prefix. Only the start is compared here; the
                // tests below check the full texts.
                EXPECT_EQ(text.rfind(c.textStart, 0), 0u) << text.substr(0, 200);
                EXPECT_EQ(notes.Count(), 0u);
                // Printing may load from the window but must never store to it.
                for (const Acc& a : HostAccesses(mon)) EXPECT_FALSE(a.store) << a;
                break;
            case kNone:
                EXPECT_EQ(text, "");
                EXPECT_EQ(notes.Count(), 0u);
                EXPECT_TRUE(HostAccesses(mon).empty());
                break;
        }
    }
}

// ---------------------------------------------------------------- dumps

TEST_F(RdoTest, DumpByteFormat) {
    // The set includes both sides of each limit of the printable range: 0x2F and 0x30, 0x7E and
    // 0x7F.
    const uint8_t bytes[] = {0x41, 0x30, 0x20, 0x7F, 0x2F, 0x7E, 0x00, 0xFF,
                             0x39, 0x3A, 0x40, 0x5B, 0x61, 0x7A, 0x0D, 0x80};
    for (uint32_t i = 0; i < 16; ++i) modem::SetByte(i, bytes[i]);
    rig::File f = Open();
    host::DebugCaptureClear();
    ASSERT_TRUE(Ioctl(f.get(), IOCTL_RDO_DUMP_BUFFERS));
    const std::string text = host::DebugCaptured();
    // Including the start of the next line proves that a line holds exactly 16 bytes and that the
    // last one keeps its trailing space.
    const std::string line = "\r\nb51f0000 :  A  0 20 7f 2f  ~ 00 ff  9  :  @  [  a  z 0d 80 \r\nb51f0010 : ";
    EXPECT_NE(text.find(line), std::string::npos) << text.substr(0, 300);
}

TEST_F(RdoTest, DumpReadsEveryByteOnceAndMatchesTheLayout) {
    // Distinct contents in both of channel 1's rings and in the fatal-error area.
    for (uint32_t off = 0; off < 0x400; ++off) modem::SetByte(off, static_cast<uint8_t>(off * 13 + 1));
    for (uint32_t off = 0xF300; off < 0x10000; ++off) modem::SetByte(off, static_cast<uint8_t>(off >> 3));
    modem::SetRxHead(1, 5);
    modem::SetRxTail(1, 3);
    modem::SetTxHead(1, 0x1FE);
    modem::SetTxTail(1, 0x20);
    rig::File f = Open(GENERIC_READ);  // a read-only handle may dump
    host::DebugCaptureClear();
    host::AccessMonitor mon;
    ASSERT_TRUE(Ioctl(f.get(), IOCTL_RDO_DUMP_BUFFERS));
    const std::string text = host::DebugCaptured();
    // The expected text is built after the dump, which works because the dump leaves the DPRAM as
    // it was.
    EXPECT_EQ(text, ExpectedDump());
    // These literal checks don't go through ExpectedDump, so a mistake in that helper cannot hide
    // the same mistake in the dump.
    EXPECT_EQ(text.rfind("\r\nDPRAM_CMD_PORT, RX: HEAD=0xb51f0005, TAIL=0xb51f0003\r\nAT_RX_BUF : "
                         "\r\nb51f0000 : ",
                         0),
              0u);
    EXPECT_NE(text.find("\r\nDPRAM_CMD_PORT, TX: HEAD=0xb51f03fe, TAIL=0xb51f0220\r\nAT_TX_BUF : "
                        "\r\nb51f0200 : "),
              std::string::npos);
    EXPECT_NE(text.find("\r\n********************\r\nRADIO_FATAL_ERROR_BUF : \r\nb51ff300 : "), std::string::npos);
    EXPECT_EQ(Count(text, "\r\nb51f0"), 64u);  // 32 lines of each AT ring
    // 0xD00 bytes at 16 a line make 208 lines.
    EXPECT_EQ(Count(text, "\r\nb51ff"), 208u);
    // Every DPRAM byte is read as a single byte, each once; registers as words.
    size_t bytes = 0, words = 0;
    for (const Acc& a : HostAccesses(mon)) {
        EXPECT_FALSE(a.store) << a;
        if (a.width == 8) ++bytes;
        if (a.width == 16) {
            ++words;
            // Word loads are accepted only inside the index registers, so ring or fatal-area data
            // read as words would fail here.
            EXPECT_TRUE(a.offset >= DPRAM_INDEX_REGS && a.offset < DPRAM_INDEX_REGS_END) << a;
        }
    }
    EXPECT_EQ(bytes, 0x400u + 0xD00u);
    // Head and tail of channel 1's two rings, each loaded once.
    EXPECT_EQ(words, 4u);
}

TEST_F(RdoTest, RegisterDumpPrintsTwelveLines) {
    modem::SetRxHead(1, 5);
    modem::SetRxTail(1, 3);
    // Every register gets its own value, so a swapped head and tail or a wrong channel shows.
    // Channel 3, for example, must print 300,301 and then 32,33.
    for (int ch = 2; ch <= 6; ++ch) {
        modem::SetRxHead(ch, static_cast<uint16_t>(ch * 100));
        modem::SetRxTail(ch, static_cast<uint16_t>(ch * 100 + 1));
        modem::SetTxHead(ch, static_cast<uint16_t>(ch * 10 + 2));
        modem::SetTxTail(ch, static_cast<uint16_t>(ch * 10 + 3));
    }
    modem::SetTxHead(1, 0xFFFF);  // printed as the register holds it, in decimal
    modem::SetTxTail(1, 0x1FF);
    // The handle asks for neither read nor write access, and the print must still work.
    rig::File f = Open(0);
    host::DebugCaptureClear();
    ASSERT_TRUE(Ioctl(f.get(), IOCTL_RDO_DUMP_REGS));
    EXPECT_EQ(host::DebugCaptured(),
              "[DPRAM]Mem:0x3FC8:5,3.\r\n"
              "[DPRAM]Mem:0x3FCC:65535,511.\r\n"
              "[DPRAM]Mem:0x3FD0:200,201.\r\n"
              "[DPRAM]Mem:0x3FD4:22,23.\r\n"
              "[DPRAM]Mem:0x3FD8:300,301.\r\n"
              "[DPRAM]Mem:0x3FDC:32,33.\r\n"
              "[DPRAM]Mem:0x3FE0:400,401.\r\n"
              "[DPRAM]Mem:0x3FE4:42,43.\r\n"
              "[DPRAM]Mem:0x3FE8:500,501.\r\n"
              "[DPRAM]Mem:0x3FEC:52,53.\r\n"
              "[DPRAM]Mem:0x3FF0:600,601.\r\n"
              "[DPRAM]Mem:0x3FF4:62,63.\r\n");
}

// ---------------------------------------------------------------- counters

TEST_F(RdoTest, StatisticsCountAndResetToZero) {
    rig::File f = OpenBound(2);
    // Channel 2's TX ring has 0x100 slots and one stays empty, so 255 of the 300 bytes fit. Both a
    // partial write and one that stores nothing count as full.
    ASSERT_EQ(Write(f.get(), Pattern(300)), 255u);  // full: 1
    ASSERT_EQ(Write(f.get(), Pattern(1)), 0u);      // full: 2
    ASSERT_EQ(modem::FillRx(2, "abc"), 3u);
    DWORD n = 0;
    // Three bytes are waiting and one is taken, so two remain. The later reads of zero bytes take
    // nothing, yet each still counts because data is left.
    Read(f.get(), 1, &n);             // remain: 1
    Read(f.get(), 0, &n);             // remain: 2
    Read(f.get(), 0, &n);             // remain: 3
    g_dwTotalTxCnt[3] = 0xFFFFFFFFu;  // printed in signed decimal
    g_dwTotalRxCnt[4] = 12;
    host::DebugCaptureClear();
    ASSERT_TRUE(Ioctl(f.get(), IOCTL_RDO_PRINT_STATS));
    // The 255 bytes written on channel 2 appear in none of these totals; the nonzero ones are the
    // values set by hand above.
    EXPECT_EQ(host::DebugCaptured(),
              "RDO:DBGX: TxFIFO full Cnt=2\r\n"
              "RDO:DBGX: g_dwRxFIFORemainCnt=3\r\n"
              "RDO:DBGX:DIAG: Total Tx/RxCnt=0,0\r\n"
              "RDO:DBGX:PSD1: Total Tx/RxCnt=0,0\r\n"
              "RDO:DBGX:PSD2: Total Tx/RxCnt=0,0\r\n"
              "RDO:DBGX:PSD3: Total Tx/RxCnt=-1,0\r\n"
              "RDO:DBGX:PSD9: Total Tx/RxCnt=0,12\r\n");

    // Remember a TX tail movement before the reset: it stays reported afterwards.
    modem::TakeTx(2, 7);
    // This request reports the freed space and also stores tail 7 as the last one seen, which the
    // checks after the reset rely on.
    ASSERT_EQ(Status(f.get()) & RDO_STATUS_TX_FREED, RDO_STATUS_TX_FREED);
    // These are the host's ring positions, not statistics. Zeroing them would put the host out of
    // step with the registers.
    const DWORD rxTail = g_dwRxTail[1], txHead = g_dwTxHead[1];

    ASSERT_TRUE(Ioctl(f.get(), IOCTL_RDO_RESET_STATS));
    host::DebugCaptureClear();
    ASSERT_TRUE(Ioctl(f.get(), IOCTL_RDO_PRINT_STATS));
    EXPECT_EQ(host::DebugCaptured(),
              "RDO:DBGX: TxFIFO full Cnt=0\r\n"
              "RDO:DBGX: g_dwRxFIFORemainCnt=0\r\n"
              "RDO:DBGX:DIAG: Total Tx/RxCnt=0,0\r\n"
              "RDO:DBGX:PSD1: Total Tx/RxCnt=0,0\r\n"
              "RDO:DBGX:PSD2: Total Tx/RxCnt=0,0\r\n"
              "RDO:DBGX:PSD3: Total Tx/RxCnt=0,0\r\n"
              "RDO:DBGX:PSD9: Total Tx/RxCnt=0,0\r\n");
    // Had the reset cleared the remembered tail, the unchanged tail 7 would look like a new
    // movement and be reported again.
    EXPECT_EQ(Status(f.get()) & RDO_STATUS_TX_FREED, 0u);
    EXPECT_EQ(g_dwLastTxTail[1], 7u);
    EXPECT_EQ(g_dwRxTail[1], rxTail);
    EXPECT_EQ(g_dwTxHead[1], txHead);
    // Counting goes on from zero.
    ASSERT_EQ(Write(f.get(), Pattern(100)), 7u);
    // The modem took 7 bytes from a full ring, so only 7 of the 100 fitted, and that partial write
    // is the first one counted since the reset.
    EXPECT_EQ(TxFullCount(), 1u);
}

TEST_F(RdoTest, CountersWrapAt32Bits) {
    rig::File f = OpenBound(2);
    // One more full write takes the counter from its largest value to 0; it does not stick at the
    // maximum.
    g_dwTxFIFOFullCnt = 0xFFFFFFFFu;
    ASSERT_EQ(Write(f.get(), Pattern(300)), 255u);
    EXPECT_EQ(TxFullCount(), 0u);
}

// ---------------------------------------------------------------- the idle thread

TEST_F(RdoTest, StartThreadCodeRunsAThreadThatEndsAtOnce) {
    rig::File f = Open();
    // Taken after the open, so the file handle itself is part of the baseline.
    const host::Census before = host::GetCensus();
    ASSERT_TRUE(Ioctl(f.get(), IOCTL_RDO_START_THREAD));
    // The thread ends by itself and its handle was closed: the census returns to where
    // it was. Polled with a generous bound; it normally takes microseconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The thread may still be running when the request returns, so the census is polled and not
    // compared just once.
    while (host::GetCensus() != before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(host::GetCensus(), before) << host::CensusText(host::GetCensus());
    // Called directly on the test thread, the thread function must return at once, with exit code
    // 1.
    EXPECT_EQ(RdoIdleThread(nullptr), 1u);
}

TEST_F(RdoTest, StartThreadCodeSucceedsWhenNoThreadCanBeMade) {
    rig::File f = Open();
    const host::Census before = host::GetCensus();
    host::ClearFaults();
    // Counting starts at the ClearFaults above, so the first object the request tries to create is
    // the one that fails.
    host::FailNthObjectCreation(1);
    EXPECT_TRUE(Ioctl(f.get(), IOCTL_RDO_START_THREAD));
    // Exactly one attempt: the request does not try again after the failure, although it reports
    // success.
    EXPECT_EQ(host::ObjectCreationsAttempted(), 1);
    host::ClearFaults();
    // The failed creation must leave no object or handle behind.
    EXPECT_EQ(host::GetCensus(), before);
}
