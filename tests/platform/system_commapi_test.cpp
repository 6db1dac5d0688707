// The application serial functions: each one becomes the right control code with the
// right record, results come back from the driver unchanged, and bad arguments are
// refused before the driver sees anything.
#include <gtest/gtest.h>

#include "host/registry.h"
#include "system_fake_device.h"

namespace {

// What one call to the fake driver's control entry received. The fixture's callback appends one
// per call, and the tests then check both how many arrived and what each held. Input bytes are
// copied because the caller's record is usually a local that is gone by the time a test looks;
// output pointers are kept just as null or not null.
struct Seen {
    DWORD code = 0;
    std::vector<uint8_t> in;
    DWORD inLen = 0;
    DWORD outLen = 0;
    bool outPointer = false;
    bool returnedPointer = false;
};

class CommApi : public ::testing::Test {
protected:
    // The order matters: registry and fake are cleared before the device is installed, the
    // callback is in place before activation, and the open of COM1: needs the activated device.
    void SetUp() override {
        host::RegistryReset();
        fake::Reset();
        fake::Install(0, "COM");
        // The callback captures this fixture, so it must not be called once the test object is
        // gone.
        fake::W().behaviour[0].ioctl = [this](DWORD_PTR, DWORD code, PBYTE in, DWORD inLen, PBYTE out, DWORD outLen,
                                              PDWORD ret) -> BOOL {
            Seen s;
            s.code = code;
            if (in) s.in.assign(in, in + inLen);
            s.inLen = inLen;
            s.outLen = outLen;
            s.outPointer = out != nullptr;
            s.returnedPointer = ret != nullptr;
            // Recorded before the failure check, so a call that the driver refuses still counts as
            // having reached it.
            seen_.push_back(s);
            if (fail_) {
                SetLastError(ERROR_INVALID_ACCESS);
                return FALSE;
            }
            if (out) {
                // A pattern that depends on position, so a shifted or truncated copy shows: byte 0
                // is 0xA0, byte 27 is 0xBB. It would wrap to 0 at byte 96, beyond the longest
                // record in the case table (64).
                for (DWORD i = 0; i < outLen; ++i) out[i] = static_cast<uint8_t>(0xA0 + i);
            }
            if (ret) *ret = outLen;
            return TRUE;
        };
        ASSERT_NE(ActivateDeviceEx(fake::BuiltIn("COM").c_str(), nullptr, 0, nullptr), nullptr);
        h_ = CreateFileW(u"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h_, INVALID_HANDLE_VALUE);
    }
    // Runs even when an assertion in SetUp failed, in which case h_ may still hold
    // INVALID_HANDLE_VALUE. The handle is closed before the device manager goes down.
    void TearDown() override {
        CloseHandle(h_);
        host::DeviceManagerShutdown();
    }
    HANDLE h_ = INVALID_HANDLE_VALUE;
    std::vector<Seen> seen_;
    // Read on each control call, so a test can switch from success to refusal between two calls on
    // the same handle.
    bool fail_ = false;
};

struct Call {
    const char* name;
    std::function<BOOL(HANDLE)> call;
    DWORD code;
    DWORD inLen;              // 0: no input record
    // A zero here also means that the driver must get null for both the output buffer and the
    // returned-length pointer.
    DWORD outLen;             // 0: no output record
    std::vector<uint8_t> in;  // expected input bytes (empty: not checked)
};

std::vector<uint8_t> Bytes(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

// Starts from zero because the case table builds this record twice, once to send and once as the
// expected bytes, and compares all 28 bytes; a field left unset could differ between the two.
DCB SampleDcb() {
    DCB d = {};
    d.DCBlength = sizeof(DCB);
    d.BaudRate = 57600;
    d.fOutX = 1;
    d.ByteSize = 8;
    d.XonChar = 0x11;
    return d;
}
// Five different values, so two swapped fields would change the 20 bytes compared.
COMMTIMEOUTS SampleTimeouts() { return COMMTIMEOUTS{1, 2, 3, 4, 5}; }
DWORD kMask = EV_RXCHAR | EV_TXEMPTY;
DWORD kPurge = PURGE_RXCLEAR | PURGE_TXABORT;
// The SetupComm case passes 4096 and 2048 as literals and takes its expected bytes from here, so
// the two must change together.
SERIAL_QUEUE_SIZES kQueues = {4096, 2048};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Call;
// failures then print the case name instead of a raw byte dump.
void PrintTo(const Call& c, std::ostream* os) { *os << c.name; }

class EachFunction : public CommApi, public ::testing::WithParamInterface<Call> {};

TEST_P(EachFunction, SendsOneControlCodeWithItsRecordAndReturnsTheDriversAnswer) {
    const Call& c = GetParam();
    EXPECT_TRUE(c.call(h_));
    ASSERT_EQ(seen_.size(), 1u);
    // A reference into seen_. The refused call further down appends to that vector and may move
    // its elements, so s must not be used after it.
    const Seen& s = seen_[0];
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.inLen, c.inLen);
    EXPECT_EQ(s.outLen, c.outLen);
    EXPECT_EQ(s.outPointer, c.outLen != 0);
    EXPECT_EQ(s.returnedPointer, c.outLen != 0);
    if (!c.in.empty()) {
        EXPECT_EQ(s.in, c.in);
    }

    // A refusal by the driver comes back as FALSE with the driver's error.
    fail_ = true;
    // Cleared so that the error checked next must come from this second call.
    SetLastError(0);
    EXPECT_FALSE(c.call(h_));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ACCESS));
}

