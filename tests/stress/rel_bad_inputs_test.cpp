// The bad inputs of docs/bad-inputs.md, tried at every entry point: zero and foreign
// contexts, closed handles, null and short buffers, counts near 2^32, unbound channels.
// Each row gets a clear result and error, and afterwards the device still carries bytes
// exactly (nothing was lost or left half done by the refusal). What an application can
// pass goes through the file calls on "DMR1:"; a zero context reaches only the entry
// points themselves (the device manager refuses such a handle first), so those rows call
// them directly.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "dpram/rdo.h"           // calls the entry points themselves
#include "serial/dmr_testing.h"  // the zero-context rows call the entry points themselves
#include "sharecode/radio.h"
#include "tests/stress/stress_util.h"
#include "tests/support/modem_view.h"

namespace {

using namespace stress;

// What the Read and Write entry points return on failure, since 0 is a legitimate byte count;
// SetFilePointer reports its failure with the same value.
constexpr DWORD kFail = 0xFFFFFFFFu;
// Sentinel put into the last error and into counts before a call. Finding it afterwards proves
// that the call left that value alone.
constexpr DWORD kUntouched = 0x5EED;

// As much memory as the process can give, up to 4 GiB (reserved, untouched pages cost
// nothing), so a count near 2^32 is an honest one for every byte a call really moves. A
// 32-bit process cannot map 4 GiB, nor even 2 GiB in one piece (the hardware windows split
// its address space), so it gets the largest power of two it can; no row moves more than
// a ring holds, and no ring is larger than the 64 KiB window.
class Huge {
public:
    // Tries kMost first and halves on failure until a mapping succeeds or the size drops below
    // kLeast. In the latter case p_ stays null and ok() turns false, so callers must check ok()
    // before using get().
    Huge() {
        for (size_ = kMost; size_ >= kLeast; size_ /= 2) {
            // Anonymous pages read as zero until written, and MAP_NORESERVE asks for no swap to
            // back them.
            void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (p != MAP_FAILED) {
                p_ = static_cast<uint8_t*>(p);
                return;
            }
        }
    }
    ~Huge() {
        // munmap needs the length that was really mapped, which is the size_ the constructor's
        // loop stopped at, not kMost.
        if (p_) munmap(p_, size_);
    }
    // A copy would unmap the same range a second time.
    Huge(const Huge&) = delete;
    Huge& operator=(const Huge&) = delete;
    bool ok() const { return p_ != nullptr; }
    uint8_t* get() const { return p_; }
    size_t size() const { return size_; }
    // 1 << 32 does not fit a 32-bit size_t, so the shift drops to 31 there. On 64 bits the result
    // is 4294967296, one byte more than the largest DWORD count 0xFFFFFFFF.
    static constexpr size_t kMost = size_t{1} << (sizeof(size_t) > 4 ? 32 : 31);
    static constexpr size_t kLeast = size_t{RDO_DPRAM_WINDOW_SIZE};

private:
    uint8_t* p_ = nullptr;
    size_t size_ = 0;
};

// One case of the table. The two strings only label a failure; the checks themselves live in run.
struct Row {
    const char* entry;  // as in the document
    const char* input;
    // The lambdas capture the test's locals by reference, so a row must run while that test
    // function is still active.
    std::function<void()> run;  // does the call and checks result and error
};

// Holds one handle per kind of access the rows need: read-write and read-only on "RDO1:",
// read-write and access 0 on "DMR1:". Rows share these handles, so whatever a row changes on them
// is seen by the rows after it.
class BadInputs : public DeviceRig {
protected:
    void SetUp() override {
        DeviceRig::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so the failure has
        // to be asked for here before the device is used.
        if (HasFatalFailure()) return;
        rdo = rig::File(u"RDO1:", GENERIC_READ | GENERIC_WRITE);
        rdoReadOnly = rig::File(u"RDO1:", GENERIC_READ);
        dmr = rig::File(u"DMR1:", GENERIC_READ | GENERIC_WRITE);
        // Access 0 can be opened beside the read-write handle; another open that asks for write
        // access is refused, as the DMR_Open row checks.
        dmr0 = rig::File(u"DMR1:", 0);
        ASSERT_TRUE(rdo.valid() && rdoReadOnly.valid() && dmr.valid() && dmr0.valid());
        // The context value behind the rdo handle, for rows that call the entry points directly.
        // It is good only while rdo stays open.
        rdoOpen = OpenContextOf(rdo.get());
        // Interval MAXDWORD with a zero multiplier and constant makes a read return at once with
        // what is queued. A write gets 50 ms in total, whatever its length.
        ASSERT_TRUE(SetTimeouts(dmr.get(), MAXDWORD, 0, 0, 0, 50));
    }
    // Channel 2 of the serial port and channel 1 of "RDO1:" still carry bytes exactly.
    void ExpectStillWhole() {
        DWORD done = 0;
        // The comparison below is exact, so bytes an earlier row left in the TX ring would show up
        // in front of "whole". Rows that fill the ring must therefore drain it.
        ASSERT_TRUE(WriteFile(dmr.get(), "whole", 5, &done, nullptr));
        EXPECT_EQ(done, 5u);
        EXPECT_EQ(modem::TakeTxString(2), "whole") << "the serial port still writes exactly";
        // The bytes must be in the ring before the interrupt is raised, because the interrupt is
        // what makes the driver come and fetch them.
        ASSERT_EQ(modem::FillRx(2, "back"), 4u);
        host::RaiseInterrupt(LINK_SYSINTR_DMR);
        char buf[8] = {};
        // With interval and multiplier both MAXDWORD, a read returns at once if bytes are queued
        // and otherwise waits up to 2000 ms for the first one. That covers the time the driver
        // needs to serve the interrupt.
        ASSERT_TRUE(SetTimeouts(dmr.get(), MAXDWORD, MAXDWORD, 2000, 0, 50));
        DWORD got = 0;
        // The buffer has room for 8 bytes though 4 are expected, so stray bytes would be read too
        // and fail the comparison.
        ASSERT_TRUE(ReadFile(dmr.get(), buf, sizeof buf, &got, nullptr));
        EXPECT_EQ(std::string(buf, got), "back") << "and reads exactly";
    }
    rig::File rdo, rdoReadOnly, dmr, dmr0;
    DWORD_PTR rdoOpen = 0;
};

// Put this directly after the call it checks, since a later call may change the last error. The
// cast gives both sides the same unsigned type.
#define EXPECT_ERROR(e) EXPECT_EQ(GetLastError(), (DWORD)(e))

// Runs the table from top to bottom on one device. The order matters: some rows rely on a binding
// or a setting left by an earlier one, so take care when moving or inserting rows.
TEST_F(BadInputs, EveryRowGetsAClearErrorAndLosesNothing) {
    Huge huge;
    ASSERT_TRUE(huge.ok()) << "not even " << Huge::kLeast << " bytes of address space";
    if (sizeof(size_t) > 4) {
        ASSERT_EQ(huge.size(), Huge::kMost) << "a 64-bit process maps all 4 GiB";
    }
    // A valid handle of the wrong kind. It is created before the next handle is opened and closed,
    // so the two values differ.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Opened and closed at once to get a value that was once a real handle. No row ahead of the
    // closed-handle one opens another handle, which could otherwise take over this value.
    HANDLE closed = CreateFileW(u"RDO1:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    RDO_BIND_INFO bind2{};
    bind2.dwChannel = 2;
    uint8_t buf[64] = {};
    DWORD ret = kUntouched;

    // A table of cases, laid out by hand.
    // clang-format off
    const std::vector<Row> rows = {
        // ---- zero contexts
        {"RDO_Deinit", "context 0", [] { EXPECT_FALSE(RDO_Deinit(0)); EXPECT_ERROR(ERROR_INVALID_HANDLE); }},
        {"RDO_Open", "context 0", [] { EXPECT_EQ(RDO_Open(0, GENERIC_READ, 0), 0u); EXPECT_ERROR(ERROR_INVALID_HANDLE); }},
        {"RDO_Close", "context 0", [] { EXPECT_FALSE(RDO_Close(0)); EXPECT_ERROR(ERROR_INVALID_HANDLE); }},
        {"RDO_Read", "context 0", [&] { EXPECT_EQ(RDO_Read(0, buf, 4), kFail); EXPECT_ERROR(ERROR_INVALID_HANDLE); }},
        {"RDO_Write", "context 0", [&] { EXPECT_EQ(RDO_Write(0, buf, 4), kFail); EXPECT_ERROR(ERROR_INVALID_HANDLE); }},
        {"RDO_IOControl", "context 0",
         [&] { EXPECT_FALSE(RDO_IOControl(0, IOCTL_RDO_GET_STATUS, nullptr, 0, buf, 4, &ret)); EXPECT_ERROR(ERROR_INVALID_HANDLE); }},
        {"DMR_Deinit", "context 0", [] { EXPECT_FALSE(DMR_Deinit(0)); EXPECT_ERROR(ERROR_INVALID_HANDLE); }},
        {"DMR_Open", "context 0", [] { EXPECT_EQ(DMR_Open(0, GENERIC_READ, 0), 0u); EXPECT_ERROR(ERROR_INVALID_HANDLE); }},
        {"DMR_Close", "context 0", [] { EXPECT_FALSE(DMR_Close(0)); EXPECT_ERROR(ERROR_INVALID_HANDLE); }},
        {"DMR_Read", "context 0", [&] { EXPECT_EQ(DMR_Read(0, buf, 4), kFail); EXPECT_ERROR(ERROR_INVALID_HANDLE); }},
        {"DMR_Write", "context 0", [&] { EXPECT_EQ(DMR_Write(0, buf, 4), kFail); EXPECT_ERROR(ERROR_INVALID_HANDLE); }},
        {"DMR_IOControl", "context 0",
         [&] { EXPECT_FALSE(DMR_IOControl(0, IOCTL_SERIAL_GET_DCB, nullptr, 0, buf, 28, &ret)); EXPECT_ERROR(ERROR_INVALID_HANDLE); }},
        {"DMR_PowerUp / DMR_PowerDown", "context 0", [] { EXPECT_TRUE(DMR_PowerUp(0)); EXPECT_TRUE(DMR_PowerDown(0)); }},
        {"DMR_Seek, RDO_Seek", "any",
         [&] { EXPECT_EQ(SetFilePointer(dmr.get(), 5, nullptr, 0), kFail); EXPECT_EQ(RDO_Seek(rdoOpen, 5, 0), 0u); }},
        // ---- foreign and closed handles, through the file calls
        {"ReadFile / WriteFile / DeviceIoControl", "an event handle",
         [&] {
             DWORD n = 0;
             EXPECT_FALSE(ReadFile(event, buf, 4, &n, nullptr));
             EXPECT_ERROR(ERROR_INVALID_HANDLE);
             EXPECT_FALSE(WriteFile(event, buf, 4, &n, nullptr));
             EXPECT_ERROR(ERROR_INVALID_HANDLE);
             EXPECT_FALSE(DeviceIoControl(event, IOCTL_SERIAL_GET_DCB, nullptr, 0, buf, 28, &n, nullptr));
             EXPECT_ERROR(ERROR_INVALID_HANDLE);
         }},
        {"ReadFile / WriteFile / DeviceIoControl / CloseHandle", "a closed handle",
         [&] {
             // Read, control and a second close are tried on the stale value, and each must be
             // refused.
             DWORD n = 0;
             EXPECT_FALSE(ReadFile(closed, buf, 4, &n, nullptr));
             EXPECT_ERROR(ERROR_INVALID_HANDLE);
             EXPECT_FALSE(DeviceIoControl(closed, IOCTL_RDO_GET_STATUS, nullptr, 0, buf, 4, &n, nullptr));
             EXPECT_ERROR(ERROR_INVALID_HANDLE);
             EXPECT_FALSE(CloseHandle(closed));
             EXPECT_ERROR(ERROR_INVALID_HANDLE);
         }},
        {"DeviceIoControl on DMR1:", "the channel device's bind code 0x64",
         [&] { EXPECT_TRUE(Ioctl(dmr.get(), IOCTL_RDO_BIND_CHANNEL, &bind2, sizeof bind2)) << "the backend's own code: accepted, no effect"; }},
        {"DeviceIoControl on RDO1:", "a serial code",
         [&] { EXPECT_FALSE(Ioctl(rdo.get(), IOCTL_SERIAL_GET_DCB, nullptr, 0, buf, 28, &ret)); EXPECT_ERROR(kUntouched); }},
        // ---- unbound and out-of-table channels
        {"RDO_Read / RDO_Write", "unbound context",
         [&] { EXPECT_EQ(RDO_Read(rdoOpen, buf, 4), kFail); EXPECT_EQ(RDO_Write(rdoOpen, buf, 4), kFail); EXPECT_ERROR(kUntouched); }},
        {"RDO_IOControl 0x65", "unbound context",
         [&] {
             // Starts nonzero, so the 0 expected below must have been written by the call. An
             // unbound context still answers a status request in full, with 4 bytes.
             DWORD status = 0xFFFF;
             EXPECT_TRUE(RDO_IOControl(rdoOpen, IOCTL_RDO_GET_STATUS, nullptr, 0, (PBYTE)&status, 4, &ret));
             EXPECT_EQ(status, 0u);
             EXPECT_EQ(ret, 4u);
         }},
        {"RDO_Read / RDO_Write", "bound to channel 7 or 0x10002 (low half 2 binds 2)",
         [&] {
             // 0x10002 & 0xFFFF is 2, so the wide value ends up on channel 2. Binding to 7 is
             // itself accepted, and the refusal comes only with the first transfer.
             DWORD seven = 7, wide = 0x10002;
             EXPECT_TRUE(RDO_IOControl(rdoOpen, IOCTL_RDO_BIND_CHANNEL, (PBYTE)&seven, 4, nullptr, 0, nullptr));
             EXPECT_EQ(RDO_Write(rdoOpen, buf, 4), kFail);
             EXPECT_TRUE(RDO_IOControl(rdoOpen, IOCTL_RDO_BIND_CHANNEL, (PBYTE)&wide, 4, nullptr, 0, nullptr));
             // A zero-length read returns 0 on a bound context, which tells it from the kFail of
             // an unbound one without consuming any bytes.
             EXPECT_EQ(RDO_Read(rdoOpen, buf, 0), 0u) << "bound to 2";
             DWORD zero = 0;
             // Takes the context off channel 2 again.
             EXPECT_TRUE(RDO_IOControl(rdoOpen, IOCTL_RDO_BIND_CHANNEL, (PBYTE)&zero, 4, nullptr, 0, nullptr));
         }},
        // ---- access
        {"RDO_Write", "handle opened for reading only",
         [&] { EXPECT_EQ(RDO_Write(OpenContextOf(rdoReadOnly.get()), buf, 1), kFail); EXPECT_ERROR(ERROR_INVALID_ACCESS); }},
        {"RDO_IOControl 0xCA, 0xCC, 0x12E, 0xC9", "handle opened for reading only",
         [&] {
             for (DWORD code : {0xCAu, 0xCCu, 0x12Eu, 0xC9u}) {
                 // Reset for each code, so that the error found below was set by this call and not
                 // by the one before it.
                 SetLastError(kUntouched);
                 EXPECT_FALSE(RDO_IOControl(OpenContextOf(rdoReadOnly.get()), code, nullptr, 0, nullptr, 0, nullptr)) << code;
                 EXPECT_ERROR(ERROR_INVALID_ACCESS);
             }
         }},
        {"DMR_Read / DMR_Write", "access-0 context",
         [&] {
             DWORD n = kUntouched;
             EXPECT_FALSE(ReadFile(dmr0.get(), buf, 4, &n, nullptr));
             EXPECT_ERROR(ERROR_INVALID_ACCESS);
             EXPECT_FALSE(WriteFile(dmr0.get(), buf, 4, &n, nullptr));
             EXPECT_ERROR(ERROR_INVALID_ACCESS);
         }},
        {"DMR_IOControl", "access-0 context, a code that needs access",
         [&] { EXPECT_FALSE(Ioctl(dmr0.get(), IOCTL_SERIAL_GET_DCB, nullptr, 0, buf, 28, &ret)); EXPECT_ERROR(ERROR_INVALID_ACCESS); }},
        {"DMR_Open", "read or write access while another context holds it",
         [&] { EXPECT_FALSE(rig::File(u"DMR1:", GENERIC_WRITE).valid()); EXPECT_ERROR(ERROR_INVALID_ACCESS); }},
        // ---- null and short buffers
        {"RDO_Read / RDO_Write", "null buffer, count 4",
         [&] {
             // An unbound context fails without setting an error, as an earlier row checks, so
             // channel 2 is bound first to make the null buffer the cause. The binding is left in
             // place, and the RDO count 0xFFFFFFFF row below depends on it.
             EXPECT_TRUE(RDO_IOControl(rdoOpen, IOCTL_RDO_BIND_CHANNEL, (PBYTE)&bind2, 48, nullptr, 0, nullptr));
             EXPECT_EQ(RDO_Read(rdoOpen, nullptr, 4), kFail);
             EXPECT_ERROR(ERROR_INVALID_PARAMETER);
             EXPECT_EQ(RDO_Write(rdoOpen, nullptr, 4), kFail);
             EXPECT_ERROR(ERROR_INVALID_PARAMETER);
         }},
        {"RDO_IOControl 0x64", "null or 3-byte input",
         [&] {
             // The length claims 4 bytes but the pointer is null. The second call has a good
             // pointer and 3 bytes, one short of the 4 accepted in the channel 7 row.
             EXPECT_FALSE(RDO_IOControl(rdoOpen, IOCTL_RDO_BIND_CHANNEL, nullptr, 4, nullptr, 0, nullptr));
             EXPECT_ERROR(ERROR_INVALID_PARAMETER);
             EXPECT_FALSE(RDO_IOControl(rdoOpen, IOCTL_RDO_BIND_CHANNEL, (PBYTE)&bind2, 3, nullptr, 0, nullptr));
             EXPECT_ERROR(ERROR_INVALID_PARAMETER);
         }},
        {"RDO_IOControl 0x65", "null output, 3-byte output, no count pointer",
         [&] {
             // A recognisable value that must survive all three refusals. The last call has a good
             // buffer and lacks only the count pointer, so that check must come before the status
             // is stored.
             DWORD status = 0x77;
             EXPECT_FALSE(RDO_IOControl(rdoOpen, IOCTL_RDO_GET_STATUS, nullptr, 0, nullptr, 4, &ret));
             EXPECT_FALSE(RDO_IOControl(rdoOpen, IOCTL_RDO_GET_STATUS, nullptr, 0, (PBYTE)&status, 3, &ret));
             EXPECT_FALSE(RDO_IOControl(rdoOpen, IOCTL_RDO_GET_STATUS, nullptr, 0, (PBYTE)&status, 4, nullptr));
             EXPECT_ERROR(ERROR_INVALID_PARAMETER);
             EXPECT_EQ(status, 0x77u) << "a refused status request writes nothing";
         }},
        {"DMR_Read / DMR_Write", "null buffer, count 4",
         [&] {
             DWORD n = kUntouched;
             EXPECT_FALSE(ReadFile(dmr.get(), nullptr, 4, &n, nullptr));
             EXPECT_ERROR(ERROR_INVALID_PARAMETER);
             EXPECT_FALSE(WriteFile(dmr.get(), nullptr, 4, &n, nullptr));
             EXPECT_ERROR(ERROR_INVALID_PARAMETER);
         }},
        {"DMR_IOControl", "every record code with a buffer one byte short, or null",
         [&] {
             // Each entry gives a code and the input and output sizes it requires; 0 means that
             // side is unused.
             struct { DWORD code; DWORD in, out; } codes[] = {
                 {IOCTL_SERIAL_GET_WAIT_MASK, 0, 4}, {IOCTL_SERIAL_SET_WAIT_MASK, 4, 0}, {IOCTL_SERIAL_WAIT_ON_MASK, 0, 4},
                 {IOCTL_SERIAL_GET_COMMSTATUS, 0, 16}, {IOCTL_SERIAL_GET_MODEMSTATUS, 0, 4},
                 {IOCTL_SERIAL_GET_PROPERTIES, 0, 64}, {IOCTL_SERIAL_SET_TIMEOUTS, 20, 0},
                 {IOCTL_SERIAL_GET_TIMEOUTS, 0, 20}, {IOCTL_SERIAL_PURGE, 4, 0}, {IOCTL_SERIAL_SET_QUEUE_SIZE, 8, 0},
                 {IOCTL_SERIAL_IMMEDIATE_CHAR, 1, 0}, {IOCTL_SERIAL_GET_DCB, 0, 28}, {IOCTL_SERIAL_SET_DCB, 28, 0}};
             // Serves as input and output at once. 128 bytes exceed the largest record here, 64,
             // so a wrongful write of a record would land inside and be seen as a byte other than
             // 0xCC.
             std::vector<uint8_t> big(128, 0xCC);
             for (auto c : codes) {
                 for (bool null : {false, true}) {
                     DWORD r = kUntouched;
                     SetLastError(kUntouched);
                     PBYTE in = c.in ? (null ? nullptr : big.data()) : nullptr;
                     PBYTE out = c.out ? (null ? nullptr : big.data()) : nullptr;
                     // !null is 1 in the short pass and 0 in the null pass. For SET_DCB that gives
                     // a good pointer with 28 - 1 = 27 bytes, then a null pointer with the full
                     // 28, so each pass has just one thing wrong.
                     EXPECT_FALSE(DeviceIoControl(dmr.get(), c.code, in, c.in ? c.in - !null : 0, out,
                                                  c.out ? c.out - !null : 0, &r, nullptr))
                         << std::hex << c.code << (null ? " null" : " short");
                     EXPECT_ERROR(ERROR_INVALID_PARAMETER);
                     // WAIT_ON_MASK is exempt because it can report a count even when it fails;
                     // the next row expects 4 from it.
                     if (c.code != IOCTL_SERIAL_WAIT_ON_MASK) {
                         EXPECT_EQ(r, kUntouched) << "the count stays";
                     }
                 }
             }
             EXPECT_EQ(big, std::vector<uint8_t>(128, 0xCC)) << "nothing was written";
         }},
        {"DMR_IOControl WAIT_ON_MASK", "empty mask",
         [&] {
             // Nonzero at first, to show that this failing call does write its output: an event
             // mask of 0 and a count of 4.
             DWORD ev = 0x33, r = 0;
             EXPECT_FALSE(Ioctl(dmr.get(), IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, (PBYTE)&ev, 4, &r));
             EXPECT_ERROR(ERROR_INVALID_PARAMETER);
             EXPECT_EQ(ev, 0u);
             EXPECT_EQ(r, 4u);
         }},
        {"DMR_IOControl PSL_NOTIFY", "null or 7-byte record",
         [&] {
             // A well-formed exit notice, so only the null pointer or the length of 7 keeps it
             // from being acted on. If it were taken, the context would be uncounted, as the
             // second test does on purpose.
             DEVICE_PSL_NOTIFY rec{16, DLL_PROCESS_EXITING, 0, 0};
             EXPECT_TRUE(DeviceIoControl(dmr.get(), IOCTL_PSL_NOTIFY, nullptr, 16, nullptr, 0, nullptr, nullptr));
             EXPECT_TRUE(DeviceIoControl(dmr.get(), IOCTL_PSL_NOTIFY, (PBYTE)&rec, 7, nullptr, 0, nullptr, nullptr));
             DWORD ms = 0, r = 0;
             EXPECT_TRUE(Ioctl(dmr.get(), IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, (PBYTE)&ms, 4, &r))
                 << "no notice was taken: the context still works";
         }},
        {"DMR_IOControl SET_DTR / SET_RTS", "line under its handshake",
         [&] {
             // Keeps the current settings so they can be put back at the end of the row.
             DCB d{};
             DWORD r = 0;
             ASSERT_TRUE(Ioctl(dmr.get(), IOCTL_SERIAL_GET_DCB, nullptr, 0, (PBYTE)&d, 28, &r));
             DCB hs = d;
             // With handshake control the driver runs DTR and RTS itself, so an application may
             // not set or clear them by hand. One set code and one clear code are tried, on
             // different lines.
             hs.fDtrControl = DTR_CONTROL_HANDSHAKE;
             hs.fRtsControl = RTS_CONTROL_HANDSHAKE;
             ASSERT_TRUE(DeviceIoControl(dmr.get(), IOCTL_SERIAL_SET_DCB, (PBYTE)&hs, 28, nullptr, 0, nullptr, nullptr));
             EXPECT_FALSE(DeviceIoControl(dmr.get(), IOCTL_SERIAL_SET_DTR, nullptr, 0, nullptr, 0, nullptr, nullptr));
             EXPECT_ERROR(ERROR_INVALID_PARAMETER);
             EXPECT_FALSE(DeviceIoControl(dmr.get(), IOCTL_SERIAL_CLR_RTS, nullptr, 0, nullptr, 0, nullptr, nullptr));
             EXPECT_ERROR(ERROR_INVALID_PARAMETER);
             // Puts the saved settings back, since the following rows use the same handle.
             ASSERT_TRUE(DeviceIoControl(dmr.get(), IOCTL_SERIAL_SET_DCB, (PBYTE)&d, 28, nullptr, 0, nullptr, nullptr));
         }},
        // ---- counts near 2^32 (the memory is really there)
        {"RDO_Read / RDO_Write", "count 0xFFFFFFFF",
         [&] {
             // Uses the binding to channel 2 left by the null-buffer row. No interrupt is raised,
             // so the serial port is not told of these bytes and they stay in the ring for
             // RDO_Read.
             ASSERT_EQ(modem::FillRx(2, "abc"), 3u);
             DWORD got = RDO_Read(rdoOpen, huge.get(), 0xFFFFFFFFu);
             EXPECT_EQ(got, 3u) << "what waits, no more";
             EXPECT_EQ(std::string(reinterpret_cast<char*>(huge.get()), 3), "abc");
             // One slot of a ring stays empty so that full differs from empty: a ring of 1024 with
             // 10 bytes waiting would take 1024 - 1 - 10 = 1013. It has to be computed before the
             // write changes the waiting count.
             const DWORD free = modem::Info(2).dwTxLen - 1 - modem::TxWaiting(2);
             EXPECT_EQ(RDO_Write(rdoOpen, huge.get(), 0xFFFFFFFFu), free) << "what fits, no more";
             // Also empties the ring for the rows that follow.
             EXPECT_EQ(modem::TakeTx(2).size(), free);
             DWORD zero = 0;
             // Unbinds again, so the remaining rows have channel 2 to the serial port alone.
             RDO_IOControl(rdoOpen, IOCTL_RDO_BIND_CHANNEL, (PBYTE)&zero, 4, nullptr, 0, nullptr);
         }},
        {"DMR_Read", "count 0xFFFFFFFF, interval MAXDWORD (return what is there)",
         [&] {
             ASSERT_EQ(modem::FillRx(2, "xyz"), 3u);
             host::RaiseInterrupt(LINK_SYSINTR_DMR);
             // An empty RX ring means the driver has fetched the bytes, though they may not be in
             // its input queue yet.
             ASSERT_TRUE(WaitUntil([&] { return modem::RxWaiting(2) == 0; }));
             ASSERT_TRUE(SetTimeouts(dmr.get(), MAXDWORD, 0, 0, 0, 50));
             // These timeouts make ReadFile return at once with whatever is queued, so reading
             // before all 3 bytes are counted could come back short.
             ASSERT_TRUE(WaitUntil([&] {
                 SERIAL_DEV_STATUS st{};
                 DWORD r = 0;
                 Ioctl(dmr.get(), IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &st, sizeof st, &r);
                 return st.ComStat.cbInQue == 3;
             }));
             DWORD got = kUntouched;
             EXPECT_TRUE(ReadFile(dmr.get(), huge.get(), 0xFFFFFFFFu, &got, nullptr));
             EXPECT_EQ(got, 3u);
             EXPECT_EQ(std::string(reinterpret_cast<char*>(huge.get()), 3), "xyz");
         }},
        {"DMR_Read", "count 0xFFFFFFFF, multiplier 10: the budget wraps to 90 ms",
         [&] {
             // The total budget is count * multiplier + constant in 32 bits. 0xFFFFFFFF acts as
             // -1, so -1 * 10 + 100 = 90 ms; without the wrap it would be 42949673050 ms, about
             // 497 days.
             ASSERT_TRUE(SetTimeouts(dmr.get(), 0, 10, 100, 0, 50));
             const auto t0 = Clock::now();
             DWORD got = kUntouched;
             // A read that times out still succeeds, with a count of 0.
             EXPECT_TRUE(ReadFile(dmr.get(), huge.get(), 0xFFFFFFFFu, &got, nullptr));
             EXPECT_EQ(got, 0u);
             const auto took = Clock::now() - t0;
             // 80 ms leaves 10 ms of slack under the computed 90 for timer granularity, while the
             // upper bound only has to rule out an unwrapped wait.
             EXPECT_GE(took, 80ms) << "the wrapped budget, waited";
             EXPECT_LT(took, 2s);
             // Back to the immediate-return timeouts of SetUp.
             ASSERT_TRUE(SetTimeouts(dmr.get(), MAXDWORD, 0, 0, 0, 50));
         }},
        {"DMR_Write", "count 0xFFFFFFFF, budget 50 ms, a modem that takes nothing",
         [&] {
             // Taken before the write, as nothing drains the ring until TakeTx below. The write
             // multiplier is 0, so the huge count does not stretch the 50 ms budget.
             const DWORD free = modem::Info(2).dwTxLen - 1 - modem::TxWaiting(2);
             DWORD done = kUntouched;
             // Running out of time is no error for a write: it returns TRUE, and only the count
             // tells how much went out.
             EXPECT_TRUE(WriteFile(dmr.get(), huge.get(), 0xFFFFFFFFu, &done, nullptr));
             EXPECT_EQ(done, free) << "what the ring took, then the budget";
             // Drains the ring, without which ExpectStillWhole would find these bytes ahead of its
             // own.
             EXPECT_EQ(modem::TakeTx(2).size(), free);
         }},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.entry) + ": " + r.input);
        // Fresh sentinels for each row, so a row that expects kUntouched proves its call set no
        // error, and nothing carries over from the row before.
        SetLastError(kUntouched);
        ret = kUntouched;
        r.run();
        // An ASSERT inside a lambda ends just that lambda. The loop stops here because later rows
        // may rest on state the failed one did not set up.
        if (HasFatalFailure()) break;
    }
    CloseHandle(event);
    ExpectStillWhole();
}

