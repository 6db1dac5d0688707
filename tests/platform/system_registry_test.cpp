// The registry: typed values, the RegQueryValueExW size contract, keys that ignore case,
// recursive deletion, enumeration, handles in the census, and the .reg text loader.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "ce/windows.h"
#include "host/kernel.h"
#include "host/registry.h"

namespace {

// Drives the registry calls and the text loader from outside and checks the codes, sizes and bytes
// they give back. The fixture empties the registry, clears injected faults and takes a census
// before each test, so a test can show that it left no handle behind. Keys made through Create are
// closed at tear-down. Stored values are mostly read back by opening the key afresh by path, which
// checks the registry itself and not just the handle that wrote it. The table-driven suites derive
// from the same fixture, so each row starts from an empty registry.
class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        host::RegistryReset();
        host::ClearFaults();
        // Taken after the reset and before the test opens a key, so later counts can be compared
        // with it directly.
        before_ = host::GetCensus();
    }
    void TearDown() override {
        // A test that closes these handles early also clears open_, so that none is closed twice.
        for (HKEY k : open_) RegCloseKey(k);
    }
    // Uses EXPECT because a fatal assertion needs a function returning void. The handle belongs to
    // the fixture, and callers need not close it.
    HKEY Create(const char16_t* path, HKEY root = HKEY_LOCAL_MACHINE) {
        HKEY k = nullptr;
        EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
        open_.push_back(k);
        return k;
    }
    // The size is in bytes and counts the terminator, hence one extra character times two.
    static void SetString(HKEY k, const char16_t* name, const std::u16string& v) {
        ASSERT_EQ(RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                                 static_cast<DWORD>((v.size() + 1) * 2)),
                  ERROR_SUCCESS);
    }
    static void SetDword(HKEY k, const char16_t* name, DWORD v) {
        ASSERT_EQ(RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_SUCCESS);
    }
    host::Census before_;
    std::vector<HKEY> open_;
};

// Reads a value whole: type and bytes, or the error.
struct Read {
    // Holds the error of the open or of the query, whichever failed. A missing key and a missing
    // value therefore both show as ERROR_FILE_NOT_FOUND.
    LONG rc;
    DWORD type;
    std::vector<uint8_t> data;
};
Read ReadValue(HKEY root, const char16_t* path, const char16_t* name) {
    HKEY k = nullptr;
    LONG rc = RegOpenKeyExW(root, path, 0, KEY_ALL_ACCESS, &k);
    if (rc != ERROR_SUCCESS) return {rc, 0, {}};
    // Values over 512 bytes do not fit; they would come back as ERROR_MORE_DATA with no data.
    Read r{0, 0, std::vector<uint8_t>(512)};
    DWORD cb = 512;
    r.rc = RegQueryValueExW(k, name, nullptr, &r.type, r.data.data(), &cb);
    // After a failed query cb may hold the size needed and not a size copied, so the data is
    // dropped instead of trimmed to it.
    r.data.resize(r.rc == ERROR_SUCCESS ? cb : 0);
    RegCloseKey(k);
    return r;
}
// The vector starts zeroed and two bytes longer than the text, which leaves the terminator in
// place: "RDO" gives 8 bytes, the last two zero.
std::vector<uint8_t> Utf16Bytes(const std::u16string& s) {
    std::vector<uint8_t> out((s.size() + 1) * 2, 0);
    std::memcpy(out.data(), s.data(), s.size() * 2);
    return out;
}
// Any length other than 4 gives 0, so a missing value reads as 0. The tests expect non-zero
// numbers, which keeps the two apart.
DWORD AsDword(const std::vector<uint8_t>& d) {
    DWORD v = 0;
    if (d.size() == 4) std::memcpy(&v, d.data(), 4);
    return v;
}

// ---------------------------------------------------------------- size contract

struct SizeCase {
    const char* name;
    HKEY key;  // nullptr: the test's key
    const char16_t* value;
    bool passData;
    DWORD bufferSize;  // *lpcbData going in
    LONG rc;
    // Equals bufferSize where the query fails before finding a value; otherwise it is the value's
    // full size, even when the buffer was too small.
    DWORD sizeOut;  // *lpcbData coming out
    bool dataCopied;
};

// GoogleTest finds this overload by argument lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class SizeContract : public Registry, public ::testing::WithParamInterface<SizeCase> {};

