// The host device manager: activation of devices from Drivers\BuiltIn keys, their active
// keys, deactivation, boot and shutdown, power fan-out and the end of an emulated process.
//
// Activation: the driver key gives "Prefix" (three letters), "Dll" (a module the host
// knows), "Index" (0 to 9, default 1) and "Order" (default 0, used by the boot). The name
// "PFXn:" is reserved, Drivers\Active\NN is written with "Key" and "Name", and XXX_Init
// gets that active key's path (relative to HKLM). Only when it returns a context is the
// device published; until then "PFXn:" cannot be opened.
//
// Deactivation never lets a call reach a deinitialised device: the device stops taking
// opens, every file still open on it is closed through XXX_Close (which releases calls
// blocked inside the driver), the manager waits until no call is inside the device, and
// only then calls XXX_Deinit. Later calls on the old handles fail with ERROR_INVALID_HANDLE.
// A device must not be deactivated from inside one of its own entry points (it would wait
// for itself).
//
// Concurrency: see devmgr.h. g_modules and the table below are guarded by DevLock().
#include "devices/devmgr.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "host/strings.h"
#include "registry/registry_store.h"

namespace host::detail {
namespace {

constexpr char16_t kBuiltIn[] = u"Drivers\\BuiltIn";
constexpr char16_t kActive[] = u"Drivers\\Active";
constexpr char16_t kOwnModule[] = u"tarnel_dmr.dll";  // folded

struct RegisteredModule {
    std::u16string dll;     // folded
    std::u16string prefix;  // folded
    DeviceEntryPoints ep;
};

struct Table {
    std::vector<std::shared_ptr<Device>> devices;  // DevLock; in load order
    std::set<std::u16string> reservedNames;        // DevLock; folded, starting to stopped
    std::set<unsigned> activeNumbers;              // DevLock
    uintptr_t nextActivation = 0x0DE00000;         // DevLock; never reused
    std::vector<RegisteredModule> modules;         // DevLock
};
Table& T() {  // never destroyed: detached threads may still close files at exit
    static Table* t = new Table;
    return *t;
}

// Entry points found by name in this executable (linked with its symbols exported).
template <typename Fn>
void Find(Fn* slot, const std::string& prefix, const char* op) {
    std::string symbol = prefix + "_" + op;
    *slot = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, symbol.c_str()));
}

bool LookupEntryPoints(const std::u16string& dll, const std::u16string& prefix, DeviceEntryPoints* ep) {
    const std::u16string dllF = RegFold(dll);
    const std::u16string prefixF = RegFold(prefix);
    bool knownModule = false;
    {
        std::lock_guard<std::mutex> lock(DevLock());
        for (const RegisteredModule& m : T().modules) {
            if (m.dll != dllF) continue;
            knownModule = true;
            if (m.prefix == prefixF) {
                *ep = m.ep;
                return true;
            }
        }
    }
    if (dllF == kOwnModule) {
        const std::string p = Narrow(prefix);
        Find(&ep->Init, p, "Init");
        Find(&ep->Deinit, p, "Deinit");
        Find(&ep->Open, p, "Open");
        Find(&ep->Close, p, "Close");
        Find(&ep->Read, p, "Read");
        Find(&ep->Write, p, "Write");
        Find(&ep->Seek, p, "Seek");
        Find(&ep->IOControl, p, "IOControl");
        // The host ignores a power entry point's result, so one that returns BOOL is
        // called as one that returns nothing.
        Find(&ep->PowerUp, p, "PowerUp");
        Find(&ep->PowerDown, p, "PowerDown");
        return true;
    }
    return knownModule;  // a registered module without this prefix: no entry points at all
}

bool ValidPrefix(const std::u16string& p) {
    if (p.size() != 3) return false;
    return std::all_of(p.begin(), p.end(),
                       [](char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); });
}

HANDLE Fail(DWORD error, std::string* why, const std::string& text) {
    if (why) *why = text;
    SetLastError(error);
    return nullptr;
}

