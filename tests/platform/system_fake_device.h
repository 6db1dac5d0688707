// Small in-process devices for the device-manager tests: up to four prefixes, each with
// replaceable behaviours, a shared ordered log of every entry-point call, and a check
// that no call ever reaches a context that was closed or a device that was deinitialised.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ce/windows.h"
#include "host/devices.h"
#include "host/strings.h"

namespace fake {

// Each slot number picks one instantiation of a set of static entry points, and all of them share
// one process-wide record indexed by that slot. A call that takes a handle logs itself, checks the
// handle against the live sets, then runs the slot's replaceable function or a built-in default.
// Init and Open add to the live sets; Deinit and Close take away. Install ties a slot to a prefix,
// registers its entry points with the host and writes the driver key naming the module. Prefixes
// and behaviours have to be in place before activation.
inline constexpr char16_t kDll[] = u"fake_devices.dll";

// An empty function selects the default: Init returns 0xD000 plus the slot, Open hands out a fresh
// context, Write claims all n bytes, Read and Seek return 0, and the BOOL calls return TRUE. The
// functions run without World::m held, so they may call Log or LiveOpens themselves.
struct Behaviour {
    std::function<DWORD_PTR(const std::u16string& activeKey, LPCVOID param)> init;
    std::function<BOOL(DWORD_PTR dev)> deinit;
    std::function<DWORD_PTR(DWORD_PTR dev, DWORD access, DWORD share)> open;
    std::function<BOOL(DWORD_PTR ctx)> close;
    std::function<DWORD(DWORD_PTR ctx, LPVOID buf, DWORD n)> read;
    std::function<DWORD(DWORD_PTR ctx, LPCVOID buf, DWORD n)> write;
    std::function<DWORD(DWORD_PTR ctx, LONG amount, DWORD type)> seek;
    std::function<BOOL(DWORD_PTR ctx, DWORD code, PBYTE in, DWORD inLen, PBYTE out, DWORD outLen, PDWORD ret)> ioctl;
};

struct World {
    // Not recursive: the helpers below lock it themselves, so none of them may be called while it
    // is held.
    std::mutex m;
    std::vector<std::string> log;         // guarded by m: "FAK:Open", ...
    std::vector<std::string> violations;  // guarded by m: calls that reached a dead context
    // Keyed by context alone, across all slots, so a custom open must not return a value that is
    // still open elsewhere; the second entry would replace the first.
    std::map<DWORD_PTR, int> liveOpens;   // guarded by m: open context -> slot
    std::set<DWORD_PTR> liveDevices;      // guarded by m
    // Reset leaves this counter alone, so a default context from an earlier test is not handed out
    // again.
    DWORD_PTR nextOpen = 0x7000;          // guarded by m
    std::string prefix[4];                // written before activation
    Behaviour behaviour[4];               // written before activation
};
// Allocated once and not destroyed, so a call arriving while statics are torn down still finds a
// valid mutex.
inline World& W() {
    static World* w = new World;
    return *w;
}

// Forgets everything an earlier test left: its behaviours may hold references to that
// test's locals. For a fixture's set-up, while no fake device is active.
inline void Reset() {
    std::lock_guard<std::mutex> lock(W().m);
    World& w = W();
    w.log.clear();
    w.violations.clear();
    w.liveOpens.clear();
    w.liveDevices.clear();
    for (auto& p : w.prefix) p.clear();
    // Assigning a fresh Behaviour destroys the old closures along with whatever they captured.
    for (auto& b : w.behaviour) b = Behaviour{};
}

inline void Log(int slot, const std::string& what) {
    std::lock_guard<std::mutex> lock(W().m);
    W().log.push_back(W().prefix[slot] + ":" + what);
}
// The swap empties the shared log, so the next call returns only what was logged in between.
inline std::vector<std::string> TakeLog() {
    std::lock_guard<std::mutex> lock(W().m);
    std::vector<std::string> out;
    out.swap(W().log);
    return out;
}
// Returns a copy and keeps the entries; only Reset clears them.
inline std::vector<std::string> Violations() {
    std::lock_guard<std::mutex> lock(W().m);
    return W().violations;
}
inline size_t LiveOpens() {
    std::lock_guard<std::mutex> lock(W().m);
    return W().liveOpens.size();
}
// Records the problem instead of stopping the call, so the entry point still runs and the test
// finds the entry in Violations(). The slot only supplies the prefix of the message.
inline void RequireLiveOpen(int slot, DWORD_PTR ctx, const char* op) {
    std::lock_guard<std::mutex> lock(W().m);
    if (W().liveOpens.count(ctx) == 0) {
        W().violations.push_back(W().prefix[slot] + ":" + op + " on a closed or unknown context");
    }
}
inline void RequireLiveDevice(int slot, DWORD_PTR dev, const char* op) {
    std::lock_guard<std::mutex> lock(W().m);
    if (W().liveDevices.count(dev) == 0) {
        W().violations.push_back(W().prefix[slot] + ":" + op + " on a deinitialised device");
    }
}

// The entry points are handed over as plain function pointers, which cannot carry a slot, so the
// slot is compiled into each copy.
template <int S>
struct Thunks {
    static DWORD_PTR Init(LPCTSTR key, LPCVOID param) {
        std::u16string k = key ? key : u"(null)";
        Log(S, "Init " + host::Narrow(k));
        DWORD_PTR dev = W().behaviour[S].init ? W().behaviour[S].init(k, param) : 0xD000 + S;
        // Zero means the driver refused to start: nothing is marked live, and a later call with
        // that value would count as a violation.
        if (dev) {
            std::lock_guard<std::mutex> lock(W().m);
            W().liveDevices.insert(dev);
        }
        return dev;
    }
    static BOOL Deinit(DWORD_PTR dev) {
        Log(S, "Deinit");
        // Must come before the block below, which holds the mutex that this check also takes.
        RequireLiveDevice(S, dev, "Deinit");
        {
            std::lock_guard<std::mutex> lock(W().m);
            // Every open context of this device must have been closed first.
            for (const auto& [ctx, slot] : W().liveOpens) {
                // Adds one entry for each context left open, so two forgotten contexts give two
                // violations.
                if (slot == S) W().violations.push_back(W().prefix[S] + ":Deinit with contexts open");
            }
            W().liveDevices.erase(dev);
        }
        // By now the device is off the live set, so it counts as dead even if the behaviour
        // returns FALSE.
        return W().behaviour[S].deinit ? W().behaviour[S].deinit(dev) : TRUE;
    }
    static DWORD_PTR Open(DWORD_PTR dev, DWORD access, DWORD share) {
        Log(S, "Open");
        RequireLiveDevice(S, dev, "Open");
        DWORD_PTR ctx;
        if (W().behaviour[S].open) {
            ctx = W().behaviour[S].open(dev, access, share);
        } else {
            std::lock_guard<std::mutex> lock(W().m);
            // The counter is shared by the slots, giving 0x7000, then 0x7001 and so on, so two
            // slots never get the same default context.
            ctx = W().nextOpen++;
        }
        if (ctx) {
            std::lock_guard<std::mutex> lock(W().m);
            W().liveOpens[ctx] = S;
        }
        return ctx;
    }
    static BOOL Close(DWORD_PTR ctx) {
        Log(S, "Close");
        RequireLiveOpen(S, ctx, "Close");
        // The context stays live while the behaviour runs and is removed afterwards whatever it
        // returns. The lock is taken only after the behaviour, which may therefore use the
        // helpers.
        BOOL ok = W().behaviour[S].close ? W().behaviour[S].close(ctx) : TRUE;
        std::lock_guard<std::mutex> lock(W().m);
        W().liveOpens.erase(ctx);
        return ok;
    }
    static DWORD Read(DWORD_PTR ctx, LPVOID buf, DWORD n) {
        Log(S, "Read");
        RequireLiveOpen(S, ctx, "Read");
        return W().behaviour[S].read ? W().behaviour[S].read(ctx, buf, n) : 0;
    }
    static DWORD Write(DWORD_PTR ctx, LPCVOID buf, DWORD n) {
        Log(S, "Write");
        RequireLiveOpen(S, ctx, "Write");
        return W().behaviour[S].write ? W().behaviour[S].write(ctx, buf, n) : n;
    }
    static DWORD Seek(DWORD_PTR ctx, LONG amount, DWORD type) {
        Log(S, "Seek");
        RequireLiveOpen(S, ctx, "Seek");
        return W().behaviour[S].seek ? W().behaviour[S].seek(ctx, amount, type) : 0;
    }
    static BOOL IOControl(DWORD_PTR ctx, DWORD code, PBYTE in, DWORD inLen, PBYTE out, DWORD outLen, PDWORD ret) {
        Log(S, "IOControl");
        RequireLiveOpen(S, ctx, "IOControl");
        // The default succeeds without touching out or *ret, so a test that reads either must
        // supply a behaviour.
        return W().behaviour[S].ioctl ? W().behaviour[S].ioctl(ctx, code, in, inLen, out, outLen, ret) : TRUE;
    }
    // The power calls have no replaceable behaviour; they only log and check the device.
    static void PowerUp(DWORD_PTR dev) {
        Log(S, "PowerUp");
        RequireLiveDevice(S, dev, "PowerUp");
    }
    static void PowerDown(DWORD_PTR dev) {
        Log(S, "PowerDown");
        RequireLiveDevice(S, dev, "PowerDown");
    }