// A table of cases, laid out by hand.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, EachFunction,
    ::testing::Values(
        Call{"GetCommState", [](HANDLE h) { DCB d; return GetCommState(h, &d); }, IOCTL_SERIAL_GET_DCB, 0, 28, {}},
        Call{"SetCommState", [](HANDLE h) { DCB d = SampleDcb(); return SetCommState(h, &d); }, IOCTL_SERIAL_SET_DCB,
             28, 0, [] { DCB d = SampleDcb(); return Bytes(&d, sizeof d); }()},
        Call{"GetCommTimeouts", [](HANDLE h) { COMMTIMEOUTS t; return GetCommTimeouts(h, &t); },
             IOCTL_SERIAL_GET_TIMEOUTS, 0, 20, {}},
        Call{"SetCommTimeouts", [](HANDLE h) { COMMTIMEOUTS t = SampleTimeouts(); return SetCommTimeouts(h, &t); },
             IOCTL_SERIAL_SET_TIMEOUTS, 20, 0, [] { COMMTIMEOUTS t = SampleTimeouts(); return Bytes(&t, sizeof t); }()},
        Call{"GetCommMask", [](HANDLE h) { DWORD m; return GetCommMask(h, &m); }, IOCTL_SERIAL_GET_WAIT_MASK, 0, 4, {}},
        Call{"SetCommMask", [](HANDLE h) { return SetCommMask(h, kMask); }, IOCTL_SERIAL_SET_WAIT_MASK, 4, 0,
             Bytes(&kMask, 4)},
        Call{"WaitCommEvent", [](HANDLE h) { DWORD m; return WaitCommEvent(h, &m, nullptr); },
             IOCTL_SERIAL_WAIT_ON_MASK, 0, 4, {}},
        Call{"PurgeComm", [](HANDLE h) { return PurgeComm(h, kPurge); }, IOCTL_SERIAL_PURGE, 4, 0, Bytes(&kPurge, 4)},
        Call{"ClearCommError", [](HANDLE h) { DWORD e; COMSTAT s; return ClearCommError(h, &e, &s); },
             IOCTL_SERIAL_GET_COMMSTATUS, 0, 16, {}},
        Call{"GetCommModemStatus", [](HANDLE h) { DWORD m; return GetCommModemStatus(h, &m); },
             IOCTL_SERIAL_GET_MODEMSTATUS, 0, 4, {}},
        Call{"GetCommProperties", [](HANDLE h) { COMMPROP p; return GetCommProperties(h, &p); },
             IOCTL_SERIAL_GET_PROPERTIES, 0, 64, {}},
        Call{"TransmitCommChar", [](HANDLE h) { return TransmitCommChar(h, 'Z'); }, IOCTL_SERIAL_IMMEDIATE_CHAR, 1, 0,
             {'Z'}},
        Call{"SetupComm", [](HANDLE h) { return SetupComm(h, 4096, 2048); }, IOCTL_SERIAL_SET_QUEUE_SIZE, 8, 0,
             Bytes(&kQueues, 8)}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

struct Escape {
    DWORD func;
    DWORD code;
};

void PrintTo(const Escape& e, std::ostream* os) { *os << "function " << e.func; }

class EscapeFunctions : public CommApi, public ::testing::WithParamInterface<Escape> {};

// The function number selects the control code and nothing else travels with it, hence both
// lengths are zero.
TEST_P(EscapeFunctions, MapToTheirLineControlCodes) {
    EXPECT_TRUE(EscapeCommFunction(h_, GetParam().func));
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].code, GetParam().code);
    EXPECT_EQ(seen_[0].inLen, 0u);
    EXPECT_EQ(seen_[0].outLen, 0u);
}