// A context whose port has no open context left (a process-exit notice uncounted the
// last one): every call through it is refused as on a closed port, and its close still
// completes.
TEST_F(BadInputs, ContextOfAPortClosedByAnExitNotice) {
    // Closed first so that dmr is the last open context; with dmr0 still counted, the notice would
    // not bring the port down to zero.
    dmr0.close();
    DEVICE_PSL_NOTIFY rec{16, DLL_PROCESS_EXITING, 0, 0};
    // Sent through the very context it uncounts. The call itself succeeds; the calls after it are
    // the ones refused.
    ASSERT_TRUE(DeviceIoControl(dmr.get(), IOCTL_PSL_NOTIFY, (PBYTE)&rec, sizeof rec, nullptr, 0, nullptr, nullptr));
    uint8_t buf[4];
    DWORD r = kUntouched;
    SetLastError(kUntouched);
    DWORD n = kUntouched;
    EXPECT_FALSE(ReadFile(dmr.get(), buf, 4, &n, nullptr));
    EXPECT_ERROR(ERROR_INVALID_HANDLE);
    EXPECT_FALSE(WriteFile(dmr.get(), buf, 4, &n, nullptr));
    EXPECT_ERROR(ERROR_INVALID_HANDLE);
    // The 4-byte output is too short for GET_DCB, yet the expected error is the invalid handle, so
    // the closed port must be noticed before the sizes are checked. A second exit notice is
    // refused as well and cannot uncount again.
    for (DWORD code : {IOCTL_SERIAL_GET_MODEMSTATUS, IOCTL_SERIAL_GET_DCB, IOCTL_PSL_NOTIFY}) {
        SetLastError(kUntouched);
        EXPECT_FALSE(Ioctl(dmr.get(), code, (PBYTE)&rec, sizeof rec, buf, 4, &r)) << std::hex << code;
        EXPECT_ERROR(ERROR_INVALID_HANDLE);
    }
    dmr.close();  // the close completes, so the owner slot and the session end
    // Asks for read and write access, which would be refused if the old context still held the
    // port.
    rig::File again(u"DMR1:", GENERIC_READ | GENERIC_WRITE);
    ASSERT_TRUE(again.valid());
    // ExpectStillWhole works through the fixture's dmr, so the new handle has to take its place,
    // with its timeouts set anew.
    dmr = std::move(again);
    ASSERT_TRUE(SetTimeouts(dmr.get(), MAXDWORD, 0, 0, 0, 50));
    ExpectStillWhole();
}

}  // namespace
