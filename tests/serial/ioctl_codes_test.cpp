// The control-code table: every code against an owner context and against a context
// opened without access, with result, last error, returned count and the backend calls
// made; the entry checks in their order; the buffer rule.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "tests/serial/ioctl_table.h"

namespace {

using namespace sp;
using rec::Slot;

// Owner sends the code through the read-write handle. NoAccess sends it through a second handle
// opened with access 0 while the owner's stays open, so the port itself is open in both roles.
enum class Role { Owner, NoAccess };

using TableParam = std::tuple<CodeCase, Role>;

class CodeTable : public CodeRig, public ::testing::WithParamInterface<TableParam> {};

TEST_P(CodeTable, BehavesAsItsRowSays) {
    const auto& [c, role] = GetParam();
    rig::File owner = OpenFile(kRw);
    ASSERT_TRUE(owner.valid());
    rig::File second;
    if (role == Role::NoAccess) second = OpenFile(0);
    // The owner handle outlives the choice because the checks below read the DCB back through it.
    // The second handle could not do that, since reading the DCB is refused without access.
    const rig::File& o = role == Role::Owner ? owner : second;
    ASSERT_TRUE(o.valid());
    const DCB dcbBefore = GetDcb(owner);
    const DWORD stateBefore = State();
    // The opens and the GetDcb above may have recorded backend calls of their own. Clearing here
    // leaves just those made by the code under test.
    link.Clear();

    std::vector<uint8_t> in = c.in;
    // Eight guard bytes follow the record and everything starts as 0xEE, so both a write by a
    // refused code and a write past outLen show up. For a 16-byte record the vector holds 24 bytes
    // and the last 8 must stay as they are.
    std::vector<uint8_t> out(c.outLen + 8, 0xEE);
    Result r = Ioctl(o, c.code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                     c.outLen ? out.data() : nullptr, c.outLen);

    // Exempt codes run even on a handle without access, so for them both roles fall through to the
    // same expectations below.
    const bool refused = role == Role::NoAccess && !c.exempt;
    if (refused) {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INVALID_ACCESS));
        // The sentinel still being there shows that the refusal never stored a count, not even
        // zero.
        EXPECT_EQ(r.actual, kCountSentinel);
        EXPECT_TRUE(link.Calls().empty()) << "a refused code reached the backend";
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xEE; }))
            << "a refused code wrote its output";
        EXPECT_EQ(State(), stateBefore);
        // Compared byte for byte with the copy taken before the call, so a change to any DCB field
        // by a refused set code is caught.
        DCB after = GetDcb(owner);
        EXPECT_EQ(std::memcmp(&after, &dcbBefore, sizeof after), 0);
        // A zero timeout only samples the event: WAIT_TIMEOUT means that nobody signalled it, so a
        // refused poll code did not wake the dispatch thread.
        EXPECT_EQ(WaitForSingleObject(DmrTestDispatchEvent(port), 0), WAIT_TIMEOUT);
        return;
    }

    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.actual, c.actual);
    // Comparing whole name lists checks the order and the number of backend calls as well as which
    // ones were made. An empty row demands silence.
    std::vector<std::string> want;
    for (Slot s : c.calls) want.emplace_back(rec::SlotName(s));
    EXPECT_EQ(link.Names(), want);
    // Each operation must receive the context that belongs to this backend. The slot name is
    // printed because the loop covers several calls.
    for (const rec::Call& call : link.Calls()) EXPECT_EQ(call.ctx, link.Context()) << rec::SlotName(call.slot);
    // Nothing is written past the record's size.
    EXPECT_TRUE(std::all_of(out.begin() + c.outLen, out.end(), [](uint8_t b) { return b == 0xEE; }));
    // Only the poll code wakes the dispatch thread.
    EXPECT_EQ(WaitForSingleObject(DmrTestDispatchEvent(port), 0) == WAIT_OBJECT_0, c.code == IOCTL_DMR_POLL);
}