unsigned PickActiveNumberLocked() {
    unsigned n = 1;
    while (T().activeNumbers.count(n) != 0) ++n;
    return n;
}

std::u16string ActivePath(unsigned n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02u", n);
    return std::u16string(kActive) + u"\\" + Wide(buf);
}

void ReleaseLocked(const Device& dev) {
    T().reservedNames.erase(RegFold(dev.name));
    T().activeNumbers.erase(dev.activeNumber);
}

HANDLE Activate(std::u16string keyPath, LPVOID param, std::string* why) {
    // Trim separators so "Key" names the driver key the way it is written elsewhere.
    while (!keyPath.empty() && keyPath.front() == u'\\') keyPath.erase(0, 1);
    while (!keyPath.empty() && keyPath.back() == u'\\') keyPath.pop_back();
    if (keyPath.empty() || !RegKeyExists(HKEY_LOCAL_MACHINE, keyPath)) {
        return Fail(ERROR_FILE_NOT_FOUND, why, "no such key HKLM\\" + Narrow(keyPath));
    }
    auto dev = std::make_shared<Device>();
    dev->builtinKey = keyPath;
    std::optional<std::u16string> prefix = RegGetString(HKEY_LOCAL_MACHINE, keyPath, u"Prefix");
    if (!prefix || !ValidPrefix(*prefix)) {
        return Fail(ERROR_INVALID_PARAMETER, why, "\"Prefix\" must be a string of three letters");
    }
    std::optional<std::u16string> dll = RegGetString(HKEY_LOCAL_MACHINE, keyPath, u"Dll");
    if (!dll || dll->empty()) return Fail(ERROR_INVALID_PARAMETER, why, "\"Dll\" is missing");
    DWORD index = RegGetDword(HKEY_LOCAL_MACHINE, keyPath, u"Index").value_or(1);
    if (index > 9) return Fail(ERROR_INVALID_PARAMETER, why, "\"Index\" must be 0 to 9");
    dev->order = RegGetDword(HKEY_LOCAL_MACHINE, keyPath, u"Order").value_or(0);
    if (!LookupEntryPoints(*dll, *prefix, &dev->ep)) {
        return Fail(ERROR_FILE_NOT_FOUND, why, "unknown module \"" + Narrow(*dll) + "\"");
    }
    if (dev->ep.Init == nullptr) {
        return Fail(ERROR_NOT_SUPPORTED, why, "module \"" + Narrow(*dll) + "\" has no " + Narrow(*prefix) + "_Init");
    }
    dev->name = *prefix + static_cast<char16_t>(u'0' + index) + u":";
    dev->tag = Narrow(*prefix) + static_cast<char>('0' + index);
    {
        std::lock_guard<std::mutex> lock(DevLock());
        if (!T().reservedNames.insert(RegFold(dev->name)).second) {
            SetLastError(ERROR_ALREADY_EXISTS);
            if (why) *why = Narrow(dev->name) + " is already active";
            return nullptr;
        }
        dev->activeNumber = PickActiveNumberLocked();
        T().activeNumbers.insert(dev->activeNumber);
        dev->activationId = T().nextActivation;
        T().nextActivation += 4;
    }
    dev->activeKey = ActivePath(dev->activeNumber);
    RegRemoveKey(HKEY_LOCAL_MACHINE, dev->activeKey);  // a stale one from a loaded file
    RegPutString(HKEY_LOCAL_MACHINE, dev->activeKey, u"Key", dev->builtinKey);
    RegPutString(HKEY_LOCAL_MACHINE, dev->activeKey, u"Name", dev->name);

    SetLastError(ERROR_SUCCESS);
    DWORD_PTR context = 0;
    {
        CallerScope caller(dev->tag.c_str());
        context = dev->ep.Init(dev->activeKey.c_str(), param);
    }
    if (context == 0) {
        DWORD error = GetLastError();
        if (error == ERROR_SUCCESS) error = ERROR_OPEN_FAILED;  // the driver said nothing
        RegRemoveKey(HKEY_LOCAL_MACHINE, dev->activeKey);
        {
            std::lock_guard<std::mutex> lock(DevLock());
            ReleaseLocked(*dev);
        }
        SetLastError(error);
        if (why) *why = Narrow(*prefix) + "_Init failed (error " + std::to_string(error) + ")";
        return nullptr;
    }
    dev->context = context;
    {
        std::lock_guard<std::mutex> lock(DevLock());
        T().devices.push_back(dev);
    }
    return reinterpret_cast<HANDLE>(dev->activationId);
}