    static host::DeviceEntryPoints All() {
        host::DeviceEntryPoints ep;
        ep.Init = &Init;
        ep.Deinit = &Deinit;
        ep.Open = &Open;
        ep.Close = &Close;
        ep.Read = &Read;
        ep.Write = &Write;
        ep.Seek = &Seek;
        ep.IOControl = &IOControl;
        ep.PowerUp = &PowerUp;
        ep.PowerDown = &PowerDown;
        return ep;
    }
};

// Turns a run-time slot into the compile-time one. Any value other than 0, 1 or 2 gets the entry
// points of slot 3.
inline host::DeviceEntryPoints EntryPoints(int slot) {
    switch (slot) {
        case 0:
            return Thunks<0>::All();
        case 1:
            return Thunks<1>::All();
        case 2:
            return Thunks<2>::All();
        default:
            return Thunks<3>::All();
    }
}

// Writes Drivers\BuiltIn\<keyName> with the CE registry calls, as a tool would.
inline void WriteDriverKey(const std::u16string& keyName, const std::u16string& prefix, const std::u16string& dll,
                           int index, int order) {
    HKEY key = nullptr;
    std::u16string path = u"Drivers\\BuiltIn\\" + keyName;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The byte count includes the terminator: "RDO" is (3 + 1) * 2 = 8. A failed ASSERT leaves
    // only the lambda, so the writes after it are still tried.
    auto setString = [&](const char16_t* name, const std::u16string& v) {
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                                 static_cast<DWORD>((v.size() + 1) * 2)),
                  ERROR_SUCCESS);
    };
    auto setDword = [&](const char16_t* name, DWORD v) {
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_SUCCESS);
    };
    setString(u"Prefix", prefix);
    setString(u"Dll", dll);
    if (index >= 0) setDword(u"Index", static_cast<DWORD>(index));
    if (order >= 0) setDword(u"Order", static_cast<DWORD>(order));
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

// Registers slot as device prefix in the fake module and writes its driver key
// (named after the prefix). index/order < 0 leave the value out (defaults apply).
inline void Install(int slot, const std::string& prefix, int index = 1, int order = 0) {
    // Set before registering, so the first logged call already carries the prefix. The prefix is
    // also the key name, so two slots with the same prefix would write the same key.
    W().prefix[slot] = prefix;
    host::RegisterModule(kDll, host::Wide(prefix), EntryPoints(slot));
    WriteDriverKey(host::Wide(prefix), host::Wide(prefix), kDll, index, order);
}

// The same path that WriteDriverKey builds, relative to HKEY_LOCAL_MACHINE.
inline std::u16string BuiltIn(const std::string& prefix) { return u"Drivers\\BuiltIn\\" + host::Wide(prefix); }

}  // namespace fake