// Combine runs each row once per role, so a new row in Cases() gets its access check without
// further code.
INSTANTIATE_TEST_SUITE_P(EveryCode, CodeTable,
                         ::testing::Combine(::testing::ValuesIn(Cases()),
                                            ::testing::Values(Role::Owner, Role::NoAccess)),
                         [](const ::testing::TestParamInfo<TableParam>& info) {
                             // The role suffix keeps the two instances of a row apart, since
                             // GoogleTest needs unique names made of letters, digits and
                             // underscores. Row names must follow the same rule.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Role::Owner ? "_Owner" : "_NoAccess");
                         });

// ---- entry checks, in order ----

enum class Ctx { Null, NoPort, PortClosed, ClosedNoAccess };

struct EntryCase {
    const char* name;
    Ctx ctx;
    DWORD code;
    DWORD error;  // kErrSentinel: untouched
};

// The rows fix the order of the checks. A null context sets an error, while a context without a
// port fails and leaves the last error alone, even for an exempt code. A closed port is refused
// before access is looked at: ClosedBeatsAccess has access 0 and still expects
// ERROR_INVALID_HANDLE, not ERROR_INVALID_ACCESS.
const EntryCase kEntryCases[] = {
    {"NullContext", Ctx::Null, IOCTL_SERIAL_GET_DCB, ERROR_INVALID_HANDLE},
    {"NoPortLeavesError", Ctx::NoPort, IOCTL_SERIAL_GET_DCB, kErrSentinel},
    {"NoPortExemptCode", Ctx::NoPort, IOCTL_SERIAL_GET_WAIT_MASK, kErrSentinel},
    {"NoPortNotice", Ctx::NoPort, IOCTL_PSL_NOTIFY, kErrSentinel},
    {"ClosedPort", Ctx::PortClosed, IOCTL_SERIAL_GET_DCB, ERROR_INVALID_HANDLE},
    {"ClosedPortExemptCode", Ctx::PortClosed, IOCTL_SERIAL_GET_TIMEOUTS, ERROR_INVALID_HANDLE},
    {"ClosedPortNotice", Ctx::PortClosed, IOCTL_PSL_NOTIFY, ERROR_INVALID_HANDLE},
    {"ClosedPortWait", Ctx::PortClosed, IOCTL_SERIAL_WAIT_ON_MASK, ERROR_INVALID_HANDLE},
    {"ClosedPortPoll", Ctx::PortClosed, IOCTL_DMR_POLL, ERROR_INVALID_HANDLE},
    {"ClosedBeatsAccess", Ctx::ClosedNoAccess, IOCTL_SERIAL_SET_BREAK_ON, ERROR_INVALID_HANDLE},
};

class EntryChecks : public CodeRig, public ::testing::WithParamInterface<EntryCase> {};

// The contexts are built by hand on the stack instead of being opened, because a real open would
// raise the port's open count and the closed-port rows need it to be zero.
TEST_P(EntryChecks, RefuseBeforeAnythingRuns) {
    const EntryCase& c = GetParam();
    DMR_OPEN fake{};
    PDMR_OPEN o = nullptr;
    if (c.ctx != Ctx::Null) {
        fake.dwAccess = c.ctx == Ctx::ClosedNoAccess ? 0 : kRw;
        fake.pPort = c.ctx == Ctx::NoPort ? nullptr : port;
        o = &fake;
    }
    ASSERT_EQ(PortOpenCount(port), 0u);
    // Every row passes the same input record and a 64-byte output, which is enough for the largest
    // output used here, the 28-byte DCB. The failure therefore comes from the context and not from
    // the buffers.
    DEVICE_PSL_NOTIFY notice{16, DLL_PROCESS_EXITING, 1, 0};
    std::array<uint8_t, 64> out{};
    link.Clear();
    Result r = Ioctl(o, c.code, &notice, sizeof notice, out.data(), out.size());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.actual, kCountSentinel);
    EXPECT_TRUE(link.Calls().empty());
    // A refused entry must leave the open count balanced, or a later close would be miscounted.
    EXPECT_EQ(PortOpenCount(port), 0u);
}