// "Prefix" = "RDO" is 8 bytes: three UTF-16 characters and the terminator.
TEST_P(SizeContract, QueryReportsSizeCopiesOnlyWhenItFitsAndNamesTheError) {
    const SizeCase& c = GetParam();
    HKEY k = Create(u"Drivers\\BuiltIn\\RDO");
    SetString(k, u"Prefix", u"RDO");
    uint8_t buf[16];
    // No byte of the stored value is 0xEE, so any write into the buffer shows.
    std::memset(buf, 0xEE, sizeof buf);
    DWORD cb = c.bufferSize;
    // A start value that differs from REG_SZ, so the later check proves the call wrote the type.
    DWORD type = 0xBAD;
    // A row cannot hold the handle of a key that does not exist yet, so a null key in the table
    // means the key created above.
    LONG rc = RegQueryValueExW(c.key ? c.key : k, c.value, nullptr, &type, c.passData ? buf : nullptr, &cb);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(cb, c.sizeOut);
    // The type is reported along with ERROR_MORE_DATA too; for the other errors the test makes no
    // claim about it.
    if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
        EXPECT_EQ(type, REG_SZ);
    }
    std::vector<uint8_t> rdo = Utf16Bytes(u"RDO");
    if (c.dataCopied) {
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), rdo);
        // The buffer has 16 bytes even when the call is told 8, so index 8 shows an overrun in
        // both the Exact and the Larger case.
        EXPECT_EQ(buf[8], 0xEE);  // nothing past the value
    } else {
        for (uint8_t b : buf) EXPECT_EQ(b, 0xEE);  // the buffer is untouched
    }
}

