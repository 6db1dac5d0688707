// Internal seam of the host registry: the tree itself, for the CE calls (registry.cpp),
// the .reg loader (regfile.cpp) and the device manager, which reads driver keys and
// writes active keys without opening handles (so its work neither shows in the census
// nor consumes an injected fault meant for the module).
//
// Concurrency: the whole tree is guarded by one lock, RegistryLock(). Nothing called
// while it is held calls out of this seam.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ce/windows.h"

namespace host::detail {

struct RegValue {
    std::u16string name;  // as first written
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;
};

struct RegNode {
    std::u16string name;  // as first written
    // Both maps are keyed by the folded (case-insensitive) name; guarded by RegistryLock().
    std::map<std::u16string, std::shared_ptr<RegNode>> subkeys;
    std::map<std::u16string, RegValue> values;
    bool deleted = false;  // guarded by RegistryLock(); set when the key leaves the tree
};

std::mutex& RegistryLock();

// Case folding used for key and value names (ASCII letters, as names in practice are).
std::u16string RegFold(std::u16string_view s);
// Splits "A\\B\\C" into its components; empty components are dropped.
std::vector<std::u16string> RegSplitPath(std::u16string_view path);

// All of these expect RegistryLock() held ("Locked").
std::shared_ptr<RegNode> RegRootLocked(HKEY root);  // null when not a predefined root
std::shared_ptr<RegNode> RegFindLocked(const std::shared_ptr<RegNode>& from, const std::vector<std::u16string>& path);
std::shared_ptr<RegNode> RegCreateLocked(const std::shared_ptr<RegNode>& from, const std::vector<std::u16string>& path,
                                         bool* created);
// Removes from's child subtree at path; false if there is none.
bool RegDeleteTreeLocked(const std::shared_ptr<RegNode>& from, const std::vector<std::u16string>& path);
void RegSetValueLocked(RegNode& node, std::u16string_view name, DWORD type, std::vector<uint8_t> data);

// Convenience for the device manager (each takes the lock itself). Paths are relative to root.
std::optional<std::u16string> RegGetString(HKEY root, std::u16string_view path, std::u16string_view name);
std::optional<DWORD> RegGetDword(HKEY root, std::u16string_view path, std::u16string_view name);
bool RegKeyExists(HKEY root, std::u16string_view path);
std::vector<std::u16string> RegSubkeyNames(HKEY root, std::u16string_view path);  // in folded order
bool RegPutString(HKEY root, std::u16string_view path, std::u16string_view name, std::u16string_view value);
bool RegRemoveKey(HKEY root, std::u16string_view path);

// UTF-16 text as REG_SZ bytes, with its terminator.
std::vector<uint8_t> RegStringBytes(std::u16string_view s);

}  // namespace host::detail