INSTANTIATE_TEST_SUITE_P(InOrder, EntryChecks, ::testing::ValuesIn(kEntryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the buffer rule ----

enum class Fault { NullIn, ShortIn, NullOut, ShortOut, NullCount, ExtraLength };

// The sizes are the smallest lengths the code accepts. Zero means that the code has no record in
// that direction, and the test then passes a null pointer with length 0.
struct BufferCase {
    const char* name;
    DWORD code;
    DWORD inSize;
    DWORD outSize;
};

const BufferCase kSizedCodes[] = {
    {"GetWaitMask", IOCTL_SERIAL_GET_WAIT_MASK, 0, 4},
    {"SetWaitMask", IOCTL_SERIAL_SET_WAIT_MASK, 4, 0},
    {"WaitOnMask", IOCTL_SERIAL_WAIT_ON_MASK, 0, 4},
    {"GetCommStatus", IOCTL_SERIAL_GET_COMMSTATUS, 0, 16},
    {"GetModemStatus", IOCTL_SERIAL_GET_MODEMSTATUS, 0, 4},
    {"GetProperties", IOCTL_SERIAL_GET_PROPERTIES, 0, 64},
    {"SetTimeouts", IOCTL_SERIAL_SET_TIMEOUTS, 20, 0},
    {"GetTimeouts", IOCTL_SERIAL_GET_TIMEOUTS, 0, 20},
    {"Purge", IOCTL_SERIAL_PURGE, 4, 0},
    {"SetQueueSize", IOCTL_SERIAL_SET_QUEUE_SIZE, 8, 0},
    {"ImmediateChar", IOCTL_SERIAL_IMMEDIATE_CHAR, 1, 0},
    {"GetDcb", IOCTL_SERIAL_GET_DCB, 0, 28},
    {"SetDcb", IOCTL_SERIAL_SET_DCB, 28, 0},
    {"DmrGetStats", IOCTL_DMR_GET_STATS, 0, 16},
};

using BufferParam = std::tuple<BufferCase, Fault>;

std::string BufferCaseName(const ::testing::TestParamInfo<BufferParam>& info) {
    // Indexed by the numeric value of Fault, so the strings must stay in the order of the
    // enumerators. ShortOut has value 3, which gives GetDcb_ShortOut for the GetDcb row.
    static const char* const kFault[] = {"NullIn", "ShortIn", "NullOut", "ShortOut", "NullCount", "ExtraLength"};
    return std::string(std::get<0>(info.param).name) + "_" + kFault[static_cast<int>(std::get<1>(info.param))];
}

class BufferRule : public CodeRig, public ::testing::WithParamInterface<BufferParam> {};

// Each run starts from a call that would succeed, spoils one argument, and then compares the
// port's settings with copies taken before it. ExtraLength is the exception: a longer buffer than
// needed must be accepted.
TEST_P(BufferRule, RefusesMissingOrShortBuffersAndChangesNothing) {
    const auto& [c, fault] = GetParam();
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    // Input records that would change something if they got through.
    DCB dcb = DefaultDcb();
    // Both settings would leave a trace if the record got through: the DCB comparison sees them,
    // and fOutX would also turn on PORT_SOFT_FLOW, which is checked last.
    dcb.BaudRate = 115200;
    dcb.fOutX = 1;
    COMMTIMEOUTS to{1, 2, 3, 4, 5};
    std::vector<uint8_t> in(64, 0);
    if (c.code == IOCTL_SERIAL_SET_DCB) std::memcpy(in.data(), &dcb, sizeof dcb);
    if (c.code == IOCTL_SERIAL_SET_TIMEOUTS) std::memcpy(in.data(), &to, sizeof to);
    // The first byte is the low one of a little-endian DWORD, so the value passed is 0x0000000F. A
    // mask that slipped through would make the final GetMask differ from 0.
    if (c.code == IOCTL_SERIAL_SET_WAIT_MASK || c.code == IOCTL_SERIAL_PURGE) in[0] = 0x0F;
    const DCB dcbBefore = GetDcb(f);
    COMMTIMEOUTS toBefore{};
    PortGetTimeouts(port, &toBefore);
    link.Clear();

    // Large enough for the longest claim made below, 64 + 7 = 71 bytes for GetProperties, so the
    // lengths passed never exceed the real storage.
    std::vector<uint8_t> out(96, 0xEE);
    PBYTE pIn = c.inSize ? in.data() : nullptr;
    DWORD lenIn = c.inSize;
    PBYTE pOut = c.outSize ? out.data() : nullptr;
    DWORD lenOut = c.outSize;
    bool withCount = true;
    switch (fault) {
        case Fault::NullIn:
            pIn = nullptr;
            break;
        case Fault::ShortIn:
            // One byte short with a valid pointer: 27 for SetDcb, and 0 for ImmediateChar, whose
            // record is a single byte.
            lenIn = c.inSize - 1;
            break;
        case Fault::NullOut:
            pOut = nullptr;
            break;
        case Fault::ShortOut:
            lenOut = c.outSize - 1;
            break;
        case Fault::NullCount:
            withCount = false;
            break;
        case Fault::ExtraLength:
            // A direction without a record stays at length 0, because its pointer is null. The
            // others claim seven bytes more, so SetDcb passes 35 instead of 28.
            lenIn = c.inSize ? c.inSize + 7 : 0;
            lenOut = c.outSize ? c.outSize + 7 : 0;
            break;
    }
    if (fault == Fault::ExtraLength && c.code == IOCTL_SERIAL_WAIT_ON_MASK) {
        // With a mask to wait for the wait would block: give it an event first.
        SetMask(f, EV_TXEMPTY);
        NotifyCommEvents(port, EV_TXEMPTY);
        link.Clear();
    }
    Result r = Ioctl(f, c.code, pIn, lenIn, pOut, lenOut, withCount);

    if (fault == Fault::ExtraLength) {
        EXPECT_TRUE(r.ok) << "error " << r.error;
        // The count is the size of the record and not the length offered: GetDcb given 35 bytes
        // reports 28. Codes without output leave the count untouched.
        EXPECT_EQ(r.actual, c.outSize ? c.outSize : kCountSentinel);
        return;
    }
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    if (withCount) {
        EXPECT_EQ(r.actual, kCountSentinel);
    }
    // Checked before the read-backs below, which issue requests of their own and could add calls
    // to the record.
    EXPECT_TRUE(link.Calls().empty()) << "a refused buffer reached the backend";
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xEE; }));
    DCB dcbAfter = GetDcb(f);
    EXPECT_EQ(std::memcmp(&dcbAfter, &dcbBefore, sizeof dcbAfter), 0);
    COMMTIMEOUTS toAfter{};
    PortGetTimeouts(port, &toAfter);
    EXPECT_EQ(std::memcmp(&toAfter, &toBefore, sizeof toAfter), 0);
    // A fresh handle starts with mask 0, and the branch that sets one returned earlier, so any
    // other value came from the refused call.
    EXPECT_EQ(GetMask(f), 0u);
    EXPECT_FALSE(PortHas(port, PORT_SOFT_FLOW));
}