// TooSmall is one byte short, 7 against 8, and expects no partial copy. NullDataGivesSize and
// Empty both pass size 0, but only the null pointer counts as a size query; a real buffer of size
// 0 is ERROR_MORE_DATA. The last three rows find no value and expect the size to stay at 16.
INSTANTIATE_TEST_SUITE_P(
    Cases, SizeContract,
    ::testing::Values(SizeCase{"NullDataGivesSize", nullptr, u"Prefix", false, 0, ERROR_SUCCESS, 8, false},
                      SizeCase{"Exact", nullptr, u"Prefix", true, 8, ERROR_SUCCESS, 8, true},
                      SizeCase{"Larger", nullptr, u"Prefix", true, 16, ERROR_SUCCESS, 8, true},
                      SizeCase{"TooSmall", nullptr, u"Prefix", true, 7, ERROR_MORE_DATA, 8, false},
                      SizeCase{"Empty", nullptr, u"Prefix", true, 0, ERROR_MORE_DATA, 8, false},
                      SizeCase{"NameIgnoresCase", nullptr, u"pREFIX", true, 8, ERROR_SUCCESS, 8, true},
                      SizeCase{"Missing", nullptr, u"Dll", true, 16, ERROR_FILE_NOT_FOUND, 16, false},
                      SizeCase{"NotARoot", reinterpret_cast<HKEY>(uintptr_t{0x80000007}), u"Prefix", true, 16,
                               ERROR_INVALID_HANDLE, 16, false},
                      SizeCase{"RootHasNoSuchValue", HKEY_LOCAL_MACHINE, u"Prefix", true, 16, ERROR_FILE_NOT_FOUND, 16,
                               false}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a size the call cannot know how much room the buffer has, so it has to refuse even
// though the value exists.
TEST_F(Registry, QueryWithDataButNoSizeIsRefused) {
    HKEY k = Create(u"A");
    SetDword(k, u"V", 1);
    BYTE buf[4];
    EXPECT_EQ(RegQueryValueExW(k, u"V", nullptr, nullptr, buf, nullptr), ERROR_INVALID_PARAMETER);
}

// ---------------------------------------------------------------- values and keys

TEST_F(Registry, EachTypeReadsBackAsWrittenAndStringsKeepTheirTerminator) {
    HKEY k = Create(u"Types");
    SetString(k, u"Text", u"h\u00e9llo");
    // The top bit is set and the four bytes differ, so a sign or byte-order slip would change the
    // result.
    SetDword(k, u"Num", 0xDEADBEEF);
    const BYTE bin[] = {0, 1, 0xFF};
    ASSERT_EQ(RegSetValueExW(k, u"Bin", 0, REG_BINARY, bin, 3), ERROR_SUCCESS);
    // The literal adds its own final null: a, null, b, c, null, null make 6 units, or 12 bytes.
    const char16_t multi[] = u"a\0bc\0";  // two strings and the list's end
    ASSERT_EQ(RegSetValueExW(k, u"Multi", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi),
              ERROR_SUCCESS);
    // A string given without its terminator is stored with one.
    ASSERT_EQ(RegSetValueExW(k, u"Bare", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"xy"), 4), ERROR_SUCCESS);

    Read t = ReadValue(HKEY_LOCAL_MACHINE, u"Types", u"Text");
    EXPECT_EQ(t.type, REG_SZ);
    EXPECT_EQ(t.data, Utf16Bytes(u"h\u00e9llo"));
    Read n = ReadValue(HKEY_LOCAL_MACHINE, u"Types", u"Num");
    EXPECT_EQ(n.type, REG_DWORD);
    EXPECT_EQ(AsDword(n.data), 0xDEADBEEFu);
    Read b = ReadValue(HKEY_LOCAL_MACHINE, u"Types", u"Bin");
    EXPECT_EQ(b.type, REG_BINARY);
    EXPECT_EQ(b.data, std::vector<uint8_t>(bin, bin + 3));
    Read m = ReadValue(HKEY_LOCAL_MACHINE, u"Types", u"Multi");
    EXPECT_EQ(m.type, REG_MULTI_SZ);
    EXPECT_EQ(m.data.size(), sizeof multi);
    Read bare = ReadValue(HKEY_LOCAL_MACHINE, u"Types", u"Bare");
    // Four bytes went in without a terminator and six come back.
    EXPECT_EQ(bare.data, Utf16Bytes(u"xy"));
}

// One rejected write: the type, the byte count, and whether the data pointer is null.
struct BadSet {
    const char* name;
    DWORD type;
    DWORD cb;
    bool nullData;
};

void PrintTo(const BadSet& c, std::ostream* os) { *os << c.name; }

class BadValue : public Registry, public ::testing::WithParamInterface<BadSet> {};

// The rejected bytes differ from 42, so a write that went partly through would show in the value
// read back.
TEST_P(BadValue, IsRefusedAndTheOldValueStays) {
    HKEY k = Create(u"A");
    SetDword(k, u"V", 42);
    const BYTE data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(RegSetValueExW(k, u"V", 0, GetParam().type, GetParam().nullData ? nullptr : data, GetParam().cb),
              ERROR_INVALID_PARAMETER);
    Read r = ReadValue(HKEY_LOCAL_MACHINE, u"A", u"V");
    EXPECT_EQ(r.type, REG_DWORD);
    EXPECT_EQ(AsDword(r.data), 42u);
}

// A DWORD must be exactly 4 bytes, so both 3 and 8 fail. A string of 3 bytes would end in half a
// UTF-16 unit. A null pointer with a size of 4 promises data that is not there.
INSTANTIATE_TEST_SUITE_P(Cases, BadValue,
                         ::testing::Values(BadSet{"DwordOfThree", REG_DWORD, 3, false},
                                           BadSet{"DwordOfEight", REG_DWORD, 8, false},
                                           BadSet{"OddString", REG_SZ, 3, false},
                                           BadSet{"NullDataWithSize", REG_BINARY, 4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Creates, reopens and reads one key under three spellings. These handles bypass Create, so the
// test closes them itself at the end.
TEST_F(Registry, KeysIgnoreCaseKeepTheirFirstSpellingAndReportWhetherCreated) {
    HKEY a = nullptr, b = nullptr;
    DWORD disp = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Rdo", 0, nullptr, 0, 0, nullptr, &a, &disp),
              ERROR_SUCCESS);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"DRIVERS\\builtin\\RDO", 0, nullptr, 0, 0, nullptr, &b, &disp),
              ERROR_SUCCESS);
    EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
    // Written through the first handle and read through a third spelling of the path and another
    // spelling of the value name, which shows that both lookups ignore case.
    SetDword(a, u"Order", 5);
    EXPECT_EQ(AsDword(ReadValue(HKEY_LOCAL_MACHINE, u"drivers\\BUILTIN\\rdo", u"ORDER").data), 5u);
    HKEY parent = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn", 0, 0, &parent), ERROR_SUCCESS);
    WCHAR name[8];
    // Lengths are in characters. Going in, 8 is the room including the terminator; coming out it
    // is 3 for "Rdo", without it.
    DWORD len = 8;
    ASSERT_EQ(RegEnumKeyExW(parent, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name, len), u"Rdo");
    RegCloseKey(a);
    RegCloseKey(b);
    RegCloseKey(parent);
}

// The same path exists under one root only, so a lookup that ignored the root would find the value
// in both.
TEST_F(Registry, RootsAreSeparate) {
    HKEY k = Create(u"Soft", HKEY_CURRENT_USER);
    SetDword(k, u"V", 1);
    EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, u"Soft", u"V").rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ReadValue(HKEY_CURRENT_USER, u"Soft", u"V").rc, ERROR_SUCCESS);
}

