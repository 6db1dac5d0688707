// The .reg text loader with any text, and the module booted from whatever it loaded.
//
// Promises checked: a refused text changes nothing (every key that was there is there,
// no key was added, the marker value keeps its data) and says which line is wrong; a
// text that loads can be loaded again; a device manager booted from what was loaded
// starts whatever it can, and shutting it down leaves the census as it was, whatever
// the keys and values say ("Key", "DeviceArrayIndex", "Priority256" of any type or size).
#include <set>

#include "fuzz/fuzz_support.h"
#include "host/kernel.h"
#include "sim/board.h"

namespace {

// Every key path under HKLM, depth first.
void Keys(HKEY parent, const std::u16string& path, std::set<std::u16string>& out, int depth = 0) {
    if (depth > 32) return;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD len = 256;
        if (RegEnumKeyExW(parent, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        std::u16string child = path.empty() ? std::u16string(name, len) : path + u"\\" + std::u16string(name, len);
        out.insert(child);
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, child.c_str(), 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
            Keys(key, child, out, depth + 1);
            RegCloseKey(key);
        }
    }
}

std::set<std::u16string> AllKeys() {
    std::set<std::u16string> out;
    Keys(HKEY_LOCAL_MACHINE, u"", out);
    return out;
}

std::u16string Marker() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Fuzz\\Marker", 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return u"<no key>";
    WCHAR text[64] = {};
    DWORD type = 0, cb = sizeof text - 2;
    LONG rc = RegQueryValueExW(key, u"Value", nullptr, &type, reinterpret_cast<LPBYTE>(text), &cb);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS && type == REG_SZ ? std::u16string(text) : u"<no value>";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    host::DebugCaptureStart();
    sim::ResetBoard();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    host::DebugCaptureClear();
    host::RegistryReset();
    std::string error;
    FZ_CHECK(host::LoadRegText("[HKEY_LOCAL_MACHINE\\Fuzz\\Marker]\n\"Value\"=\"kept\"\n", &error), "%s",
             error.c_str());
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto before = AllKeys();

    error.clear();
    if (!host::LoadRegText(text, &error)) {
        FZ_CHECK(!error.empty() && error.find("line") != std::string::npos, "a refusal must name the line: '%s'",
                 error.c_str());
        FZ_CHECK(AllKeys() == before, "a refused text changed the keys (%s)", error.c_str());
        FZ_CHECK(Marker() == u"kept", "a refused text changed a value (%s)", error.c_str());
        return 0;
    }
    error.clear();
    FZ_CHECK(host::LoadRegText(text, &error), "a text that loaded once is refused the second time: %s", error.c_str());

    // Whatever the device keys say, the module either starts or fails cleanly.
    const host::Census census = host::GetCensus();
    host::DeviceManagerBoot(&error);
    host::DeviceManagerShutdown();
    const host::Census after = host::GetCensus();
    FZ_CHECK(after == census, "boot and shutdown left %s behind (was %s)", host::CensusText(after).c_str(),
             host::CensusText(census).c_str());
    return 0;
}