// Each code with the faults its buffers can have.
std::vector<BufferParam> BufferParams() {
    // Input-only codes give three cases and output-only codes four. With six of the first and
    // eight of the second in the table that makes 18 + 32 = 50 tests.
    std::vector<BufferParam> out;
    for (const BufferCase& c : kSizedCodes) {
        if (c.inSize) {
            out.emplace_back(c, Fault::NullIn);
            out.emplace_back(c, Fault::ShortIn);
        }
        if (c.outSize) {
            out.emplace_back(c, Fault::NullOut);
            out.emplace_back(c, Fault::ShortOut);
            // A missing count matters just for codes that return data; the input-only ones never
            // store a count, as the ExtraLength check shows.
            out.emplace_back(c, Fault::NullCount);
        }
        out.emplace_back(c, Fault::ExtraLength);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(SizedCodes, BufferRule, ::testing::ValuesIn(BufferParams()), BufferCaseName);

// ---- the fallback to the backend ----

TEST_F(CodeRig, UnlistedCodeGoesToTheBackendWithEveryArgument) {
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    link.SetIoctlOutput({1, 2, 3});
    uint8_t in[5] = {9, 8, 7, 6, 5};
    uint8_t out[10] = {};
    // Clear drops the recorded calls but keeps the prepared output, which the checks on out below
    // rely on.
    link.Clear();
    Result r = Ioctl(f, 0x00220004u, in, sizeof in, out, sizeof out);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.error, kErrSentinel);
    EXPECT_EQ(r.actual, 3u) << "the backend's count reaches the caller";
    auto calls = link.CallsOf(Slot::LinkIoctl);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].value, 0x00220004u);
    // The backend must see the whole input and the caller's full output length of 10, although it
    // fills just 3 bytes.
    EXPECT_EQ(calls[0].bytes, (std::vector<uint8_t>{9, 8, 7, 6, 5}));
    EXPECT_EQ(calls[0].lenOut, 10u);
    EXPECT_TRUE(calls[0].hasOut);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[2], 3);
}