TEST_F(Registry, EnumerationGoesByNameIgnoringCaseAndSaysWhenTheBufferIsShort) {
    HKEY parent = Create(u"P");
    // The subkeys are created out of order, so an enumeration in creation order would start with
    // delta and fail the comparison.
    for (const char16_t* n : {u"delta", u"Alpha", u"charlie", u"Bravo"}) Create((std::u16string(u"P\\") + n).c_str());
    std::vector<std::u16string> names;
    // The count is unknown, so the loop runs until ERROR_NO_MORE_ITEMS. Another error ends the
    // test through the ASSERT, so it cannot loop forever.
    for (DWORD i = 0;; ++i) {
        WCHAR buf[16];
        // Set again on each pass because the call overwrites it with the length of the name.
        DWORD len = 16;
        LONG rc = RegEnumKeyExW(parent, i, buf, &len, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(rc, ERROR_SUCCESS);
        names.emplace_back(buf, len);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"Bravo", u"charlie", u"delta"}));
    WCHAR small[5];
    DWORD len = 5;  // "Alpha" needs 6 with its terminator
    EXPECT_EQ(RegEnumKeyExW(parent, 0, small, &len, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    // When the buffer is short, the length reported includes the terminator, unlike the length
    // after success.
    EXPECT_EQ(len, 6u);
}

// Keeps handles to the deleted key and to a descendant, then shows that both report the deletion
// instead of reaching old data.
TEST_F(Registry, DeletingAKeyTakesItsSubkeysAndLeavesOpenHandlesDeadButClosable) {
    HKEY top = Create(u"Top");
    // Creating the leaf also creates Mid on the way, so the deletion has two levels to remove.
    HKEY inner = Create(u"Top\\Mid\\Leaf");
    SetDword(inner, u"V", 1);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"top"), ERROR_SUCCESS);
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Top\\Mid", 0, 0, &k), ERROR_FILE_NOT_FOUND);
    DWORD cb = 4;
    DWORD v;
    EXPECT_EQ(RegQueryValueExW(inner, u"V", nullptr, nullptr, reinterpret_cast<LPBYTE>(&v), &cb), ERROR_KEY_DELETED);
    EXPECT_EQ(RegSetValueExW(top, u"W", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_KEY_DELETED);
    // A key of the same name made afterwards is a new, empty key.
    Create(u"Top\\Mid\\Leaf");
    // The key was created again just above, so this error means the value is missing: the new key
    // did not inherit it.
    EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, u"Top\\Mid\\Leaf", u"V").rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Nothing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), ERROR_INVALID_PARAMETER);  // never a root
}

