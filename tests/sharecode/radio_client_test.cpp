// The radio channel client against the real channel device, reached through the
// device manager, with the modem's side seen through the DPRAM.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/devices.h"
#include "host/registry.h"
#include "sim/board.h"
#include "tests/sharecode/sharecode_util.h"
#include "tests/support/modem_view.h"
#include "tests/support/rig.h"

using sc::DebugCount;
using sc::IsOpenHandle;

namespace {

// "RDO1:" loaded and nothing else.
class RadioClient : public ChannelRig {};

// No device at all: every open of "RDO1:" fails.
class RadioClientNoDevice : public ::testing::Test {
protected:
    // The board is reset and the registry left empty, so no driver is loaded and an open of the
    // channel device has nothing to find until BootChannelDevice runs.
    void SetUp() override {
        host::DebugCaptureStart();
        sim::ResetBoard();
        host::RegistryReset();
    }
    // Runs for each test of this fixture, whether or not it booted the device manager.
    void TearDown() override { host::DeviceManagerShutdown(); }

    // Brings "RDO1:" up alone, as the default configuration has it.
    void BootChannelDevice() {
        rig::LoadDefaultRegistry();
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
        // Deleting this key from the default registry leaves a single driver to start, and the
        // boot count of 1 below confirms it.
        ASSERT_EQ(RegDeleteKeyW(key, u"DMR"), ERROR_SUCCESS);
        RegCloseKey(key);
        std::string error;
        ASSERT_EQ(host::DeviceManagerBoot(&error), 1) << error;
    }
};

// Returns whether the call succeeded. The count is preset to a value that no write could produce,
// so a test that checks it notices when it was not stored.
bool WriteString(DWORD channel, const std::string& s, DWORD* written) {
    *written = 0xDEADBEEF;
    return RadioWrite(channel, s.data(), static_cast<DWORD>(s.size()), written) != FALSE;
}

std::string ReadString(DWORD channel, DWORD room, BOOL* ok) {
    std::string buf(room, '\0');
    DWORD got = 0xDEADBEEF;
    *ok = RadioRead(channel, buf.data(), room, &got);
    // After a failure the count is not used and the result is empty, so callers must look at ok to
    // tell a failed read from one that found nothing.
    if (!*ok) return {};
    buf.resize(got);
    return buf;
}

// ---------------------------------------------------------------- one handle per channel

TEST_F(RadioClient, SeveralOperationsShareOneOpen) {
    // The baseline for the handle checks: the first open may add one handle, and the operations
    // after it none.
    const long handlesBefore = host::GetCensus().handles;

    ASSERT_TRUE(RadioRegister(2, 0, u"Tarnel_DMR"));
    HANDLE h = g_hRadioChannel[2];
    ASSERT_TRUE(IsOpenHandle(h));
    EXPECT_EQ(host::GetCensus().handles, handlesBefore + 1);

    ASSERT_EQ(modem::FillRx(2, "ping"), 4u);
    EXPECT_EQ(RadioGetStatus(2) & RDO_STATUS_RX_READY, RDO_STATUS_RX_READY);
    BOOL ok = FALSE;
    EXPECT_EQ(ReadString(2, 64, &ok), "ping");
    EXPECT_TRUE(ok);
    DWORD written = 0;
    EXPECT_TRUE(WriteString(2, "pong", &written));
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(modem::TakeTxString(2), "pong");
    // Asking for the handle gives the one already in the table and opens nothing.
    EXPECT_EQ(RadioGetHandle(2), h);

    EXPECT_EQ(g_hRadioChannel[2], h) << "later operations reuse the first handle";
    EXPECT_EQ(host::GetCensus().handles, handlesBefore + 1) << "no second open";
    EXPECT_EQ(DebugCount(sc::kOpenFailed), 0u);
}

TEST_F(RadioClient, EachChannelBindsItsOwnHandle) {
    const long handlesBefore = host::GetCensus().handles;
    // Channels 4 and 5 are left out on purpose. They stay unregistered, so a misrouted write to
    // either would show at the end.
    const std::vector<DWORD> channels = {1, 2, 3, 6};
    // All four channels are registered and written before any ring is emptied, so text that went
    // to the wrong channel would still be lying there. The channel number in the text shows where
    // it came from.
    for (DWORD c : channels) {
        SCOPED_TRACE("channel " + std::to_string(c));
        ASSERT_TRUE(RadioRegister(c, 0, nullptr));
        DWORD written = 0;
        const std::string text = "to-" + std::to_string(c);
        ASSERT_TRUE(WriteString(c, text, &written));
        EXPECT_EQ(written, text.size());
    }
    for (DWORD c : channels) {
        // The whole content of the ring is compared, so extra bytes from another channel would
        // fail here as well as missing ones.
        SCOPED_TRACE("channel " + std::to_string(c));
        // Each write landed on the channel that was registered, and nowhere else.
        EXPECT_EQ(modem::TakeTxString(static_cast<int>(c)), "to-" + std::to_string(c));
        for (DWORD other : channels)
            if (other != c) {
                EXPECT_NE(g_hRadioChannel[c], g_hRadioChannel[other]);
            }
    }
    EXPECT_EQ(modem::TxWaiting(4), 0u);
    EXPECT_EQ(modem::TxWaiting(5), 0u);
    EXPECT_EQ(host::GetCensus().handles, handlesBefore + static_cast<long>(channels.size()));
}

TEST_F(RadioClient, StatusReportsReceiveAndFreedTransmitBits) {
    ASSERT_TRUE(RadioRegister(2, 0, u"Tarnel_DMR"));
    EXPECT_EQ(RadioGetStatus(2), 0u) << "quiet channel";
    ASSERT_EQ(modem::FillRx(2, "x"), 1u);
    EXPECT_EQ(RadioGetStatus(2), RDO_STATUS_RX_READY);
    EXPECT_EQ(RadioGetStatus(2), RDO_STATUS_RX_READY) << "bit 2 is a level";
    DWORD written = 0;
    ASSERT_TRUE(WriteString(2, "abcdef", &written));
    // The modem takes only 3 of the 6 bytes. A partial take is enough to raise the freed bit, and
    // the status call that reports it also uses it up.
    ASSERT_EQ(modem::TakeTxString(2, 3), "abc");
    EXPECT_EQ(RadioGetStatus(2), RDO_STATUS_RX_READY | RDO_STATUS_TX_FREED);
    EXPECT_EQ(RadioGetStatus(2), RDO_STATUS_RX_READY) << "bit 4 is reported once per movement";
}

// ---------------------------------------------------------------- bind record

struct BindCase {
    const char* label;
    DWORD channel;
    DWORD param;
    std::u16string name;  // "\x01" stands for NULL
    bool accepted;
};

TEST(RadioBindRecord, BytesForEachName) {
    // An empty name is a case of its own, so a missing name needs a marker that no real name in
    // the table equals.
    const std::u16string kNull = u"\x01";
    // The name field holds 20 units including the terminator, so 19 characters are the most that
    // fit and 20 are the first refused.
    const std::vector<BindCase> cases = {
        {"no name", 2, 0, kNull, true},
        {"the port's name", 2, 0, u"Tarnel_DMR", true},
        {"empty name", 5, 7, u"", true},
        {"19 units fit", 6, 0xA1B2C3D4, u"abcdefghijklmnopqrs", true},
        {"20 units do not", 2, 0, u"abcdefghijklmnopqrst", false},
        {"40 units do not", 2, 0, std::u16string(40, u'z'), false},
    };
    for (const BindCase& c : cases) {
        SCOPED_TRACE(c.label);
        RDO_BIND_INFO info;
        // The 0xCC background reveals any byte of the record that the builder leaves unwritten.
        std::memset(&info, 0xCC, sizeof(info));
        const WCHAR* name = c.name == kNull ? nullptr : c.name.c_str();
        BOOL ok = RadioBuildBindInfo(&info, c.channel, c.param, name);
        EXPECT_EQ(ok != FALSE, c.accepted);

        std::vector<uint8_t> expected;
        if (c.accepted) {
            sc::Put32(expected, c.channel);
            sc::Put32(expected, c.param);
            // A null name adds nothing to the expected bytes, so it produces the same record as an
            // empty one: two words followed by zeroes.
            if (name != nullptr)
                for (char16_t u : c.name) sc::Put16(expected, u);
        }
        // "Tarnel_DMR" fills 8 + 20 bytes, and the other 20 must be 0. For a refused name the
        // expected vector is still empty here, so the whole record must be zeroed, channel and
        // parameter included.
        expected.resize(sizeof(RDO_BIND_INFO), 0);  // terminator and the rest zeroed
        EXPECT_EQ(sc::BytesOf(info), expected);
    }
}

TEST(RadioBindRecord, LayoutIsFortyEightBytes) {
    // The record is handed to the device as raw bytes, so its layout must hold exactly: two 4-byte
    // words and a 40-byte name, with no padding.
    EXPECT_EQ(sizeof(RDO_BIND_INFO), 48u);
    EXPECT_EQ(offsetof(RDO_BIND_INFO, dwChannel), 0u);
    EXPECT_EQ(offsetof(RDO_BIND_INFO, dwParam), 4u);
    EXPECT_EQ(offsetof(RDO_BIND_INFO, szName), 8u);
    EXPECT_EQ(sizeof(RDO_BIND_INFO::szName), 40u);
}

TEST_F(RadioClient, RegisterWithAndWithoutNameBindsTheChannel) {
    // The device reads only the channel word; both records must carry it.
    ASSERT_TRUE(RadioRegister(3, 0, nullptr));
    ASSERT_TRUE(RadioRegister(2, 0x12345678, u"Tarnel_DMR"));
    DWORD written = 0;
    // Channel 3 is written after channel 2 was registered, which shows that the second
    // registration did not disturb the first.
    ASSERT_TRUE(WriteString(3, "three", &written));
    ASSERT_TRUE(WriteString(2, "two", &written));
    EXPECT_EQ(modem::TakeTxString(3), "three");
    EXPECT_EQ(modem::TakeTxString(2), "two");
}

// ---------------------------------------------------------------- close and reopen

TEST_F(RadioClient, CloseOfAChannelNeverOpened) {
    const host::Census before = host::GetCensus();
    // Cleared first, so the check below proves that RadioClose set no error and not merely that
    // none was pending.
    SetLastError(0);
    EXPECT_TRUE(RadioClose(4));
    EXPECT_EQ(DebugCount(sc::kCloseTrace), 1u);
    EXPECT_EQ(g_hRadioChannel[4], nullptr);
    EXPECT_EQ(GetLastError(), 0u) << "a valid channel sets no error";
    EXPECT_EQ(host::GetCensus(), before);
}

TEST_F(RadioClient, ReopenAfterCloseIsUnboundUntilRegistered) {
    const long handlesBefore = host::GetCensus().handles;
    ASSERT_TRUE(RadioRegister(2, 0, u"Tarnel_DMR"));
    ASSERT_EQ(host::GetCensus().handles, handlesBefore + 1);

    EXPECT_TRUE(RadioClose(2));
    EXPECT_EQ(g_hRadioChannel[2], nullptr);
    EXPECT_EQ(host::GetCensus().handles, handlesBefore) << "the handle was closed";
    EXPECT_EQ(DebugCount(sc::kCloseTrace), 1u);

    // The next operation opens anew, but the new handle is bound to nothing.
    DWORD written = 0;
    // It is the write that fails, not the open. The reopened entry is a real handle and no open
    // failure is logged, but the device has no channel to send the bytes to.
    EXPECT_FALSE(WriteString(2, "lost?", &written));
    HANDLE reopened = g_hRadioChannel[2];
    EXPECT_TRUE(IsOpenHandle(reopened));
    EXPECT_EQ(host::GetCensus().handles, handlesBefore + 1);
    EXPECT_EQ(modem::TxWaiting(2), 0u) << "nothing reached channel 2";

    ASSERT_EQ(modem::FillRx(2, "wait"), 4u);
    EXPECT_EQ(RadioGetStatus(2), 0u) << "an unbound handle reports nothing";
    EXPECT_EQ(DebugCount(sc::kUnboundStatus), 1u);
    BOOL ok = TRUE;
    ReadString(2, 16, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(modem::RxWaiting(2), 4u) << "the unbound read took nothing";

    ASSERT_TRUE(RadioRegister(2, 0, u"Tarnel_DMR"));
    // Registering binds the handle that the failed write opened, with no second open, and the
    // bytes left waiting can then be read.
    EXPECT_EQ(g_hRadioChannel[2], reopened) << "registering reuses the open handle";
    EXPECT_EQ(ReadString(2, 16, &ok), "wait");
    EXPECT_TRUE(ok);
    EXPECT_TRUE(WriteString(2, "back", &written));
    EXPECT_EQ(modem::TakeTxString(2), "back");
    EXPECT_EQ(DebugCount(sc::kOpenFailed), 0u);
}

// ---------------------------------------------------------------- device absent

TEST_F(RadioClientNoDevice, EveryOperationRetriesTheOpenAndFails) {
    const host::Census before = host::GetCensus();
    char buf[8] = {};
    DWORD count = 0;

    struct Step {
        const char* label;
        std::function<bool()> run;  // true when the operation reported failure
    };
    // Each operation signals failure in its own way: FALSE from register, read and write, 0 from
    // status and INVALID_HANDLE_VALUE from the handle query. The lambdas reduce these to one
    // answer.
    const std::vector<Step> steps = {
        {"register", [] { return RadioRegister(2, 0, u"Tarnel_DMR") == FALSE; }},
        {"status", [] { return RadioGetStatus(2) == 0; }},
        {"read", [&] { return RadioRead(2, buf, sizeof(buf), &count) == FALSE; }},
        {"write", [&] { return RadioWrite(2, "abc", 3, &count) == FALSE; }},
        {"handle", [] { return RadioGetHandle(2) == INVALID_HANDLE_VALUE; }},
        {"register again", [] { return RadioRegister(2, 0, nullptr) == FALSE; }},
    };
    size_t attempts = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.label);
        EXPECT_TRUE(s.run());
        // A failed open is not remembered as final. The entry holds INVALID_HANDLE_VALUE, and the
        // next operation tries again, so the log grows by one for each step.
        ++attempts;
        EXPECT_EQ(DebugCount(sc::kOpenFailed), attempts) << "both lines at every attempt";
        EXPECT_EQ(g_hRadioChannel[2], INVALID_HANDLE_VALUE);
    }
    // Closing succeeds although there is no handle to close.
    EXPECT_TRUE(RadioClose(2));
    EXPECT_EQ(g_hRadioChannel[2], INVALID_HANDLE_VALUE) << "close leaves a failed entry alone";
    EXPECT_EQ(host::GetCensus(), before) << host::CensusText(host::GetCensus());
}