// Here the core turns the backend's FALSE into ERROR_INVALID_PARAMETER. A failed
// IOCTL_SERIAL_ENABLE_IR, tested further down, leaves the last error alone instead.
TEST_F(CodeRig, UnlistedCodeRefusedByTheBackendFailsWithInvalidParameter) {
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    link.SetIoctlResult(FALSE);
    Result r = IoctlNoBuf(f, 0x12345678u);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(r.actual, kCountSentinel);
    EXPECT_EQ(link.Count(Slot::LinkIoctl), 1u);
}

// A backend whose table has no control operation: the double's table with that slot
// emptied, installed in its place.
class NoIoctlRig : public SerialPort {
protected:
    // The slot is emptied by the edit hook in the constructor, so it is already null when the
    // fixture opens its owner handle.
    NoIoctlRig() : SerialPort({.edit = [](LINK_FUNCS& f) { f.LinkIoctl = nullptr; }, .openOwner = true}) {}
};

TEST_F(NoIoctlRig, UnlistedCodeWithoutBackendOperationFails) {
    PDMR_OPEN o = owner;
    Result r = IoctlNoBuf(o, kUnlistedSerialCode);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(r.actual, kCountSentinel);
    // The listed codes still work.
    EXPECT_TRUE(IoctlNoBuf(o, IOCTL_SERIAL_SET_BREAK_ON).ok);
    // The fixture opened this handle, but the test closes it itself and checks that closing works
    // with the reduced table too.
    EXPECT_TRUE(Close(o));
}

// ---- outputs of the get codes ----

TEST_F(CodeRig, GetCodesReportTheBackendsAndThePortsValues) {
    rig::File f = OpenFile(0);  // all of these but the DCB are open to a handle without access
    ASSERT_TRUE(f.valid());
    COMMPROP props{};
    props.wPacketLength = 0x1234;
    props.dwMaxBaud = BAUD_115200;
    props.dwProvCapabilities = 0xA7;
    link.SetProps(props);
    link.SetModemStatus(MS_DSR_ON | MS_RLSD_ON);
    SetTimeouts({1, 2, 3, 4, 5});

    // Starting from all ones makes bits that the code fails to write visible in the comparison.
    DWORD modem = 0xFFFFFFFFu;
    EXPECT_TRUE(Ioctl(f, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &modem, 4).ok);
    EXPECT_EQ(modem, MS_DSR_ON | MS_RLSD_ON);

    COMMPROP got;
    // The filler shows that the whole structure is written, including the fields that are zero in
    // props.
    std::memset(&got, 0xCC, sizeof got);
    EXPECT_TRUE(Ioctl(f, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, &got, sizeof got).ok);
    EXPECT_EQ(std::memcmp(&got, &props, sizeof got), 0);

    COMMTIMEOUTS to{};
    EXPECT_TRUE(Ioctl(f, IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, &to, sizeof to).ok);
    EXPECT_EQ(to.ReadIntervalTimeout, 1u);
    EXPECT_EQ(to.ReadTotalTimeoutMultiplier, 2u);
    EXPECT_EQ(to.ReadTotalTimeoutConstant, 3u);
    EXPECT_EQ(to.WriteTotalTimeoutMultiplier, 4u);
    EXPECT_EQ(to.WriteTotalTimeoutConstant, 5u);

    // The backend that fills nothing leaves zeros: the core zeroes before it asks.
    link.SetModemStatus(0);
    link.SetProps(COMMPROP{});
    // got still holds the values of the previous query, so zeros here prove that the record was
    // overwritten.
    EXPECT_TRUE(Ioctl(f, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, &got, sizeof got).ok);
    COMMPROP zero{};
    EXPECT_EQ(std::memcmp(&got, &zero, sizeof got), 0);
}