TEST_F(Registry, DeleteValueRemovesOnlyThatValue) {
    HKEY k = Create(u"A");
    SetDword(k, u"One", 1);
    SetDword(k, u"Two", 2);
    // Deleting under another spelling removes the value; the next call uses the original spelling
    // and finds it gone.
    EXPECT_EQ(RegDeleteValueW(k, u"ONE"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(k, u"One"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, u"A", u"One").rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(AsDword(ReadValue(HKEY_LOCAL_MACHINE, u"A", u"Two").data), 2u);
}

// The handle outlives the reset and behaves like one to a deleted key. It stays in open_, so the
// fixture still closes it.
TEST_F(Registry, ResetEmptiesTheRegistryAndOldHandlesNoLongerReachIt) {
    HKEY k = Create(u"A");
    host::RegistryReset();
    EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, u"A", u"V").rc, ERROR_FILE_NOT_FOUND);
    DWORD v = 1;
    EXPECT_EQ(RegSetValueExW(k, u"V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_KEY_DELETED);
}

// ---------------------------------------------------------------- handles and census

TEST_F(Registry, OpenKeysCountAsHandlesUntilClosed) {
    Create(u"A");
    // The key itself stays; only its handle goes, so the census must return to the starting count.
    for (HKEY k : open_) RegCloseKey(k);
    open_.clear();
    EXPECT_EQ(host::GetCensus(), before_);
    HKEY k1 = nullptr, k2 = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A", 0, 0, &k1), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A", 0, 0, &k2), ERROR_SUCCESS);
    // Each open gives its own handle, even for the same key, and the census counts both.
    EXPECT_NE(k1, k2);
    EXPECT_EQ(host::GetCensus().handles, before_.handles + 2);
    EXPECT_EQ(RegCloseKey(k1), ERROR_SUCCESS);
    // A closed handle is refused the second time, so one close cannot lower the count twice.
    EXPECT_EQ(RegCloseKey(k1), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(k2), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);  // a root is never really open
    EXPECT_EQ(host::GetCensus(), before_);
}

TEST_F(Registry, AnInjectedFaultFailsTheOpenAndLeavesNoHandle) {
    Create(u"A");
    for (HKEY k : open_) RegCloseKey(k);
    open_.clear();
    // Counting starts here, after the key was created: the first open below succeeds and the
    // second fails.
    host::FailNthObjectCreation(2);
    // The second handle starts as non-null, so the later null check proves that a failed open
    // clears its output.
    HKEY first = nullptr, second = reinterpret_cast<HKEY>(uintptr_t{1});
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A", 0, 0, &first), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A", 0, 0, &second), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(second, nullptr);
    // Only the first open counts; the failed one must not have left a handle behind.
    EXPECT_EQ(host::GetCensus().handles, before_.handles + 1);
    RegCloseKey(first);
    EXPECT_EQ(host::GetCensus(), before_);
}

// Tries both directions: a key handle in the handle and event calls, then an event handle in the
// registry calls.
TEST_F(Registry, AKeyHandleIsNotAFileOrEventHandle) {
    HKEY k = Create(u"A");
    EXPECT_FALSE(CloseHandle(k));  // keys close with RegCloseKey only
    EXPECT_FALSE(EventModify(k, EVENT_SET));
    // Succeeds only because the refused CloseHandle left the key open.
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    // Keeps the fixture from closing the same handle again.
    open_.clear();
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DWORD cb = 0;
    EXPECT_EQ(RegQueryValueExW(ev, u"V", nullptr, nullptr, nullptr, &cb), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(ev), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(ev));
}

// ---------------------------------------------------------------- .reg loader