BOOL Deactivate(const std::shared_ptr<Device>& dev) {
    {
        std::lock_guard<std::mutex> lock(DevLock());
        if (dev->stopping) {  // someone else is deactivating it
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        dev->stopping = true;
    }
    // Close every file still open on the device, then wait for every call to leave it.
    {
        std::unique_lock<std::mutex> lock(DevLock());
        for (;;) {
            auto it = std::find_if(dev->files.begin(), dev->files.end(),
                                   [](const auto& f) { return f->state == FileObject::State::Open; });
            if (it != dev->files.end()) {
                std::shared_ptr<FileObject> f = *it;
                lock.unlock();
                CloseFileObject(f);
                lock.lock();
                continue;
            }
            if (dev->callsInside == 0 && dev->files.empty()) break;
            DevChanged().wait(lock);
        }
    }
    if (dev->ep.Deinit) {
        CallerScope caller(dev->tag.c_str());
        dev->ep.Deinit(dev->context);
    }
    RegRemoveKey(HKEY_LOCAL_MACHINE, dev->activeKey);
    {
        std::lock_guard<std::mutex> lock(DevLock());
        auto& d = T().devices;
        d.erase(std::remove(d.begin(), d.end(), dev), d.end());
        ReleaseLocked(*dev);
    }
    return TRUE;
}

// The devices not stopping, in load order, each counted inside for the caller's call.
std::vector<std::shared_ptr<Device>> EnterAllLocked() {
    std::vector<std::shared_ptr<Device>> out;
    for (const auto& d : T().devices) {
        if (d->stopping) continue;
        ++d->callsInside;
        out.push_back(d);
    }
    return out;
}

}  // namespace

std::mutex& DevLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

std::condition_variable& DevChanged() {
    static std::condition_variable* cv = new std::condition_variable;
    return *cv;
}

std::shared_ptr<Device> FindDeviceLocked(const std::u16string& name) {
    const std::u16string folded = RegFold(name);
    for (const auto& d : T().devices) {
        if (!d->stopping && RegFold(d->name) == folded) return d;
    }
    return nullptr;
}

void LeaveDevice(Device& dev) {
    // Sequentially consistent, like the deactivation's store of stopping and its load of
    // the count: either this call sees stopping, or the deactivation sees the count it left.
    if (dev.callsInside.fetch_sub(1) == 1 && dev.stopping.load()) {
        // Taken and dropped: a deactivation that tested the count under DevLock is
        // asleep on DevChanged by now, and the notify reaches it.
        { std::lock_guard<std::mutex> lock(DevLock()); }
        DevChanged().notify_all();
    }
}

}  // namespace host::detail

// ---------------------------------------------------------------- host calls
namespace host {

using namespace host::detail;

void RegisterModule(const std::u16string& dllName, const std::u16string& prefix, const DeviceEntryPoints& entryPoints) {
    std::lock_guard<std::mutex> lock(DevLock());
    auto& mods = T().modules;
    const std::u16string dllF = RegFold(dllName), prefixF = RegFold(prefix);
    for (RegisteredModule& m : mods) {
        if (m.dll == dllF && m.prefix == prefixF) {
            m.ep = entryPoints;
            return;
        }
    }
    mods.push_back(RegisteredModule{dllF, prefixF, entryPoints});
}

int DeviceManagerBoot(std::string* error) {
    if (error) error->clear();
    struct Entry {
        DWORD order;
        std::u16string folded;
        std::u16string name;
    };
    std::vector<Entry> entries;
    for (const std::u16string& name : RegSubkeyNames(HKEY_LOCAL_MACHINE, kBuiltIn)) {
        std::u16string path = std::u16string(kBuiltIn) + u"\\" + name;
        entries.push_back({RegGetDword(HKEY_LOCAL_MACHINE, path, u"Order").value_or(0), RegFold(name), name});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.order != b.order ? a.order < b.order : a.folded < b.folded;
    });
    int loaded = 0;
    for (const Entry& e : entries) {
        std::string why;
        if (Activate(std::u16string(kBuiltIn) + u"\\" + e.name, nullptr, &why)) {
            ++loaded;
        } else if (error) {
            *error += "Drivers\\BuiltIn\\" + Narrow(e.name) + ": " + why + "\n";
        }
    }
    return loaded;
}

