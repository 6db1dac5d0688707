// The device manager: activation from driver keys, load order, device files routed to
// the entry points, re-entrancy, deactivation with handles open, power and process end.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include "host/registry.h"
#include "sim/board.h"
#include "system_fake_device.h"
#include "tests/support/rig.h"

namespace {

using namespace std::chrono_literals;

// Common frame for the device manager tests. Each one starts from an empty registry and a reset
// fake driver, and ends with a full shutdown followed by the fake's own checks, so a call on a
// context already closed or a forgotten close can fail a test that did not look for it.
class DeviceManager : public ::testing::Test {
protected:
    void SetUp() override {
        host::RegistryReset();
        fake::Reset();
        // Taken after both resets and before any driver is installed. A test that later compares
        // against before_ therefore claims that everything created since then is gone, apart from
        // active devices, which the census does not count: several tests compare equal while FAK
        // is still active.
        before_ = host::GetCensus();
    }
    void TearDown() override {
        // The shutdown has to come before the two checks, because it closes files still open and
        // so brings LiveOpens() down to zero. It also runs after the test body has returned: a
        // hook that captured locals of the body by reference must not be reachable from here, so
        // such tests close their handles or shut down themselves.
        host::DeviceManagerShutdown();
        EXPECT_EQ(fake::Violations(), std::vector<std::string>{});
        EXPECT_EQ(fake::LiveOpens(), 0u);
    }
    // Failure is a null handle here, while Open() below reports failure as INVALID_HANDLE_VALUE.
    // Each result must be compared with its own failure value.
    HANDLE Activate(const std::string& prefix) {
        return ActivateDeviceEx(fake::BuiltIn(prefix).c_str(), nullptr, 0, nullptr);
    }
    static HANDLE Open(const char16_t* name, DWORD access = GENERIC_READ | GENERIC_WRITE) {
        return CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    // Keeps the log lines that end in op, in their order. The match is case-sensitive and anchored
    // at the end: "Read" selects "FAK:Read" but not "FAK:ReadReturns", and "Close" selects the
    // closes of all devices alike.
    static std::vector<std::string> Only(const std::vector<std::string>& log, const std::string& op) {
        std::vector<std::string> out;
        for (const auto& l : log) {
            // The length test must come first, since the sizes are unsigned and l.size() -
            // op.size() would wrap for a line shorter than op.
            if (l.size() >= op.size() && l.compare(l.size() - op.size(), op.size(), op) == 0) out.push_back(l);
        }
        return out;
    }
    host::Census before_;
};

// Lists the direct subkeys in enumeration order. A key that does not exist gives the same empty
// list as a key without subkeys, so the checks on Drivers\Active accept either state.
std::vector<std::u16string> SubkeysOf(const char16_t* path) {
    std::vector<std::u16string> out;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return out;
    for (DWORD i = 0;; ++i) {
        WCHAR name[64];
        // Reset on each pass because the call uses it both ways: in, the room in characters
        // including the terminator; out, the length without it. Left alone, it would shrink to the
        // length of the previous name and a longer one would then fail.
        DWORD len = 64;
        if (RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        out.emplace_back(name, len);
    }
    RegCloseKey(key);
    return out;
}

// Reads a string value under HKEY_LOCAL_MACHINE. Failures come back as the marker texts "<no key>"
// and "<no value>", so a failed comparison shows which step went wrong and an absent value cannot
// pass for an empty one.
std::u16string ReadString(const std::u16string& path, const char16_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return u"<no key>";
    WCHAR buf[128] = {};
    // The size is in bytes, not characters: 128 characters of two bytes are 256. The zeroed buffer
    // ends a short value even if it was stored without its terminator.
    DWORD cb = sizeof buf;
    LONG rc = RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(buf), &cb);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? std::u16string(buf) : u"<no value>";
}

// ---------------------------------------------------------------- activation and order

TEST_F(DeviceManager, BootLoadsInAscendingOrderThenByKeyNameAndShutsDownInReverse) {
    // The arguments are the fake's slot, the prefix, the index and the order; a negative index or
    // order leaves that value out of the driver key. The slots are deliberately not in load order,
    // so registration order cannot give the right answer by chance.
    fake::Install(0, "AAA", 1, 20);
    fake::Install(1, "CCC", 1, 10);
    fake::Install(2, "BBB", 1, 10);  // ties with CCC: the key name decides
    fake::Install(3, "DDD", 1, -1);  // no "Order": 0
    std::string error;
    EXPECT_EQ(host::DeviceManagerBoot(&error), 4) << error;
    EXPECT_EQ(error, "");
    std::vector<std::string> inits;
    for (const auto& l : fake::TakeLog()) {
        // An Init line carries the active key after a space, as in "AAA:Init Drivers\Active\04".
        // The colon and the space pick out just these lines, and the first three characters are
        // the prefix.
        if (l.find(":Init ") != std::string::npos) inits.push_back(l.substr(0, 3));
    }
    // The orders are DDD 0, BBB 10, CCC 10 and AAA 20. BBB precedes CCC by key name although it
    // was installed later.
    EXPECT_EQ(inits, (std::vector<std::string>{"DDD", "BBB", "CCC", "AAA"}));
    EXPECT_EQ(host::ActiveDevices(), (std::vector<std::u16string>{u"DDD1:", u"BBB1:", u"CCC1:", u"AAA1:"}));
    host::DeviceManagerShutdown();
    EXPECT_EQ(Only(fake::TakeLog(), "Deinit"),
              (std::vector<std::string>{"AAA:Deinit", "CCC:Deinit", "BBB:Deinit", "DDD:Deinit"}));
    EXPECT_TRUE(host::ActiveDevices().empty());
    EXPECT_TRUE(SubkeysOf(u"Drivers\\Active").empty());
}

TEST_F(DeviceManager, InitGetsTheActiveKeyWhoseValuesNameTheDriverKeyAndTheDevice) {
    fake::Install(0, "FAK", 3, 0);
    std::u16string seenKey, seenKeyValue, seenName;
    // The hook reads the registry while Init is still running, which shows that the active key and
    // both of its values are written before the driver is called. The non-zero result becomes the
    // device context; zero would mean failure.
    fake::W().behaviour[0].init = [&](const std::u16string& activeKey, LPCVOID) -> DWORD_PTR {
        seenKey = activeKey;
        seenKeyValue = ReadString(activeKey, u"Key");
        seenName = ReadString(activeKey, u"Name");
        return 0xD000;
    };
    HANDLE dev = Activate("FAK");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(host::Narrow(seenKey), "Drivers\\Active\\01");
    EXPECT_EQ(host::Narrow(seenKeyValue), "Drivers\\BuiltIn\\FAK");
    EXPECT_EQ(host::Narrow(seenName), "FAK3:");
    EXPECT_EQ(host::ActiveDevices(), std::vector<std::u16string>{u"FAK3:"});

    ASSERT_TRUE(DeactivateDevice(dev));
    EXPECT_TRUE(SubkeysOf(u"Drivers\\Active").empty());
    EXPECT_FALSE(DeactivateDevice(dev));  // already gone
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(DeviceManager, DefaultIndexIsOneAndAnActiveNameCannotBeActivatedTwice) {
    fake::Install(0, "FAK", -1, -1);
    ASSERT_NE(Activate("FAK"), nullptr);
    EXPECT_EQ(host::ActiveDevices(), std::vector<std::u16string>{u"FAK1:"});
    // Clearing the last error first ensures that the code checked below was set by this call and
    // is not left over from an earlier one. The same step serves that purpose throughout the
    // tests.
    SetLastError(0);
    EXPECT_EQ(Activate("FAK"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(Only(fake::TakeLog(), "Init Drivers\\Active\\01").size(), 1u);  // the second never reached Init
}

// Shared by the failing Init and the failing Open suites, since both follow one rule: an error set
// by the driver is passed on unchanged, and a driver that fails without setting one gets
// ERROR_OPEN_FAILED.
struct InitFailure {
    const char* what;
    DWORD driverError;  // what the driver's Init leaves as last error (0: nothing)
    DWORD expected;
};

class InitFails : public DeviceManager, public ::testing::WithParamInterface<InitFailure> {};

TEST_P(InitFails, NothingStaysActiveAndTheErrorIsReported) {
    fake::Install(0, "FAK");
    fake::W().behaviour[0].init = [](const std::u16string&, LPCVOID) -> DWORD_PTR {
        // With driverError 0 the hook leaves the last error at the 0 set before the activation, so
        // the expected ERROR_OPEN_FAILED can only come from the manager.
        if (GetParam().driverError) SetLastError(GetParam().driverError);
        return 0;
    };
    SetLastError(0);
    EXPECT_EQ(Activate("FAK"), nullptr);
    EXPECT_EQ(GetLastError(), GetParam().expected);
    EXPECT_TRUE(host::ActiveDevices().empty());
    EXPECT_TRUE(SubkeysOf(u"Drivers\\Active").empty());
    EXPECT_EQ(Open(u"FAK1:"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(host::GetCensus(), before_) << host::CensusText(host::GetCensus());

    // The name was released: a working Init activates it now.
    fake::W().behaviour[0].init = nullptr;
    EXPECT_NE(Activate("FAK"), nullptr);
}

// The test names come from driverError alone, giving one "DriverError" and one "Silent". Another
// row with a non-zero error would repeat a name, which gtest refuses, so the name generator has to
// change along with the list.
INSTANTIATE_TEST_SUITE_P(Cases, InitFails,
                         ::testing::Values(InitFailure{"driver error kept", 1234, 1234},
                                           InitFailure{"silent driver", 0, ERROR_OPEN_FAILED}),
                         [](const auto& info) { return info.param.driverError ? "DriverError" : "Silent"; });

// One faulty driver key with the answers expected from both ways of loading it. The key is written
// by a function because SetUp empties the registry before each test; anything written while the
// cases are being built would be lost. The name becomes part of the test's name and must stay
// alphanumeric.
struct BadKey {
    const char* name;
    std::function<void()> write;  // writes Drivers\BuiltIn\BAD
    DWORD error;
    const char* mention;  // part of the boot's error text
};

// gtest finds PrintTo through the namespace of its argument, so these overloads have to stay in
// the same namespace as the types. Without them a failing case would be shown as raw bytes.
void PrintTo(const BadKey& k, std::ostream* os) { *os << k.name; }
void PrintTo(const InitFailure& f, std::ostream* os) { *os << f.what; }

class BadDriverKey : public DeviceManager, public ::testing::WithParamInterface<BadKey> {};

TEST_P(BadDriverKey, IsRefusedWithAClearErrorAndLoadsNothing) {
    fake::W().prefix[0] = "FAK";
    // The module is registered directly instead of through fake::Install, which would add a valid
    // driver key. BAD must be the only key that the boot can find, or its count of 0 below would
    // not hold.
    host::RegisterModule(fake::kDll, u"FAK", fake::EntryPoints(0));
    GetParam().write();
    SetLastError(0);
    EXPECT_EQ(ActivateDeviceEx(u"Drivers\\BuiltIn\\BAD", nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), GetParam().error);
    std::string error;
    // The same key goes through the second path. Direct activation reports a code through the last
    // error, whereas the boot skips the bad key, returns the number of devices loaded, and puts
    // the key's path and the reason in the text.
    EXPECT_EQ(host::DeviceManagerBoot(&error), 0);
    if (std::string(GetParam().name) != "NoKey") {  // with no key the boot has nothing to report
        EXPECT_NE(error.find("Drivers\\BuiltIn\\BAD: "), std::string::npos) << error;
        EXPECT_NE(error.find(GetParam().mention), std::string::npos) << error;
    }
    EXPECT_TRUE(host::ActiveDevices().empty());
    EXPECT_TRUE(SubkeysOf(u"Drivers\\Active").empty());
    EXPECT_TRUE(fake::TakeLog().empty());  // no Init was ever called
    EXPECT_EQ(host::GetCensus(), before_);
}

// Apart from NoKey and NoDll, each row spoils one value of an otherwise valid key. FAKE is one
// character too long, FA1 has the right length but contains a digit, and 10 does not fit the
// single digit of a device name. XYZ is well formed, but the module is registered for FAK, so the
// lookup of XYZ_Init fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadDriverKey,
    ::testing::Values(BadKey{"NoKey", [] {}, ERROR_FILE_NOT_FOUND, "no such key"},
                      BadKey{"LongPrefix", [] { fake::WriteDriverKey(u"BAD", u"FAKE", fake::kDll, 1, 0); },
                             ERROR_INVALID_PARAMETER, "Prefix"},
                      BadKey{"DigitPrefix", [] { fake::WriteDriverKey(u"BAD", u"FA1", fake::kDll, 1, 0); },
                             ERROR_INVALID_PARAMETER, "Prefix"},
                      BadKey{"UnknownDll", [] { fake::WriteDriverKey(u"BAD", u"FAK", u"other.dll", 1, 0); },
                             ERROR_FILE_NOT_FOUND, "unknown module"},
                      BadKey{"IndexTen", [] { fake::WriteDriverKey(u"BAD", u"FAK", fake::kDll, 10, 0); },
                             ERROR_INVALID_PARAMETER, "Index"},
                      BadKey{"PrefixNotInModule", [] { fake::WriteDriverKey(u"BAD", u"XYZ", fake::kDll, 1, 0); },
                             ERROR_NOT_SUPPORTED, "XYZ_Init"},
                      BadKey{"NoDll",
                             [] {
                                 HKEY k;
                                 RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\BAD", 0, nullptr, 0, 0,
                                                 nullptr, &k, nullptr);
                                 // Eight bytes are the three characters of FAK and the terminator,
                                 // at two bytes each. The key is otherwise left without values, so
                                 // the missing Dll is what gets reported.
                                 RegSetValueExW(k, u"Prefix", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"FAK"), 8);
                                 RegCloseKey(k);
                             },
                             ERROR_INVALID_PARAMETER, "Dll"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- routing

TEST_F(DeviceManager, OpenReachesTheDriverWithItsDeviceContextAccessAndShareAndNamesIgnoreCase) {
    fake::Install(0, "FAK");
    DWORD_PTR seenDev = 0;
    DWORD seenAccess = 0, seenShare = 0;
    // The hook records what arrives, and its non-zero result is the context of the opened file,
    // separate from the device context it receives. Access and share are given different values in
    // the open below, so swapped or dropped arguments would show.
    fake::W().behaviour[0].open = [&](DWORD_PTR dev, DWORD access, DWORD share) -> DWORD_PTR {
        seenDev = dev;
        seenAccess = access;
        seenShare = share;
        return 0x7777;
    };
    ASSERT_NE(Activate("FAK"), nullptr);
    HANDLE h = CreateFileW(u"fak1:", GENERIC_READ, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(seenDev, static_cast<DWORD_PTR>(0xD000));
    EXPECT_EQ(seenAccess, GENERIC_READ);
    EXPECT_EQ(seenShare, FILE_SHARE_WRITE);
    // Exactly one handle more than before the activation: opening the file adds one, activating
    // the device adds none.
    EXPECT_EQ(host::GetCensus().handles, before_.handles + 1);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(Only(fake::TakeLog(), "Close"), std::vector<std::string>{"FAK:Close"});
    EXPECT_FALSE(CloseHandle(h));  // a closed handle stays closed
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(host::GetCensus(), before_);
}

TEST_F(DeviceManager, UnknownOrUnterminatedNamesAreNotFound) {
    fake::Install(0, "FAK");
    ASSERT_NE(Activate("FAK"), nullptr);
    // In turn: an unknown prefix, a wrong index, a missing colon, text after the colon, and an
    // empty name. A null name is tested apart because it is a bad parameter, not a device that
    // cannot be found.
    for (const char16_t* name : {u"XYZ1:", u"FAK2:", u"FAK1", u"FAK1:x", u""}) {
        SetLastError(0);
        EXPECT_EQ(Open(name), INVALID_HANDLE_VALUE) << host::Narrow(name);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << host::Narrow(name);
    }
    EXPECT_EQ(Open(nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(Only(fake::TakeLog(), "Open").empty());
    EXPECT_EQ(host::GetCensus(), before_);
}

class FailedOpen : public DeviceManager, public ::testing::WithParamInterface<InitFailure> {};

TEST_P(FailedOpen, GivesInvalidHandleValueAndLeavesNothing) {
    fake::Install(0, "FAK");
    fake::W().behaviour[0].open = [](DWORD_PTR, DWORD, DWORD) -> DWORD_PTR {
        if (GetParam().driverError) SetLastError(GetParam().driverError);
        return 0;
    };
    ASSERT_NE(Activate("FAK"), nullptr);
    // TakeLog empties the log as it returns it. Dropping the Init line here lets the later
    // comparison cover the open alone.
    fake::TakeLog();
    SetLastError(0);
    EXPECT_EQ(Open(u"FAK1:"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), GetParam().expected);
    EXPECT_EQ(fake::TakeLog(), std::vector<std::string>{"FAK:Open"});  // and no Close of a context never made
    EXPECT_EQ(host::GetCensus(), before_) << host::CensusText(host::GetCensus());
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedOpen,
                         ::testing::Values(InitFailure{"driver error kept", ERROR_INVALID_ACCESS, ERROR_INVALID_ACCESS},
                                           InitFailure{"silent driver", 0, ERROR_OPEN_FAILED}),
                         [](const auto& info) { return info.param.driverError ? "DriverError" : "Silent"; });

TEST_F(DeviceManager, AnInjectedCreationFaultRefusesTheOpenBeforeTheDriverSeesIt) {
    fake::Install(0, "FAK");
    ASSERT_NE(Activate("FAK"), nullptr);
    fake::TakeLog();
    // The count starts here, so the fault hits the first object the following open creates. It is
    // armed after the activation so that the activation cannot use it up. The empty log then shows
    // that the manager creates its object before it calls the driver, and a refused open has no
    // driver context to undo.
    host::FailNthObjectCreation(1);
    EXPECT_EQ(Open(u"FAK1:"), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(fake::TakeLog().empty());
    EXPECT_EQ(host::GetCensus(), before_);
    host::ClearFaults();
    HANDLE h = Open(u"FAK1:");
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

struct TransferCase {
    DWORD driverResult;
    BOOL ok;
    DWORD count;
};

// Prints the driver's result in place of the raw bytes of the case.
void PrintTo(const TransferCase& t, std::ostream* os) { *os << "driver returns " << t.driverResult; }

class Transfers : public DeviceManager, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(Transfers, ReadAndWriteFailOnlyOnMinusOneAndOtherwiseReturnTheCount) {
    fake::Install(0, "FAK");
    const DWORD result = GetParam().driverResult;
    std::vector<std::string> seen;
    // Reports a failure with its own error code and otherwise touches only the first byte. The
    // result is returned as it stands, even when it exceeds the size of the buffer, because the
    // manager is expected to hand on the count unjudged.
    fake::W().behaviour[0].read = [&](DWORD_PTR, LPVOID buf, DWORD n) -> DWORD {
        seen.push_back("read " + std::to_string(n));
        if (result != 0xFFFFFFFFu && n > 0) static_cast<char*>(buf)[0] = 'r';
        if (result == 0xFFFFFFFFu) SetLastError(ERROR_INVALID_ACCESS);
        return result;
    };
    fake::W().behaviour[0].write = [&](DWORD_PTR, LPCVOID buf, DWORD n) -> DWORD {
        seen.push_back("write " + std::to_string(n) + " " + std::string(static_cast<const char*>(buf), n));
        if (result == 0xFFFFFFFFu) SetLastError(ERROR_INVALID_ACCESS);
        return result;
    };
    ASSERT_NE(Activate("FAK"), nullptr);
    HANDLE h = Open(u"FAK1:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    char buf[16] = {};
    // A value that no case expects, so the checks show that the count is written every time,
    // including the 0 that goes with a failed transfer.
    DWORD count = 0xAAAA;
    SetLastError(0);
    EXPECT_EQ(ReadFile(h, buf, sizeof buf, &count, nullptr), GetParam().ok);
    EXPECT_EQ(count, GetParam().count);
    if (!GetParam().ok) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ACCESS));
    }
    count = 0xAAAA;
    EXPECT_EQ(WriteFile(h, "abc", 3, &count, nullptr), GetParam().ok);
    EXPECT_EQ(count, GetParam().count);
    EXPECT_EQ(seen, (std::vector<std::string>{"read 16", "write 3 abc"}));
    EXPECT_TRUE(CloseHandle(h));
}

// Only 0xFFFFFFFF means failure. 0xFFFFFFFE, its nearest neighbour, is a success with that very
// count, so a test for a negative result would be wrong, and 0 is a success too.
INSTANTIATE_TEST_SUITE_P(Cases, Transfers,
                         ::testing::Values(TransferCase{0, TRUE, 0}, TransferCase{5, TRUE, 5},
                                           TransferCase{0xFFFFFFFEu, TRUE, 0xFFFFFFFEu},
                                           TransferCase{0xFFFFFFFFu, FALSE, 0}),
                         [](const auto& info) { return "Returns" + std::to_string(info.param.driverResult); });

TEST_F(DeviceManager, ControlAndSeekPassTheirArgumentsAndResultsThrough) {
    fake::Install(0, "FAK");
    // Answers one code and refuses the rest before touching a buffer, which is why the second call
    // below can pass null for all of them. For the accepted code the output is "ok" followed by
    // the two input bytes, so input, output and returned length are checked in one call.
    fake::W().behaviour[0].ioctl = [](DWORD_PTR, DWORD code, PBYTE in, DWORD inLen, PBYTE out, DWORD outLen,
                                      PDWORD ret) -> BOOL {
        if (code != 0x1234) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        EXPECT_EQ(inLen, 2u);
        EXPECT_EQ(outLen, 4u);
        std::memcpy(out, "ok", 2);
        out[2] = in[0];
        out[3] = in[1];
        *ret = 4;
        return 7;  // any non-zero is success
    };
    fake::W().behaviour[0].seek = [](DWORD_PTR, LONG amount, DWORD type) -> DWORD {
        return static_cast<DWORD>(amount * 10) + type;
    };
    ASSERT_NE(Activate("FAK"), nullptr);
    HANDLE h = Open(u"FAK1:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char in[2] = {'x', 'y'};
    char out[4] = {};
    DWORD ret = 0;
    // The driver returned 7 but the caller must get exactly TRUE: the manager turns a non-zero
    // result into 1.
    EXPECT_EQ(DeviceIoControl(h, 0x1234, in, 2, out, 4, &ret, nullptr), TRUE);
    EXPECT_EQ(std::string(out, 4), "okxy");
    EXPECT_EQ(ret, 4u);
    EXPECT_FALSE(DeviceIoControl(h, 0x99, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The hook computes 4 * 10 + 2 = 42, a result that depends on both the distance and the method
    // arriving in their places.
    EXPECT_EQ(SetFilePointer(h, 4, nullptr, 2), 42u);
    CloseHandle(h);
}

TEST_F(DeviceManager, ADeviceWithoutAnEntryPointRefusesThatCallOnly) {
    fake::W().prefix[0] = "MIN";
    // Only Init and Open are filled in below. The device can thus be activated and opened, and
    // each refusal that follows comes from the manager, with ERROR_NOT_SUPPORTED and not a call
    // through an empty entry.
    host::DeviceEntryPoints ep;
    ep.Init = fake::Thunks<0>::Init;
    ep.Open = fake::Thunks<0>::Open;
    host::RegisterModule(fake::kDll, u"MIN", ep);
    fake::WriteDriverKey(u"MIN", u"MIN", fake::kDll, 1, 0);
    ASSERT_NE(Activate("MIN"), nullptr);
    HANDLE h = Open(u"MIN1:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buf[4];
    DWORD n;
    EXPECT_FALSE(ReadFile(h, buf, 4, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_FALSE(WriteFile(h, buf, 4, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_FALSE(DeviceIoControl(h, 1, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, 0), 0xFFFFFFFFu);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    host::PowerDownAll();         // nothing to call, nothing to fail
    EXPECT_TRUE(CloseHandle(h));  // no Close entry point: the handle still goes
    EXPECT_EQ(host::GetCensus(), before_);
    // The fake's own bookkeeping never saw a close.
    std::lock_guard<std::mutex> lock(fake::W().m);
    // The Open thunk recorded a context that no Close thunk could remove. Without this line
    // TearDown would count it as a leaked open.
    fake::W().liveOpens.clear();
}

TEST_F(DeviceManager, OverlappedCallsAreRefused) {
    fake::Install(0, "FAK");
    ASSERT_NE(Activate("FAK"), nullptr);
    HANDLE h = Open(u"FAK1:");
    fake::TakeLog();
    char buf[4];
    DWORD n;
    // Only has to be non-null. It covers four bytes, fewer than an OVERLAPPED needs, so the calls
    // must refuse it without using its contents.
    auto* ov = reinterpret_cast<LPOVERLAPPED>(buf);
    EXPECT_FALSE(ReadFile(h, buf, 4, &n, ov));
    EXPECT_FALSE(WriteFile(h, buf, 4, &n, ov));
    EXPECT_FALSE(DeviceIoControl(h, 1, nullptr, 0, nullptr, 0, nullptr, ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(fake::TakeLog().empty());
    CloseHandle(h);
}

// ---------------------------------------------------------------- re-entrancy

TEST_F(DeviceManager, AnEntryPointMayOpenAndCallAnotherDeviceAndItself) {
    fake::Install(0, "TOP");
    fake::Install(1, "LOW");
    // Captured by reference and filled in after the boot, because the read hook needs a handle
    // that does not exist yet when the hook is set.
    HANDLE topHandle = INVALID_HANDLE_VALUE;
    fake::W().behaviour[1].read = [](DWORD_PTR, LPVOID buf, DWORD n) -> DWORD {
        std::memcpy(buf, "low", 3);
        return 3;
    };
    fake::W().behaviour[0].seek = [](DWORD_PTR, LONG, DWORD) -> DWORD { return 99; };
    // Runs a whole open, read and close on LOW and then a seek on TOP, all inside TOP's own read.
    // A manager that held a non-recursive lock during driver calls would hang here. When a nested
    // step fails the hook returns 0xFFFFFFFF, which makes the outer ReadFile fail and the test
    // with it.
    fake::W().behaviour[0].read = [&](DWORD_PTR, LPVOID buf, DWORD n) -> DWORD {
        HANDLE low = Open(u"LOW1:");
        if (low == INVALID_HANDLE_VALUE) return 0xFFFFFFFFu;
        DWORD got = 0;
        BOOL ok = ReadFile(low, buf, n, &got, nullptr);
        CloseHandle(low);
        // Back into this very device through its own handle while this call is inside.
        if (SetFilePointer(topHandle, 0, nullptr, 0) != 99) return 0xFFFFFFFFu;
        return ok ? got : 0xFFFFFFFFu;
    };
    ASSERT_EQ(host::DeviceManagerBoot(), 2);
    topHandle = Open(u"TOP1:");
    ASSERT_NE(topHandle, INVALID_HANDLE_VALUE);
    fake::TakeLog();
    char buf[8] = {};
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(topHandle, buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(std::string(buf, got), "low");
    // The fake logs a call before it runs the hook, so TOP:Read stands ahead of the calls made
    // from within it.
    EXPECT_EQ(fake::TakeLog(), (std::vector<std::string>{"TOP:Read", "LOW:Open", "LOW:Read", "LOW:Close", "TOP:Seek"}));
    CloseHandle(topHandle);
}

TEST_F(DeviceManager, ABlockedReadHoldsNoLockAWriteOnTheSameHandleCanReleaseIt) {
    fake::Install(0, "FAK");
    std::mutex m;
    std::condition_variable cv;
    bool written = false;
    // Returns 1 once the write has set the flag. The time limit turns a manager that serialises
    // the two calls into a failed read instead of a test that hangs for good.
    fake::W().behaviour[0].read = [&](DWORD_PTR, LPVOID, DWORD) -> DWORD {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 20s, [&] { return written; }) ? 1 : 0xFFFFFFFFu;
    };
    // The flag is set under m, so the reader cannot check it, miss the change and then sleep
    // through the notification.
    fake::W().behaviour[0].write = [&](DWORD_PTR, LPCVOID, DWORD n) -> DWORD {
        {
            std::lock_guard<std::mutex> lock(m);
            written = true;
        }
        cv.notify_all();
        return n;
    };
    ASSERT_NE(Activate("FAK"), nullptr);
    HANDLE h = Open(u"FAK1:");
    // The future is declared after the mutex, the condition variable and the flag, and its
    // destructor waits for the thread. Even when an assertion leaves the test early, the hook does
    // not outlive what it uses.
    auto reader = std::async(std::launch::async, [&] {
        char c;
        DWORD n = 0;
        return ReadFile(h, &c, 1, &n, nullptr) && n == 1;
    });
    // Wait until the read is inside the driver, then write from here.
    bool inside = false;
    // Polls for up to 2000 * 5 ms, or 10 s, well under the hook's own 20 s. Each TakeLog discards
    // what it returns, so the result is kept in inside once the line has been seen. The read may
    // not be waiting yet at that point, which does no harm because the hook checks the flag before
    // it sleeps.
    for (int i = 0; i < 2000 && !inside; ++i) {
        inside = !Only(fake::TakeLog(), "Read").empty();
        if (!inside) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(inside) << "the read never reached the driver";
    DWORD n = 0;
    // The write runs on a second thread so that a blocked one shows up as a timeout with a message
    // instead of stopping the test itself.
    auto writer = std::async(std::launch::async, [&] { return WriteFile(h, "x", 1, &n, nullptr); });
    ASSERT_EQ(writer.wait_for(20s), std::future_status::ready) << "the write waited for the read";
    EXPECT_TRUE(writer.get());
    ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(reader.get());
    CloseHandle(h);
}

// ---------------------------------------------------------------- closing and deactivation

// A driver whose reads block until the context is closed, as a serial read does.
struct BlockingReads {
    std::mutex m;
    std::condition_variable cv;
    std::set<DWORD_PTR> released;  // guarded by m
    int inside = 0;                // guarded by m

    // Replaces the slot's read and close hooks with ones that use this object, so it must live as
    // long as calls can reach them. A test that wants its own close hook has to install it
    // afterwards and still call this one, or the reads stay blocked until their time limit.
    void Install(int slot) {
        fake::W().behaviour[slot].read = [this](DWORD_PTR ctx, LPVOID, DWORD) -> DWORD {
            std::unique_lock<std::mutex> lock(m);
            ++inside;
            cv.notify_all();
            // Waits for its own context only, so closing one file does not release a read on
            // another. Both this wait and WaitInside use the same condition variable, which is why
            // the notifications wake all waiters.
            bool ok = cv.wait_for(lock, 20s, [&] { return released.count(ctx) != 0; });
            --inside;
            lock.unlock();
            // The pause widens the gap between the release and the return. A deactivation that
            // failed to wait would have time to log Deinit before ReadReturns, and the order
            // checks would catch it. The lock is dropped first so that a close or WaitInside is
            // not held up meanwhile.
            std::this_thread::sleep_for(50ms);  // still inside the driver after the release
            fake::Log(0, "ReadReturns");
            return ok ? 0 : 0xFFFFFFFFu;
        };
        fake::W().behaviour[slot].close = [this](DWORD_PTR ctx) -> BOOL {
            {
                std::lock_guard<std::mutex> lock(m);
                released.insert(ctx);
            }
            cv.notify_all();
            return TRUE;
        };
    }
    // Waits until at least n reads are inside the driver and returns false after 20 s. Tests need
    // this before closing or deactivating, since otherwise the read might not have started and
    // there would be nothing to wait for.
    bool WaitInside(int n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 20s, [&] { return inside >= n; });
    }
};

TEST_F(DeviceManager, CloseReleasesACallInsideAndTheHandleTakesNoNewCalls) {
    fake::Install(0, "FAK");
    BlockingReads br;
    br.Install(0);
    ASSERT_NE(Activate("FAK"), nullptr);
    HANDLE h = Open(u"FAK1:");
    auto reader = std::async(std::launch::async, [&] {
        char c;
        // Starts at 7 so that the final n == 0 shows the count was really written: the released
        // read returns 0, which is a success with no data.
        DWORD n = 7;
        return ReadFile(h, &c, 1, &n, nullptr) && n == 0;
    });
    ASSERT_TRUE(br.WaitInside(1));
    EXPECT_TRUE(CloseHandle(h));
    char c;
    DWORD n;
    EXPECT_FALSE(ReadFile(h, &c, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(reader.get());  // the call that was inside carried on and ended normally
}

// A call released by CloseHandle may still be inside the driver when the device goes:
// the deactivation waits for it as for calls through the files it closes itself.
TEST_F(DeviceManager, DeactivationWaitsForACallStillInsideAFileClosedBefore) {
    fake::Install(0, "FAK");
    BlockingReads br;
    br.Install(0);
    HANDLE dev = Activate("FAK");
    ASSERT_NE(dev, nullptr);
    HANDLE h = Open(u"FAK1:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto reader = std::async(std::launch::async, [&] {
        char c;
        DWORD n;
        return ReadFile(h, &c, 1, &n, nullptr);
    });
    ASSERT_TRUE(br.WaitInside(1));
    fake::TakeLog();
    ASSERT_TRUE(CloseHandle(h));  // releases the read, which takes a while to return
    ASSERT_TRUE(DeactivateDevice(dev));
    ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(reader.get());
    // CloseHandle logs Close and releases the read, the read returns some 50 ms later, and only
    // then may Deinit run. DeactivateDevice therefore has to keep track of calls whose handle is
    // already gone.
    EXPECT_EQ(fake::TakeLog(), (std::vector<std::string>{"FAK:Close", "FAK:ReadReturns", "FAK:Deinit"}));
    EXPECT_TRUE(fake::Violations().empty());
    EXPECT_EQ(host::GetCensus(), before_) << host::CensusText(host::GetCensus());
}

TEST_F(DeviceManager, DeactivationClosesOpenHandlesWaitsForCallsInsideThenDeinitialises) {
    fake::Install(0, "FAK");
    BlockingReads br;
    br.Install(0);
    std::vector<DWORD_PTR> openedContexts;
    // Gives each open its own context, 0x9000 and then 0x9001, so that the close hook below can
    // tell from the context which handle is being closed.
    fake::W().behaviour[0].open = [&](DWORD_PTR, DWORD, DWORD) -> DWORD_PTR {
        openedContexts.push_back(0x9000 + openedContexts.size());
        return openedContexts.back();
    };
    HANDLE dev = Activate("FAK");
    ASSERT_NE(dev, nullptr);
    HANDLE blocked = Open(u"FAK1:");
    HANDLE idle = Open(u"FAK1:");
    ASSERT_NE(blocked, INVALID_HANDLE_VALUE);
    ASSERT_NE(idle, INVALID_HANDLE_VALUE);
    // While the device closes a handle, that handle refuses new calls.
    std::map<DWORD_PTR, HANDLE> handleOf{{openedContexts.at(0), blocked}, {openedContexts.at(1), idle}};
    std::vector<DWORD> lateErrors;
    // Keeps a copy of the hook from BlockingReads before it is replaced; the new one must call it
    // at the end, because that is what releases the blocked read.
    auto closeHook = fake::W().behaviour[0].close;
    fake::W().behaviour[0].close = [&](DWORD_PTR ctx) -> BOOL {
        char c;
        DWORD n = 0;
        SetLastError(0);
        // Calls back into the manager on the very handle being closed. It must already be refused
        // here: a read let through to the driver would wait for a release that this hook has not
        // yet given.
        BOOL ok = ReadFile(handleOf.at(ctx), &c, 1, &n, nullptr);
        lateErrors.push_back(ok ? 0 : GetLastError());
        return closeHook(ctx);
    };
    auto reader = std::async(std::launch::async, [&] {
        char c;
        DWORD n;
        return ReadFile(blocked, &c, 1, &n, nullptr);
    });
    ASSERT_TRUE(br.WaitInside(1));
    fake::TakeLog();

    ASSERT_TRUE(DeactivateDevice(dev));
    ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(reader.get());
    std::vector<std::string> log = fake::TakeLog();
    // Both contexts closed, the released read left the driver, and only then Deinit.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "FAK:Deinit");
    // The order in which the two files are closed is left open, so the test counts the lines and
    // fixes only the last one. With Deinit last and one ReadReturns present, the read must have
    // ended before it.
    EXPECT_EQ(Only(log, "Close").size(), 2u);
    EXPECT_EQ(Only(log, "ReadReturns").size(), 1u);
    EXPECT_EQ(lateErrors, (std::vector<DWORD>{ERROR_INVALID_HANDLE, ERROR_INVALID_HANDLE}));

    // The old handles fail without reaching the driver, and close quietly.
    char c;
    DWORD n;
    for (HANDLE h : {blocked, idle}) {
        EXPECT_FALSE(ReadFile(h, &c, 1, &n, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
        EXPECT_FALSE(DeviceIoControl(h, 1, nullptr, 0, nullptr, 0, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        // The deactivation closed the driver's side, but the handle itself belongs to its opener
        // until this call. It succeeds once and is silent in the log, and the census is compared
        // only after both handles are gone.
        EXPECT_TRUE(CloseHandle(h));
    }
    EXPECT_TRUE(fake::TakeLog().empty());
    EXPECT_EQ(Open(u"FAK1:"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(host::GetCensus(), before_) << host::CensusText(host::GetCensus());
}

TEST_F(DeviceManager, ShutdownWithHandlesOpenOnTwoDevicesNeverReachesADeinitialisedOne) {
    // LOW has order 1 and TOP order 2, so LOW1: exists when TOP's Init opens it. The shutdown goes
    // the other way round, which lets TOP close its handle while LOW is still active.
    fake::Install(0, "LOW", 1, 1);
    fake::Install(1, "TOP", 1, 2);
    // TOP holds a LOW handle of its own from Init to Deinit, as the serial port holds "RDO1:".
    HANDLE lowOfTop = INVALID_HANDLE_VALUE;
    fake::W().behaviour[1].init = [&](const std::u16string&, LPCVOID) -> DWORD_PTR {
        lowOfTop = Open(u"LOW1:");
        return lowOfTop == INVALID_HANDLE_VALUE ? 0 : 0xD001;
    };
    fake::W().behaviour[1].deinit = [&](DWORD_PTR) -> BOOL { return CloseHandle(lowOfTop); };
    ASSERT_EQ(host::DeviceManagerBoot(), 2);
    HANDLE a = Open(u"LOW1:");
    HANDLE b = Open(u"TOP1:");
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    fake::TakeLog();
    host::DeviceManagerShutdown();
    // TOP goes first: b is closed, then TOP's Deinit closes the handle it held, which gives the
    // first LOW:Close. The second is a, closed by LOW's own deactivation just before its Deinit.
    EXPECT_EQ(fake::TakeLog(),
              (std::vector<std::string>{"TOP:Close", "TOP:Deinit", "LOW:Close", "LOW:Close", "LOW:Deinit"}));
    EXPECT_TRUE(CloseHandle(a));
    EXPECT_TRUE(CloseHandle(b));
    EXPECT_EQ(host::GetCensus(), before_);
}

// ---------------------------------------------------------------- power and process end

TEST_F(DeviceManager, PowerDownGoesInReverseLoadOrderAndPowerUpInLoadOrder) {
    fake::Install(0, "AAA", 1, 3);
    fake::Install(1, "BBB", 1, 1);
    fake::Install(2, "CCC", 1, 2);
    ASSERT_EQ(host::DeviceManagerBoot(), 3);
    fake::TakeLog();
    host::PowerDownAll();
    // The orders 3, 1 and 2 load BBB, CCC, AAA. Power-down runs that list backwards, so a device
    // loaded later stops before those it may depend on, and power-up runs it forwards.
    EXPECT_EQ(fake::TakeLog(), (std::vector<std::string>{"AAA:PowerDown", "CCC:PowerDown", "BBB:PowerDown"}));
    host::PowerUpAll();
    EXPECT_EQ(fake::TakeLog(), (std::vector<std::string>{"BBB:PowerUp", "CCC:PowerUp", "AAA:PowerUp"}));
}

TEST_F(DeviceManager, EndProcessNotifiesThenClosesEveryFileOfThatProcessOnly) {
    fake::Install(0, "FAK");
    std::vector<std::vector<uint8_t>> notices;
    std::vector<DWORD_PTR> noticed;
    fake::W().behaviour[0].ioctl = [&](DWORD_PTR ctx, DWORD code, PBYTE in, DWORD inLen, PBYTE, DWORD, PDWORD) -> BOOL {
        if (code == IOCTL_PSL_NOTIFY) {
            // Copies the bytes during the call, since the input buffer belongs to the caller and
            // need not exist once the hook returns.
            notices.emplace_back(in, in + inLen);
            noticed.push_back(ctx);
        }
        return TRUE;
    };
    ASSERT_NE(Activate("FAK"), nullptr);
    HANDLE mine = Open(u"FAK1:");
    HANDLE p7a = INVALID_HANDLE_VALUE, p7b = INVALID_HANDLE_VALUE;
    std::thread([&] {
        // Must precede the two opens: a file counts as belonging to the process that was current
        // when it was opened. The handle called mine was opened before this, under another
        // process.
        host::SetCurrentProcess(7);
        p7a = Open(u"FAK1:");
        p7b = Open(u"FAK1:");
    }).join();
    ASSERT_NE(p7a, INVALID_HANDLE_VALUE);
    ASSERT_NE(p7b, INVALID_HANDLE_VALUE);
    fake::TakeLog();

    EXPECT_EQ(host::EndProcess(7), 2);
    // Each file gets its notice directly followed by its own close, so the driver still has a
    // valid context when the notice arrives.
    EXPECT_EQ(fake::TakeLog(), (std::vector<std::string>{"FAK:IOControl", "FAK:Close", "FAK:IOControl", "FAK:Close"}));
    DEVICE_PSL_NOTIFY expected{16, DLL_PROCESS_EXITING, 7, 0};
    ASSERT_EQ(notices.size(), 2u);
    for (const auto& n : notices) {
        ASSERT_EQ(n.size(), 16u);
        EXPECT_EQ(std::memcmp(n.data(), &expected, 16), 0);
    }
    // The two notices carry different contexts, one for each file. The order of the files is not
    // fixed.
    EXPECT_NE(noticed[0], noticed[1]);
    EXPECT_FALSE(CloseHandle(p7a));  // already closed by the process end
    EXPECT_EQ(host::EndProcess(7), 0);

    // The other process's handle still works.
    DWORD n;
    EXPECT_TRUE(WriteFile(mine, "x", 1, &n, nullptr));
    EXPECT_TRUE(CloseHandle(mine));
}

// ---------------------------------------------------------------- the module's own devices

TEST(DefaultConfiguration, LoadsTheChannelDeviceBeforeTheSerialPort) {
    rig::LoadDefaultRegistry();
    sim::ResetBoard();
    std::string error;
    EXPECT_EQ(host::DeviceManagerBoot(&error), 2) << error;
    EXPECT_EQ(host::ActiveDevices(), (std::vector<std::u16string>{u"RDO1:", u"DMR1:"}));
    // The active subkeys are numbered in load order, so 01 belongs to the channel device and 02 to
    // the serial port, which needs RDO1: to exist already.
    EXPECT_EQ(ReadString(u"Drivers\\Active\\01", u"Name"), u"RDO1:");
    EXPECT_EQ(ReadString(u"Drivers\\Active\\02", u"Key"), u"Drivers\\BuiltIn\\DMR");
    host::DeviceManagerShutdown();
    EXPECT_TRUE(host::ActiveDevices().empty());
}

}  // namespace