TEST_F(Registry, LoaderReadsEveryValueFormAndSkipsComments) {
    // The first section uses CRLF line ends and the last one plain LF, and HKCU stands for
    // HKEY_CURRENT_USER, so both line ends and a short root name are covered.
    const char* text =
        "REGEDIT4\r\n"
        "; a comment line\r\n"
        "\r\n"
        "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\RDO]   ; the channel device\r\n"
        "\"Prefix\"=\"RDO\"\r\n"
        "\"Quoted\"=\"say \\\"hi\\\" \\\\ there ; not a comment\"\r\n"
        "\"Index\"=dword:1\r\n"
        "\"Big\"=dword:FFFFFFFF ; trailing comment\r\n"
        "\"Bin\"=hex:00,7f,FF\r\n"
        "\"Long\"=hex:01,02,\\\r\n"
        "   03,04\r\n"
        "\"Multi\"=multi_sz:\"a\",\"bc\"\r\n"
        "\"Typed\"=hex(2):41,00,00,00\r\n"
        "@=\"default\"\r\n"
        "[HKCU\\Other]\n"
        "\"Text\"=\"caf\xC3\xA9\"\n";
    // Starts with text, so the empty string checked below shows that a successful load clears it.
    std::string error = "unchanged";
    ASSERT_TRUE(host::LoadRegText(text, &error)) << error;
    EXPECT_EQ(error, "");
    const char16_t* key = u"Drivers\\BuiltIn\\RDO";
    EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, key, u"Prefix").data, Utf16Bytes(u"RDO"));
    // A semicolon inside quotes belongs to the string, and the escapes for a quote and a backslash
    // are resolved to one character each.
    EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, key, u"Quoted").data, Utf16Bytes(u"say \"hi\" \\ there ; not a comment"));
    Read idx = ReadValue(HKEY_LOCAL_MACHINE, key, u"Index");
    EXPECT_EQ(idx.type, REG_DWORD);
    EXPECT_EQ(AsDword(idx.data), 1u);
    EXPECT_EQ(AsDword(ReadValue(HKEY_LOCAL_MACHINE, key, u"Big").data), 0xFFFFFFFFu);
    Read bin = ReadValue(HKEY_LOCAL_MACHINE, key, u"Bin");
    EXPECT_EQ(bin.type, REG_BINARY);
    EXPECT_EQ(bin.data, (std::vector<uint8_t>{0x00, 0x7F, 0xFF}));
    // The backslash at the end of the line joins the indented next line, so the two halves make
    // one value of 4 bytes.
    EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, key, u"Long").data, (std::vector<uint8_t>{1, 2, 3, 4}));
    Read multi = ReadValue(HKEY_LOCAL_MACHINE, key, u"Multi");
    EXPECT_EQ(multi.type, REG_MULTI_SZ);
    // The loader has to add a terminator after each string and one more for the list: 6 units, or
    // 12 bytes, as in this literal.
    const char16_t expectMulti[] = u"a\0bc\0";
    EXPECT_EQ(multi.data, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(expectMulti),
                                               reinterpret_cast<const uint8_t*>(expectMulti) + sizeof expectMulti));
    Read typed = ReadValue(HKEY_LOCAL_MACHINE, key, u"Typed");
    // The number in hex(2) is the value type, and 2 is REG_EXPAND_SZ. The bytes are taken as they
    // stand: the letter A and a terminator.
    EXPECT_EQ(typed.type, REG_EXPAND_SZ);
    EXPECT_EQ(typed.data, (std::vector<uint8_t>{0x41, 0, 0, 0}));
    EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, key, u"").data, Utf16Bytes(u"default"));
    // The two UTF-8 bytes C3 A9 become the single UTF-16 unit U+00E9.
    EXPECT_EQ(ReadValue(HKEY_CURRENT_USER, u"Other", u"Text").data, Utf16Bytes(u"caf\u00e9"));
}

// A first load sets the scene and a second one changes it, so each check tells merging apart from
// replacing. Deleting a key that was never there is not an error.
TEST_F(Registry, LoaderMergesIntoWhatIsThereAndDeletesKeysAndValues) {
    ASSERT_TRUE(
        host::LoadRegText("[HKEY_LOCAL_MACHINE\\A]\n\"Keep\"=dword:1\n\"Drop\"=dword:2\n"
                          "[HKEY_LOCAL_MACHINE\\B\\Deep]\n\"V\"=\"x\"\n",
                          nullptr));
    std::string error;
    ASSERT_TRUE(
        host::LoadRegText("[HKEY_LOCAL_MACHINE\\A]\n\"Drop\"=-\n\"New\"=dword:3\n"
                          "[-HKEY_LOCAL_MACHINE\\B]\n"
                          "[-HKEY_LOCAL_MACHINE\\NeverThere]\n",
                          &error))
        << error;
    EXPECT_EQ(AsDword(ReadValue(HKEY_LOCAL_MACHINE, u"A", u"Keep").data), 1u);
    EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, u"A", u"Drop").rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(AsDword(ReadValue(HKEY_LOCAL_MACHINE, u"A", u"New").data), 3u);
    // Removing B takes Deep with it; the next check shows that B itself is gone as well.
    EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, u"B\\Deep", u"V").rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, u"B", u"V").rc, ERROR_FILE_NOT_FOUND);
}

struct BadLine {
    const char* name;
    const char* text;
    int line;
    // A piece of the message, so the wording around it may change without breaking the test.
    const char* mention;
};

void PrintTo(const BadLine& c, std::ostream* os) { *os << c.name; }

class LoaderRefuses : public Registry, public ::testing::WithParamInterface<BadLine> {};