TEST_F(RadioClientNoDevice, FailedEntryIsRetriedOnceTheDeviceIsThere) {
    EXPECT_FALSE(RadioRegister(2, 0, u"Tarnel_DMR"));
    ASSERT_EQ(g_hRadioChannel[2], INVALID_HANDLE_VALUE);
    BootChannelDevice();
    // The entry still holds INVALID_HANDLE_VALUE from the failed attempt. It has to count as not
    // open, or the device would stay out of reach after it has come up.
    ASSERT_TRUE(RadioRegister(2, 0, u"Tarnel_DMR"));
    EXPECT_TRUE(IsOpenHandle(g_hRadioChannel[2]));
    DWORD written = 0;
    EXPECT_TRUE(WriteString(2, "late", &written));
    EXPECT_EQ(modem::TakeTxString(2), "late");
    EXPECT_EQ(DebugCount(sc::kOpenFailed), 1u);
    // This fixture's TearDown only shuts the device manager down, so the test closes the channel
    // itself while the device is still there.
    EXPECT_TRUE(RadioClose(2));
}

// ---------------------------------------------------------------- refused names

TEST_F(RadioClient, OverlongNameIsRefusedWithoutOpeningAnything) {
    const host::Census before = host::GetCensus();
    for (size_t len : {20u, 21u, 64u}) {
        SCOPED_TRACE("name of " + std::to_string(len) + " units");
        const std::u16string name(len, u'N');
        SetLastError(0);
        EXPECT_FALSE(RadioRegister(2, 0, name.c_str()));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        // Null and not INVALID_HANDLE_VALUE: the name is checked before the open, so a refusal
        // leaves no trace in the table.
        EXPECT_EQ(g_hRadioChannel[2], nullptr) << "no open";
        EXPECT_EQ(host::GetCensus(), before);
    }
    // One unit shorter is the longest name that fits, and it binds.
    const std::u16string longest(19, u'N');
    ASSERT_TRUE(RadioRegister(2, 0, longest.c_str()));
    DWORD written = 0;
    EXPECT_TRUE(WriteString(2, "ok", &written));
    EXPECT_EQ(modem::TakeTxString(2), "ok");
}