TEST_F(CodeRig, SetTimeoutsReplacesThePortsAndHandsTheRecordToTheBackend) {
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    link.Clear();
    COMMTIMEOUTS to{MAXDWORD, 0, 0, 10, 100};
    EXPECT_TRUE(Ioctl(f, IOCTL_SERIAL_SET_TIMEOUTS, &to, sizeof to, nullptr, 0).ok);
    COMMTIMEOUTS now{};
    PortGetTimeouts(port, &now);
    EXPECT_EQ(std::memcmp(&now, &to, sizeof to), 0);
    auto calls = link.CallsOf(Slot::LinkSetTimeouts);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(std::memcmp(&calls[0].timeouts, &to, sizeof to), 0);
    // Kept across a close and the next first open.
    f.close();
    // This open is a first open again, since the only handle was just closed. The timeouts must
    // come from the port and not from the old handle.
    f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    COMMTIMEOUTS back{};
    EXPECT_TRUE(Ioctl(f, IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, &back, sizeof back).ok);
    EXPECT_EQ(std::memcmp(&back, &to, sizeof to), 0);
}

// The hold set by XOFF would stall an ordinary write, but this code goes straight to LinkSendChar.
// Of the three bytes passed just 0x93 is sent, and its set top bit also shows that the value is
// not sign-extended.
TEST_F(CodeRig, ImmediateCharSendsTheFirstByteWhateverTheFlowState) {
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    DCB dcb = DefaultDcb();
    dcb.fOutX = 1;
    ASSERT_TRUE(SetDcb(f, dcb).ok);
    ASSERT_TRUE(IoctlNoBuf(f, IOCTL_SERIAL_SET_XOFF).ok);
    link.Clear();
    uint8_t in[3] = {0x93, 'x', 'y'};
    EXPECT_TRUE(Ioctl(f, IOCTL_SERIAL_IMMEDIATE_CHAR, in, sizeof in, nullptr, 0).ok);
    auto calls = link.CallsOf(Slot::LinkSendChar);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].value, 0x93u);
}

// The code takes no input: the rate comes from the DCB stored in the port, which is why 57600 is
// set first.
TEST_F(CodeRig, EnableIrPassesTheBaudRateAndFailsWhenTheBackendDoes) {
    rig::File f = OpenFile(kRw);
    ASSERT_TRUE(f.valid());
    DCB dcb = DefaultDcb();
    dcb.BaudRate = 57600;
    ASSERT_TRUE(SetDcb(f, dcb).ok);
    link.Clear();
    Result r = IoctlNoBuf(f, IOCTL_SERIAL_ENABLE_IR);
    EXPECT_TRUE(r.ok);
    auto calls = link.CallsOf(Slot::LinkEnableIr);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].value, 57600u);

    link.SetEnableIrResult(FALSE);
    r = IoctlNoBuf(f, IOCTL_SERIAL_ENABLE_IR);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, kErrSentinel) << "the last error is left as the backend left it";
}

}  // namespace