// Every case starts with a good key and value, so "nothing changed" is visible.
TEST_P(LoaderRefuses, NamesTheLineAndChangesNothing) {
    ASSERT_TRUE(host::LoadRegText("[HKEY_LOCAL_MACHINE\\Old]\n\"V\"=dword:7\n", nullptr));
    // Before the bad line, the text creates one key and deletes another. Both must have no effect,
    // so the loader may not apply lines before the whole text has been accepted.
    std::string text =
        std::string("[HKEY_LOCAL_MACHINE\\New]\n\"Good\"=dword:1\n[-HKEY_LOCAL_MACHINE\\Old]\n") + GetParam().text;
    std::string error;
    EXPECT_FALSE(host::LoadRegText(text, &error));
    EXPECT_EQ(error.rfind("line " + std::to_string(GetParam().line) + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(GetParam().mention), std::string::npos) << error;
    // The old key survives its deletion line, and the new key below does not exist.
    EXPECT_EQ(AsDword(ReadValue(HKEY_LOCAL_MACHINE, u"Old", u"V").data), 7u);
    EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, u"New", u"Good").rc, ERROR_FILE_NOT_FOUND);
}

// Blank lines count too: GarbageLine has its fault in the third line of its text, so 3 + 3 = 6.
// ValueUnderDeletedKey opens no key of its own, so its value falls under the deletion line placed
// in front. In BadUtf8, C3 starts a two-byte sequence but 28 cannot continue one.
// ContinuationAtEnd expects the line that holds the backslash.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoaderRefuses,
    ::testing::Values(BadLine{"UnknownRoot", "[HKEY_NOWHERE\\X]\n", 4, "unknown root"},
                      BadLine{"UnclosedKey", "[HKEY_LOCAL_MACHINE\\X\n", 4, "']'"},
                      BadLine{"DwordTooLong", "[HKLM\\X]\n\"V\"=dword:123456789\n", 5, "8 hex digits"},
                      BadLine{"DwordNotHex", "[HKLM\\X]\n\"V\"=dword:xyz\n", 5, "hex digits"},
                      BadLine{"HexByteTooWide", "[HKLM\\X]\n\"V\"=hex:01,234\n", 5, "hex"},
                      BadLine{"UnterminatedString", "[HKLM\\X]\n\"V\"=\"abc\n", 5, "unterminated"},
                      BadLine{"TextAfterValue", "[HKLM\\X]\n\"V\"=\"abc\" junk\n", 5, "after the value"},
                      BadLine{"NoEquals", "[HKLM\\X]\n\"V\" dword:1\n", 5, "'='"},
                      BadLine{"UnknownData", "[HKLM\\X]\n\"V\"=qword:1\n", 5, "unrecognised value"},
                      BadLine{"ValueUnderDeletedKey", "\"V\"=dword:1\n", 4, "[-key]"},
                      BadLine{"GarbageLine", "[HKLM\\X]\n\nthis is not a line\n", 6, "unrecognised line"},
                      BadLine{"RootDeletion", "[-HKEY_LOCAL_MACHINE]\n", 4, "root"},
                      BadLine{"BadUtf8", "[HKLM\\X]\n\"V\"=\"\xC3\x28\"\n", 5, "UTF-8"},
                      BadLine{"ContinuationAtEnd", "[HKLM\\X]\n\"V\"=hex:01,\\\n", 5, "continuation"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Registry, LoaderRefusesAValueBeforeAnyKey) {
    std::string error;
    EXPECT_FALSE(host::LoadRegText("; header\n\"V\"=dword:1\n", &error));
    EXPECT_EQ(error.rfind("line 2: ", 0), 0u) << error;
}

TEST_F(Registry, FileLoaderReadsAFileAndNamesAMissingOne) {
    std::string path = ::testing::TempDir() + "system_registry_test.reg";
    {
        // The inner scope closes the stream, which flushes the text to disk before the loader
        // opens the file. Binary mode keeps the CRLF pairs as written.
        std::ofstream f(path, std::ios::binary);
        // The three leading bytes are the UTF-8 byte order mark; unless they are skipped, the
        // first line does not start with a bracket.
        f << "\xEF\xBB\xBF[HKEY_LOCAL_MACHINE\\F]\r\n\"V\"=dword:9\r\n";
    }
    std::string error;
    ASSERT_TRUE(host::LoadRegFile(path, &error)) << error;
    EXPECT_EQ(AsDword(ReadValue(HKEY_LOCAL_MACHINE, u"F", u"V").data), 9u);
    // Removing the file lets the same path serve for the failing load, whose message must contain
    // it.
    std::remove(path.c_str());
    EXPECT_FALSE(host::LoadRegFile(path, &error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

}  // namespace