// Test names come from the function number, and GoogleTest needs unique names within a suite, so a
// number may appear in one case at most.
INSTANTIATE_TEST_SUITE_P(Cases, EscapeFunctions,
                         ::testing::Values(Escape{SETXOFF, IOCTL_SERIAL_SET_XOFF}, Escape{SETXON, IOCTL_SERIAL_SET_XON},
                                           Escape{SETRTS, IOCTL_SERIAL_SET_RTS}, Escape{CLRRTS, IOCTL_SERIAL_CLR_RTS},
                                           Escape{SETDTR, IOCTL_SERIAL_SET_DTR}, Escape{CLRDTR, IOCTL_SERIAL_CLR_DTR},
                                           Escape{SETBREAK, IOCTL_SERIAL_SET_BREAK_ON},
                                           Escape{CLRBREAK, IOCTL_SERIAL_SET_BREAK_OFF},
                                           Escape{SETIR, IOCTL_SERIAL_ENABLE_IR},
                                           Escape{CLRIR, IOCTL_SERIAL_DISABLE_IR}),
                         [](const auto& info) { return "Func" + std::to_string(info.param.func); });

TEST_F(CommApi, UnknownEscapeFunctionsAreRefusedWithoutReachingTheDriver) {
    // Both ends of the DWORD range and two small values that the table above does not use.
    for (DWORD func : {0u, 7u, 12u, 0xFFFFFFFFu}) {
        // Reset on each turn, or the error left by the previous value would satisfy the check.
        SetLastError(0);
        EXPECT_FALSE(EscapeCommFunction(h_, func)) << func;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << func;
    }
    EXPECT_TRUE(seen_.empty());
}

TEST_F(CommApi, MissingRecordsAndOverlappedWaitsAreRefusedWithoutReachingTheDriver) {
    // Just a non-null address to pass as the overlapped argument; its contents are left unset
    // because the call is expected to refuse before using them.
    char overlapped[32];
    DWORD mask;
    const std::vector<std::pair<const char*, std::function<BOOL()>>> calls = {
        {"GetCommState", [&] { return GetCommState(h_, nullptr); }},
        {"SetCommState", [&] { return SetCommState(h_, nullptr); }},
        {"GetCommTimeouts", [&] { return GetCommTimeouts(h_, nullptr); }},
        {"SetCommTimeouts", [&] { return SetCommTimeouts(h_, nullptr); }},
        {"GetCommMask", [&] { return GetCommMask(h_, nullptr); }},
        {"WaitCommEvent null mask", [&] { return WaitCommEvent(h_, nullptr, nullptr); }},
        {"WaitCommEvent overlapped",
         [&] { return WaitCommEvent(h_, &mask, reinterpret_cast<LPOVERLAPPED>(overlapped)); }},
        {"GetCommModemStatus", [&] { return GetCommModemStatus(h_, nullptr); }},
        {"GetCommProperties", [&] { return GetCommProperties(h_, nullptr); }},
    };
    for (const auto& [name, call] : calls) {
        SetLastError(0);
        EXPECT_FALSE(call()) << name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << name;
    }
    // One check covers all nine calls, since any that got through would have left a record.
    EXPECT_TRUE(seen_.empty());
}