void DeviceManagerShutdown() {
    std::vector<std::shared_ptr<Device>> devices;
    {
        std::lock_guard<std::mutex> lock(DevLock());
        devices = T().devices;
    }
    for (auto it = devices.rbegin(); it != devices.rend(); ++it) Deactivate(*it);
}

void PowerDownAll() {
    std::vector<std::shared_ptr<Device>> devices;
    {
        std::lock_guard<std::mutex> lock(DevLock());
        devices = EnterAllLocked();
    }
    for (auto it = devices.rbegin(); it != devices.rend(); ++it) {
        if ((*it)->ep.PowerDown) {
            CallerScope caller((*it)->tag.c_str());
            (*it)->ep.PowerDown((*it)->context);
        }
        LeaveDevice(**it);
    }
}

void PowerUpAll() {
    std::vector<std::shared_ptr<Device>> devices;
    {
        std::lock_guard<std::mutex> lock(DevLock());
        devices = EnterAllLocked();
    }
    for (const auto& d : devices) {
        if (d->ep.PowerUp) {
            CallerScope caller(d->tag.c_str());
            d->ep.PowerUp(d->context);
        }
        LeaveDevice(*d);
    }
}

std::vector<std::u16string> ActiveDevices() {
    std::vector<std::u16string> out;
    std::lock_guard<std::mutex> lock(DevLock());
    for (const auto& d : T().devices) {
        if (!d->stopping) out.push_back(d->name);
    }
    return out;
}

int EndProcess(DWORD processId) {
    int closed = 0;
    for (HANDLE h : HandlesOfProcess(processId)) {
        std::shared_ptr<KernelObject> obj = LookupHandle(h);
        if (!obj || obj->type != &kFileType) continue;
        obj.reset();
        DEVICE_PSL_NOTIFY notice{sizeof(DEVICE_PSL_NOTIFY), DLL_PROCESS_EXITING, processId, 0};
        DeviceIoControl(h, IOCTL_PSL_NOTIFY, &notice, sizeof notice, nullptr, 0, nullptr, nullptr);
        std::shared_ptr<FileObject> file = std::dynamic_pointer_cast<FileObject>(RemoveHandle(h));
        if (!file) continue;  // the process closed it meanwhile
        CloseFileObject(file);
        ++closed;
    }
    return closed;
}

}  // namespace host

// ---------------------------------------------------------------- CE calls
extern "C" HANDLE ActivateDeviceEx(LPCWSTR lpszDevKey, LPCVOID lpRegEnts, DWORD cRegEnts, LPVOID lpvParam) {
    if (lpszDevKey == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (lpRegEnts != nullptr || cRegEnts != 0) {
        // Extra active-key values are not needed by anything here; refuse rather than drop them.
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    try {
        return host::detail::Activate(lpszDevKey, lpvParam, nullptr);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

extern "C" BOOL DeactivateDevice(HANDLE hDevice) {
    using namespace host::detail;
    std::shared_ptr<Device> dev;
    {
        std::lock_guard<std::mutex> lock(DevLock());
        for (const auto& d : T().devices) {
            if (d->activationId == reinterpret_cast<uintptr_t>(hDevice)) dev = d;
        }
    }
    if (!dev) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return Deactivate(dev);
}
