// The registry tree inside the host (shared by the registry API and the .reg loader).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/platform/registry.h"

namespace host::reg {

struct Value {
    std::u16string name;  // as first written
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

struct Key {
    std::u16string name;  // as first written
    bool deleted = false;
    std::map<std::u16string, std::shared_ptr<Key>> children;  // by folded name
    std::map<std::u16string, Value> values;                    // by folded name
};

std::u16string Fold(const std::u16string& name);
std::u16string Utf16Ascii(const char* text);

struct Root {
    HKEY handle;
    const char* name;
    const char* shortName;
};
// HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, HKEY_USERS, in save order.
const std::vector<Root>& Roots();

std::mutex& Lock();
// Under Lock().
std::shared_ptr<Key> RootKey(HKEY root);
// Splits a sub-key path (one leading backslash ignored, one trailing tolerated); false on an
// empty component.
bool SplitPath(const std::u16string& path, std::vector<std::u16string>* parts);
// Under Lock(): walks (and creates, if asked) the path below key; null when missing.
std::shared_ptr<Key> Walk(const std::shared_ptr<Key>& key, const std::vector<std::u16string>& parts,
                          bool create, bool* created = nullptr);
void MarkDeleted(Key& key);
// Under Lock(): removes the key at parts below base with its subtree; false when missing.
bool DeleteKeyAt(const std::shared_ptr<Key>& base, const std::vector<std::u16string>& parts);
void SetValue(Key& key, const std::u16string& name, DWORD type, std::vector<BYTE> data);

}  // namespace host::reg