TEST_F(CommApi, ClearCommErrorSplitsTheStatusRecordAndTakesEitherPointerAsOptional) {
    // Replaces the recording callback after the port is open, so seen_ stays empty in this test.
    // The reply has to hold chosen flags and counts, which the byte pattern cannot give.
    fake::W().behaviour[0].ioctl = [](DWORD_PTR, DWORD code, PBYTE, DWORD, PBYTE out, DWORD outLen,
                                      PDWORD ret) -> BOOL {
        if (code != IOCTL_SERIAL_GET_COMMSTATUS || outLen < 16) return FALSE;
        SERIAL_DEV_STATUS st = {};
        st.Errors = CE_OVERRUN | CE_FRAME;
        st.ComStat.fXoffHold = 1;
        st.ComStat.cbInQue = 17;
        st.ComStat.cbOutQue = 3;
        // The 16 bytes are the error DWORD followed by the 12 of COMSTAT: its flag bits, then the
        // two queue counts.
        std::memcpy(out, &st, 16);
        *ret = 16;
        return TRUE;
    };
    DWORD errors = 0;
    COMSTAT stat = {};
    ASSERT_TRUE(ClearCommError(h_, &errors, &stat));
    EXPECT_EQ(errors, CE_OVERRUN | CE_FRAME);
    EXPECT_EQ(stat.fXoffHold, 1u);
    // A neighbouring flag that the driver left clear, to show that the bits arrive in their own
    // places.
    EXPECT_EQ(stat.fCtsHold, 0u);
    EXPECT_EQ(stat.cbInQue, 17u);
    EXPECT_EQ(stat.cbOutQue, 3u);
    // Cleared before each further call, so values from the previous one cannot pass for new
    // results.
    errors = 0;
    EXPECT_TRUE(ClearCommError(h_, &errors, nullptr));
    EXPECT_EQ(errors, CE_OVERRUN | CE_FRAME);
    stat = {};
    EXPECT_TRUE(ClearCommError(h_, nullptr, &stat));
    EXPECT_EQ(stat.cbInQue, 17u);
    // The callback writes through out and ret without a null check, so ClearCommError must supply
    // its own buffer and length even when the caller wants neither result.
    EXPECT_TRUE(ClearCommError(h_, nullptr, nullptr));
}

TEST_F(CommApi, OutputRecordsAreFilledFromTheDriver) {
    DCB d;
    std::memset(&d, 0, sizeof d);
    ASSERT_TRUE(GetCommState(h_, &d));
    EXPECT_EQ(Bytes(&d, 4), (std::vector<uint8_t>{0xA0, 0xA1, 0xA2, 0xA3}));
    // The last of the 28 bytes: 0xA0 + 27 is 0xBB, while a copy that stopped short would leave the
    // zero set above.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&d)[27], 0xA0 + 27);
}

TEST_F(CommApi, AClosedHandleIsAnInvalidHandle) {
    HANDLE h = h_;
    ASSERT_TRUE(CloseHandle(h));
    // Keeps TearDown from closing the old handle value a second time; h holds the stale value for
    // the calls below.
    h_ = INVALID_HANDLE_VALUE;
    DCB d;
    SetLastError(0);
    EXPECT_FALSE(GetCommState(h, &d));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetCommMask(h, EV_RXCHAR));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The stale handle is turned down before any control code is sent, for a call that reads a
    // record as well as for one that sends one.
    EXPECT_TRUE(seen_.empty());
}

}  // namespace
