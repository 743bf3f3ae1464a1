// The registry tree inside the host (shared by the registry API and the .reg loader).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/platform/registry.h"
#include "sim/mutex.h"

namespace host::reg {

// The one lock of the registry: it guards every key and the open key handles.
sim::Mutex& Lock();

struct Value {
    std::u16string name;  // as first written
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

struct Key {
    explicit Key(std::u16string name) : name(std::move(name)) {}

    const std::u16string name;  // as first written; fixed at creation, so read without the lock
    bool deleted TEVO_GUARDED_BY(Lock()) = false;
    std::map<std::u16string, std::shared_ptr<Key>> children TEVO_GUARDED_BY(Lock());  // by folded name
    std::map<std::u16string, Value> values TEVO_GUARDED_BY(Lock());                    // by folded name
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

std::shared_ptr<Key> RootKey(HKEY root) TEVO_REQUIRES(Lock());
// Splits a sub-key path (one leading backslash ignored, one trailing tolerated); false on an
// empty component.
bool SplitPath(const std::u16string& path, std::vector<std::u16string>* parts);
// Walks (and creates, if asked) the path below key; null when missing.
std::shared_ptr<Key> Walk(const std::shared_ptr<Key>& key, const std::vector<std::u16string>& parts,
                          bool create, bool* created = nullptr) TEVO_REQUIRES(Lock());
void MarkDeleted(Key& key) TEVO_REQUIRES(Lock());
// Removes the key at parts below base with its subtree; false when missing.
bool DeleteKeyAt(const std::shared_ptr<Key>& base, const std::vector<std::u16string>& parts)
    TEVO_REQUIRES(Lock());
void SetValue(Key& key, const std::u16string& name, DWORD type, std::vector<BYTE> data) TEVO_REQUIRES(Lock());

}  // namespace host::reg