TEST_F(RadioClient, OverlongNameLeavesAnOpenBindingAlone) {
    ASSERT_TRUE(RadioRegister(3, 0, nullptr));
    HANDLE h = g_hRadioChannel[3];
    const std::u16string name(30, u'N');
    EXPECT_FALSE(RadioRegister(3, 0, name.c_str()));
    // The refusal comes before anything is done to the entry, so the handle and its binding to
    // channel 3 both survive, as the write below shows.
    EXPECT_EQ(g_hRadioChannel[3], h);
    DWORD written = 0;
    EXPECT_TRUE(WriteString(3, "still", &written));
    EXPECT_EQ(modem::TakeTxString(3), "still");
}

// ---------------------------------------------------------------- channels outside 1..6

TEST_F(RadioClient, ChannelOutsideTheTableIsRefusedByEveryOperation) {
    ASSERT_TRUE(RadioRegister(2, 0, u"Tarnel_DMR"));  // something in the table to keep
    const auto table = sc::TableSnapshot();
    const host::Census before = host::GetCensus();
    const size_t closeTraces = DebugCount(sc::kCloseTrace);

    // 0 and 7 lie just outside the range. 0x10002 and 0x80000002 would turn into the registered
    // channel 2 if the number were cut to 16 bits or lost its top bit, and 0xFFFFFFFF would be -1
    // in a signed comparison.
    for (DWORD ch : {0u, 7u, 8u, 0x10002u, 0x80000002u, 0xFFFFFFFFu}) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        char buf[4] = {};
        DWORD count = 0xDEADBEEF;

        // Reset before each call, because the call before it left the same error code behind and
        // would hide one that sets none.
        SetLastError(0);
        EXPECT_EQ(RadioGetHandle(ch), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

        SetLastError(0);
        EXPECT_FALSE(RadioRead(ch, buf, sizeof(buf), &count));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        // A refused read or write still stores a count of 0, so a caller that looks only at the
        // count does not act on an old value.
        EXPECT_EQ(count, 0u);

        count = 0xDEADBEEF;
        SetLastError(0);
        EXPECT_FALSE(RadioWrite(ch, "abc", 3, &count));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(count, 0u);

        SetLastError(0);
        EXPECT_FALSE(RadioRegister(ch, 0, u"Tarnel_DMR"));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

        SetLastError(0);
        EXPECT_EQ(RadioGetStatus(ch), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

        SetLastError(0);
        // Close returns TRUE even for a channel it refuses, so the last error is the only sign of
        // the refusal.
        EXPECT_TRUE(RadioClose(ch));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

        EXPECT_EQ(sc::TableSnapshot(), table) << "the table was not touched";
        EXPECT_EQ(host::GetCensus(), before) << "nothing was opened or closed";
    }
    // The close trace is written on every call, refused or not.
    EXPECT_EQ(DebugCount(sc::kCloseTrace), closeTraces + 6);
    EXPECT_EQ(DebugCount(sc::kOpenFailed), 0u);
    EXPECT_EQ(modem::TxWaiting(2), 0u);
}

}  // namespace
