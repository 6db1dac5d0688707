// The in-memory registry and its CE calls.
//
// Keys live in a tree under the three predefined roots; names of keys and values
// compare case-insensitively and keep the case they were first written with. An open
// HKEY is a handle in the kernel's table (so the census counts it) whose object holds
// the key node; a key deleted, or a registry reset, while a handle is open leaves that
// handle usable only for RegCloseKey (the others give ERROR_KEY_DELETED).
//
// Concurrency: every node is guarded by RegistryLock(). Handle-table calls are made
// outside it (the table has its own lock; the two never nest).
#include "host/registry.h"

#include <algorithm>
#include <cstring>

#include "kernel/faults.h"
#include "kernel/handles.h"
#include "registry/registry_store.h"

namespace host::detail {
namespace {

struct Roots {
    std::shared_ptr<RegNode> hklm = std::make_shared<RegNode>();
    std::shared_ptr<RegNode> hkcu = std::make_shared<RegNode>();
    std::shared_ptr<RegNode> hkcr = std::make_shared<RegNode>();
};
Roots& TheRoots() {  // guarded by RegistryLock(); never destroyed (detached threads)
    static Roots* r = new Roots;
    return *r;
}

constexpr ObjectType kKeyType{};

struct KeyObject : KernelObject {
    explicit KeyObject(std::shared_ptr<RegNode> n) : KernelObject(kKeyType), node(std::move(n)) {}
    // A key is closed by RegCloseKey only.
    BOOL Close(HANDLE) override {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const std::shared_ptr<RegNode> node;
};

bool IsPredefined(HKEY h) { return h == HKEY_LOCAL_MACHINE || h == HKEY_CURRENT_USER || h == HKEY_CLASSES_ROOT; }

void MarkDeletedLocked(RegNode& node) {
    node.deleted = true;
    for (auto& [name, child] : node.subkeys) MarkDeletedLocked(*child);
}

// The node behind an HKEY: a predefined root or an open key handle. Taken outside the
// registry lock; a root is looked up again under it (a reset replaces the roots).
struct Resolved {
    LONG error = ERROR_SUCCESS;
    HKEY root = nullptr;            // set for a predefined root
    std::shared_ptr<RegNode> node;  // set for an open handle
};
Resolved Resolve(HKEY h) {
    Resolved r;
    if (IsPredefined(h)) {
        r.root = h;
        return r;
    }
    std::shared_ptr<KernelObject> obj = LookupHandle(h);
    auto* key = dynamic_cast<KeyObject*>(obj.get());
    if (key == nullptr) {
        r.error = ERROR_INVALID_HANDLE;
        return r;
    }
    r.node = key->node;
    return r;
}

// The node of a resolved HKEY, under the lock; null with *error set when it is gone.
std::shared_ptr<RegNode> NodeLocked(const Resolved& r, LONG* error) {
    std::shared_ptr<RegNode> n = r.root ? RegRootLocked(r.root) : r.node;
    if (!n || n->deleted) {
        *error = ERROR_KEY_DELETED;
        return nullptr;
    }
    return n;
}

// Runs fn(node) under the registry lock on the node behind hKey and gives what it
// returns; the error of the lookup when the handle is bad or its key is gone.
template <class Fn>
LONG WithNodeLocked(HKEY hKey, Fn&& fn) {
    Resolved r = Resolve(hKey);
    if (r.error != ERROR_SUCCESS) return r.error;
    std::lock_guard<std::mutex> lock(RegistryLock());
    LONG error = ERROR_SUCCESS;
    std::shared_ptr<RegNode> node = NodeLocked(r, &error);
    if (!node) return error;
    return fn(node);
}

LONG OpenHandle(std::shared_ptr<RegNode> node, PHKEY out) {
    HANDLE h = InsertHandle(std::make_shared<KeyObject>(std::move(node)));
    if (h == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    *out = h;
    return ERROR_SUCCESS;
}

std::u16string_view View(LPCWSTR s) { return s ? std::u16string_view(s) : std::u16string_view(); }

// Bytes to store for a value; REG_SZ-like strings get their terminator if it was left out.
LONG ValueBytes(DWORD type, const BYTE* data, DWORD cb, std::vector<uint8_t>* out) {
    if (cb > 0 && data == nullptr) return ERROR_INVALID_PARAMETER;
    out->assign(data, data + cb);
    switch (type) {
        case REG_DWORD:
            if (cb != 4) return ERROR_INVALID_PARAMETER;
            break;
        case REG_SZ:
        case REG_EXPAND_SZ:
        case REG_MULTI_SZ: {
            if (cb % 2 != 0) return ERROR_INVALID_PARAMETER;
            auto lastCharIsNul = [out](size_t fromEnd) {
                size_t n = out->size();
                return n >= 2 * fromEnd && (*out)[n - 2 * fromEnd] == 0 && (*out)[n - 2 * fromEnd + 1] == 0;
            };
            if (!lastCharIsNul(1)) out->insert(out->end(), {0, 0});
            // A list ends with an empty string: two terminators in a row (an empty list is one).
            if (type == REG_MULTI_SZ && out->size() > 2 && !lastCharIsNul(2)) out->insert(out->end(), {0, 0});
            break;
        }
        default:
            break;
    }
    return ERROR_SUCCESS;
}

}  // namespace

std::mutex& RegistryLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

std::u16string RegFold(std::u16string_view s) {
    std::u16string out(s);
    for (char16_t& c : out) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return out;
}

std::vector<std::u16string> RegSplitPath(std::u16string_view path) {
    std::vector<std::u16string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos) end = path.size();
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::shared_ptr<RegNode> RegRootLocked(HKEY root) {
    Roots& r = TheRoots();
    if (root == HKEY_LOCAL_MACHINE) return r.hklm;
    if (root == HKEY_CURRENT_USER) return r.hkcu;
    if (root == HKEY_CLASSES_ROOT) return r.hkcr;
    return nullptr;
}

std::shared_ptr<RegNode> RegFindLocked(const std::shared_ptr<RegNode>& from, const std::vector<std::u16string>& path) {
    std::shared_ptr<RegNode> n = from;
    for (const auto& part : path) {
        if (!n) return nullptr;
        auto it = n->subkeys.find(RegFold(part));
        if (it == n->subkeys.end()) return nullptr;
        n = it->second;
    }
    return n;
}

std::shared_ptr<RegNode> RegCreateLocked(const std::shared_ptr<RegNode>& from, const std::vector<std::u16string>& path,
                                         bool* created) {
    std::shared_ptr<RegNode> n = from;
    bool made = false;
    for (const auto& part : path) {
        auto& slot = n->subkeys[RegFold(part)];
        if (!slot) {
            slot = std::make_shared<RegNode>();
            slot->name = part;
            made = true;
        }
        n = slot;
    }
    if (created) *created = made;
    return n;
}

bool RegDeleteTreeLocked(const std::shared_ptr<RegNode>& from, const std::vector<std::u16string>& path) {
    if (path.empty()) return false;
    std::vector<std::u16string> parent(path.begin(), path.end() - 1);
    std::shared_ptr<RegNode> p = RegFindLocked(from, parent);
    if (!p) return false;
    auto it = p->subkeys.find(RegFold(path.back()));
    if (it == p->subkeys.end()) return false;
    MarkDeletedLocked(*it->second);
    p->subkeys.erase(it);
    return true;
}

void RegSetValueLocked(RegNode& node, std::u16string_view name, DWORD type, std::vector<uint8_t> data) {
    RegValue& v = node.values[RegFold(name)];
    if (v.name.empty()) v.name = std::u16string(name);
    v.type = type;
    v.data = std::move(data);
}

std::vector<uint8_t> RegStringBytes(std::u16string_view s) {
    std::vector<uint8_t> out((s.size() + 1) * 2, 0);
    std::memcpy(out.data(), s.data(), s.size() * 2);
    return out;
}

std::optional<std::u16string> RegGetString(HKEY root, std::u16string_view path, std::u16string_view name) {
    std::lock_guard<std::mutex> lock(RegistryLock());
    auto n = RegFindLocked(RegRootLocked(root), RegSplitPath(path));
    if (!n) return std::nullopt;
    auto it = n->values.find(RegFold(name));
    if (it == n->values.end()) return std::nullopt;
    const RegValue& v = it->second;
    if (v.type != REG_SZ && v.type != REG_EXPAND_SZ) return std::nullopt;
    std::u16string s(v.data.size() / 2, u'\0');
    std::memcpy(s.data(), v.data.data(), s.size() * 2);
    s.resize(std::find(s.begin(), s.end(), u'\0') - s.begin());
    return s;
}

std::optional<DWORD> RegGetDword(HKEY root, std::u16string_view path, std::u16string_view name) {
    std::lock_guard<std::mutex> lock(RegistryLock());
    auto n = RegFindLocked(RegRootLocked(root), RegSplitPath(path));
    if (!n) return std::nullopt;
    auto it = n->values.find(RegFold(name));
    if (it == n->values.end() || it->second.type != REG_DWORD || it->second.data.size() != 4) {
        return std::nullopt;
    }
    DWORD d;
    std::memcpy(&d, it->second.data.data(), 4);
    return d;
}

bool RegKeyExists(HKEY root, std::u16string_view path) {
    std::lock_guard<std::mutex> lock(RegistryLock());
    return RegFindLocked(RegRootLocked(root), RegSplitPath(path)) != nullptr;
}

std::vector<std::u16string> RegSubkeyNames(HKEY root, std::u16string_view path) {
    std::lock_guard<std::mutex> lock(RegistryLock());
    std::vector<std::u16string> out;
    auto n = RegFindLocked(RegRootLocked(root), RegSplitPath(path));
    if (n) {
        for (const auto& [folded, child] : n->subkeys) out.push_back(child->name);
    }
    return out;
}

bool RegPutString(HKEY root, std::u16string_view path, std::u16string_view name, std::u16string_view value) {
    std::lock_guard<std::mutex> lock(RegistryLock());
    auto r = RegRootLocked(root);
    if (!r) return false;
    auto n = RegCreateLocked(r, RegSplitPath(path), nullptr);
    RegSetValueLocked(*n, name, REG_SZ, RegStringBytes(value));
    return true;
}

bool RegRemoveKey(HKEY root, std::u16string_view path) {
    std::lock_guard<std::mutex> lock(RegistryLock());
    auto r = RegRootLocked(root);
    return r && RegDeleteTreeLocked(r, RegSplitPath(path));
}

}  // namespace host::detail

namespace host {

void RegistryReset() {
    using namespace host::detail;
    std::lock_guard<std::mutex> lock(RegistryLock());
    Roots& r = TheRoots();
    for (auto* root : {&r.hklm, &r.hkcu, &r.hkcr}) {
        MarkDeletedLocked(**root);
        *root = std::make_shared<RegNode>();
    }
}

}  // namespace host

// ---------------------------------------------------------------- CE calls
using namespace host::detail;

extern "C" LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    std::shared_ptr<RegNode> node;
    try {
        LONG rc = WithNodeLocked(hKey, [&](const std::shared_ptr<RegNode>& base) -> LONG {
            node = RegFindLocked(base, RegSplitPath(View(lpSubKey)));
            return node ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
        });
        if (rc != ERROR_SUCCESS) return rc;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (ShouldFailObjectCreation()) return ERROR_NOT_ENOUGH_MEMORY;
    return OpenHandle(std::move(node), phkResult);
}

extern "C" LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                                REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                                LPDWORD lpdwDisposition) {
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    std::shared_ptr<RegNode> node;
    bool created = false;
    try {
        LONG rc = WithNodeLocked(hKey, [&](const std::shared_ptr<RegNode>& base) -> LONG {
            node = RegCreateLocked(base, RegSplitPath(View(lpSubKey)), &created);
            return ERROR_SUCCESS;
        });
        if (rc != ERROR_SUCCESS) return rc;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    LONG rc = OpenHandle(std::move(node), phkResult);
    if (rc == ERROR_SUCCESS && lpdwDisposition) {
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    return rc;
}

extern "C" LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                 LPDWORD lpcbData) {
    if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
    return WithNodeLocked(hKey, [&](const std::shared_ptr<RegNode>& node) -> LONG {
        auto it = node->values.find(RegFold(View(lpValueName)));
        if (it == node->values.end()) return ERROR_FILE_NOT_FOUND;
        const RegValue& v = it->second;
        const DWORD size = static_cast<DWORD>(v.data.size());
        if (lpType) *lpType = v.type;
        if (lpData == nullptr) {
            if (lpcbData) *lpcbData = size;
            return ERROR_SUCCESS;
        }
        if (*lpcbData < size) {
            *lpcbData = size;  // the buffer is left as it was
            return ERROR_MORE_DATA;
        }
        if (size > 0) std::memcpy(lpData, v.data.data(), size);
        *lpcbData = size;
        return ERROR_SUCCESS;
    });
}

extern "C" LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                               DWORD cbData) {
    std::vector<uint8_t> bytes;
    try {
        LONG rc = ValueBytes(dwType, lpData, cbData, &bytes);
        if (rc != ERROR_SUCCESS) return rc;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    try {
        return WithNodeLocked(hKey, [&](const std::shared_ptr<RegNode>& node) -> LONG {
            RegSetValueLocked(*node, View(lpValueName), dwType, std::move(bytes));
            return ERROR_SUCCESS;
        });
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

extern "C" LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    return WithNodeLocked(hKey, [&](const std::shared_ptr<RegNode>& node) -> LONG {
        return node->values.erase(RegFold(View(lpValueName))) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
}

// Deletes the key and everything below it, as CE does.
extern "C" LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    std::vector<std::u16string> path;
    try {
        path = RegSplitPath(View(lpSubKey));
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (path.empty()) return ERROR_INVALID_PARAMETER;  // never the key itself, nor a root
    return WithNodeLocked(hKey, [&](const std::shared_ptr<RegNode>& node) -> LONG {
        return RegDeleteTreeLocked(node, path) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
}

// Subkeys in case-insensitive name order. *lpcName: in, the buffer's size in characters
// with room for the terminator; out, the name's length without it (or, on ERROR_MORE_DATA,
// the size needed with it).
extern "C" LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcName, LPDWORD lpReserved,
                              LPWSTR lpClass, LPDWORD lpcClass, void* lpftLastWriteTime) {
    if (lpName == nullptr || lpcName == nullptr) return ERROR_INVALID_PARAMETER;
    return WithNodeLocked(hKey, [&](const std::shared_ptr<RegNode>& node) -> LONG {
        if (dwIndex >= node->subkeys.size()) return ERROR_NO_MORE_ITEMS;
        auto it = node->subkeys.begin();
        std::advance(it, dwIndex);
        const std::u16string& name = it->second->name;
        if (*lpcName < name.size() + 1) {
            *lpcName = static_cast<DWORD>(name.size() + 1);
            return ERROR_MORE_DATA;
        }
        std::memcpy(lpName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
        *lpcName = static_cast<DWORD>(name.size());
        if (lpClass && lpcClass && *lpcClass > 0) {
            lpClass[0] = 0;
            *lpcClass = 0;
        }
        return ERROR_SUCCESS;
    });
}

extern "C" LONG RegCloseKey(HKEY hKey) {
    if (IsPredefined(hKey)) return ERROR_SUCCESS;
    std::shared_ptr<KernelObject> obj = LookupHandle(hKey);
    if (!obj || obj->type != &kKeyType) return ERROR_INVALID_HANDLE;
    obj.reset();
    return RemoveHandle(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
