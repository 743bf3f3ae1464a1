// The registry: one tree per root under one lock. Key handles are tagged serial numbers (never
// reused); a handle keeps its key object alive, so a key deleted under an open handle leaves the
// handle valid but reporting ERROR_KEY_DELETED.
#include <cstring>
#include <unordered_map>

#include "driver/platform/errors.h"
#include "driver/platform/kernel.h"
#include "host/fault_injection.h"
#include "host/registry_access.h"
#include "host/registry_tree.h"

namespace host::reg {

// The cast through unsigned char stops sign extension where char is signed: byte 0xE9 becomes
// 0x00E9 and not 0xFFE9.
std::u16string Utf16Ascii(const char* text) {
    std::u16string out;
    for (; *text != '\0'; ++text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
    return out;
}

// Gives the form under which keys and values are filed and looked up. Only A to Z are folded, so
// names that differ in the case of an accented letter remain different names.
std::u16string Fold(const std::u16string& name) {
    std::u16string folded(name);
    for (char16_t& c : folded) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return folded;
}

// Built on first use and never destroyed, so it can still be used by code that runs during program
// exit.
const std::vector<Root>& Roots() {
    static const auto* roots = new std::vector<Root>{
        {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", "HKLM"},
        {HKEY_CURRENT_USER, "HKEY_CURRENT_USER", "HKCU"},
        {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT", "HKCR"},
        {HKEY_USERS, "HKEY_USERS", "HKU"},
    };
    return *roots;
}

namespace {

// The shared data behind all functions here. Lookups in roots need no lock, but reading or
// changing the contents of a Key does.
struct State {
    sim::Mutex mutex;  // Lock()
    // Filled before the state is published and never changed: the keys, not the map, are guarded.
    std::unordered_map<std::uintptr_t, std::shared_ptr<Key>> roots;
    // One entry per open handle. The shared_ptr keeps a key alive after it has been removed from
    // the tree, until RegCloseKey drops the entry.
    std::unordered_map<std::uintptr_t, std::shared_ptr<Key>> open TEVO_GUARDED_BY(Lock());
    // Starts at 1 and only grows, so a closed handle does not come back as the handle of another
    // key.
    std::uintptr_t nextSerial TEVO_GUARDED_BY(Lock()) = 1;
};

State& GetState() {
    // The static makes one thread build the state while others wait. The lambda must not call
    // Lock() or RootKey(), which would enter GetState() again during its own initialisation.
    static State* state = [] {
        auto* s = new State;
        for (const Root& r : Roots()) {
            auto key = std::make_shared<Key>(Utf16Ascii(r.name));
            s->roots.emplace(reinterpret_cast<std::uintptr_t>(r.handle), key);
        }
        return s;
    }();
    return *state;
}

}  // namespace

sim::Mutex& Lock() { return GetState().mutex; }

// Returns null for anything but a root handle. Resolve uses that to tell roots from opened keys,
// and RegCloseKey to let roots pass.
std::shared_ptr<Key> RootKey(HKEY root) {
    auto& roots = GetState().roots;
    auto it = roots.find(reinterpret_cast<std::uintptr_t>(root));
    return it != roots.end() ? it->second : nullptr;
}

// Splits a path at its backslashes, ignoring one at either end. An empty path is valid and gives
// no parts, meaning the base key itself. An empty part in the middle, as in a\\b, returns false
// and may leave the earlier parts in *parts.
bool SplitPath(const std::u16string& path, std::vector<std::u16string>* parts) {
    parts->clear();
    std::size_t start = 0;
    if (!path.empty() && path[0] == u'\\') start = 1;
    std::size_t end = path.size();
    if (end > start && path[end - 1] == u'\\') --end;
    if (start >= end) return true;
    while (true) {
        std::size_t slash = path.find(u'\\', start);
        if (slash == std::u16string::npos || slash >= end) slash = end;
        if (slash == start) return false;
        parts->push_back(path.substr(start, slash - start));
        if (slash == end) return true;
        start = slash + 1;
    }
}

// Follows parts down from key; no parts returns key itself. Needs the registry lock. Without
// create, the first missing part ends the walk with null.
std::shared_ptr<Key> Walk(const std::shared_ptr<Key>& key, const std::vector<std::u16string>& parts,
                          bool create, bool* created) {
    if (created != nullptr) *created = false;
    std::shared_ptr<Key> current = key;
    for (const auto& part : parts) {
        std::u16string folded = Fold(part);
        auto it = current->children.find(folded);
        if (it == current->children.end()) {
            if (!create) return nullptr;
            auto child = std::make_shared<Key>(part);
            // Filed under the folded name, while the Key keeps the caller's spelling. A key that
            // already exists keeps the spelling it was first created with.
            it = current->children.emplace(folded, child).first;
            // Below a new key there is nothing yet, so the parts after it are new too. The flag
            // therefore also tells whether the final key is new.
            if (created != nullptr) *created = true;
        }
        current = it->second;
    }
    return current;
}

// Flags the whole subtree so that handles still open on any key in it report ERROR_KEY_DELETED.
// The children must be visited before the map is cleared, as afterwards they can no longer be
// reached. Taking the key itself out of its parent is left to the caller.
void MarkDeleted(Key& key) {
    key.deleted = true;
    for (auto& [name, child] : key.children) MarkDeleted(*child);
    key.children.clear();
    key.values.clear();
}

// Deletes the key with everything below it. Returns false when it does not exist, and also for an
// empty path, so the base key, and with it a root, cannot be removed this way.
bool DeleteKeyAt(const std::shared_ptr<Key>& base, const std::vector<std::u16string>& parts) {
    if (parts.empty()) return false;
    std::vector<std::u16string> parentParts(parts.begin(), parts.end() - 1);
    auto parent = Walk(base, parentParts, false);
    if (!parent) return false;
    auto it = parent->children.find(Fold(parts.back()));
    if (it == parent->children.end()) return false;
    // Marked before the erase, because the erase may drop the last reference and destroy the key.
    MarkDeleted(*it->second);
    parent->children.erase(it);
    return true;
}

void SetValue(Key& key, const std::u16string& name, DWORD type, std::vector<BYTE> data) {
    std::u16string folded = Fold(name);
    auto it = key.values.find(folded);
    // Overwriting a value changes its type and data but keeps the name as first written.
    if (it == key.values.end()) it = key.values.emplace(folded, Value{name, type, {}}).first;
    it->second.type = type;
    it->second.data = std::move(data);
}

}  // namespace host::reg

namespace host {

using namespace reg;

namespace {

// Key handles carry a tag that kernel handles never have, so the two never share a value: in the
// top byte with 64-bit pointers, in the low bits that kernel handles keep clear with 32-bit ones.
constexpr std::uintptr_t kKeyTag =
    sizeof(std::uintptr_t) == 8 ? static_cast<std::uintptr_t>(0x7D00000000000000ull) : 0x8;

// A null name or path is treated as empty, which means the default value or the key itself.
std::u16string FromPtr(LPCWSTR text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

// The key behind a handle (roots included), or an error code.
LONG Resolve(HKEY handle, std::shared_ptr<Key>* key) TEVO_REQUIRES(Lock()) {
    if (handle == nullptr) return ERROR_INVALID_HANDLE;
    // Roots are looked up first because they are not in the open map. *key is written only on
    // success.
    std::shared_ptr<Key> found = RootKey(handle);
    if (!found) {
        auto& open = GetState().open;
        auto it = open.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == open.end()) return ERROR_INVALID_HANDLE;
        found = it->second;
    }
    if (found->deleted) return ERROR_KEY_DELETED;
    *key = std::move(found);
    return ERROR_SUCCESS;
}

HKEY NewHandle(std::shared_ptr<Key> key) TEVO_REQUIRES(Lock()) {
    State& s = GetState();
    // The shift keeps the low four bits of the serial part clear for the 32-bit tag. The first
    // handle is 0x18 with 32-bit pointers and 0x7D00000000000010 with 64-bit ones.
    std::uintptr_t value = kKeyTag | (s.nextSerial++ << 4);
    // Opening the same key twice gives two different handles, and each has to be closed.
    s.open.emplace(value, std::move(key));
    return reinterpret_cast<HKEY>(value);
}

// Opens (or creates) a sub-key; the common part of the API and OpenDeviceKey.
LONG OpenLocked(HKEY parent, LPCWSTR subKey, bool create, PHKEY result, bool* created) TEVO_REQUIRES(Lock()) {
    std::shared_ptr<Key> base;
    LONG rc = Resolve(parent, &base);
    if (rc != ERROR_SUCCESS) return rc;
    std::vector<std::u16string> parts;
    // An empty or null subKey gives no parts, so the result is a second handle to the parent key.
    // *result is written only when the call succeeds.
    if (!SplitPath(FromPtr(subKey), &parts)) return ERROR_INVALID_PARAMETER;
    auto key = Walk(base, parts, create, created);
    if (!key) return ERROR_FILE_NOT_FOUND;
    *result = NewHandle(std::move(key));
    return ERROR_SUCCESS;
}

// For the helpers that take a root and a path: root must be one of the roots, an opened handle
// gives null. Even with create, a malformed path gives null.
std::shared_ptr<Key> KeyAt(HKEY root, const std::u16string& path, bool create) TEVO_REQUIRES(Lock()) {
    auto base = RootKey(root);
    std::vector<std::u16string> parts;
    if (!base || !SplitPath(path, &parts)) return nullptr;
    return Walk(base, parts, create);
}

// The pointer leads into the key's own map. It is good only while the lock is held and the value
// is not erased, so callers copy what they need before they unlock.
const Value* FindValue(const Key& key, const std::u16string& name) TEVO_REQUIRES(Lock()) {
    auto it = key.values.find(Fold(name));
    return it != key.values.end() ? &it->second : nullptr;
}

// Copies a name into a caller buffer counted in characters (terminator included in the room).
LONG CopyName(const std::u16string& name, LPWSTR buffer, LPDWORD chars) {
    if (chars == nullptr) return ERROR_INVALID_PARAMETER;
    // On a short buffer *chars receives the room needed with the terminator, on success the length
    // without it. For "abc" a room of 3 fails and reports 4, and a room of 4 succeeds and reports
    // 3.
    if (buffer == nullptr || *chars < name.size() + 1) {
        *chars = static_cast<DWORD>(name.size() + 1);
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, name.data(), name.size() * sizeof(WCHAR));
    buffer[name.size()] = u'\0';
    *chars = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

}  // namespace

// Writes UTF-16 with the low byte first and a zero unit at the end: "A" becomes 41 00 00 00. The
// saving code in host/reg_file.cpp compares against this output to decide on the quoted form, so a
// change here also changes what is saved as hex.
std::vector<BYTE> EncodeString(const std::u16string& text) {
    std::vector<BYTE> data;
    data.reserve((text.size() + 1) * 2);
    for (char16_t c : text) {
        data.push_back(static_cast<BYTE>(c & 0xFF));
        data.push_back(static_cast<BYTE>(c >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

// Each string brings its own zero unit and one more ends the list: "a" and "b" take 10 bytes, 4
// each plus 2. An empty list is just the 2 bytes.
std::vector<BYTE> EncodeMultiString(const std::vector<std::u16string>& strings) {
    std::vector<BYTE> data;
    for (const auto& s : strings) {
        auto one = EncodeString(s);
        data.insert(data.end(), one.begin(), one.end());
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

// Empties the roots but leaves the root keys in place and unmarked. Handles to keys below them
// stay open, report ERROR_KEY_DELETED and still have to be closed.
void ClearRegistry() {
    sim::MutexLock lock(Lock());
    for (const Root& r : Roots()) {
        auto root = RootKey(r.handle);
        for (auto& [name, child] : root->children) MarkDeleted(*child);
        root->children.clear();
        root->values.clear();
    }
}

bool RegKeyExists(HKEY root, const std::u16string& path) {
    sim::MutexLock lock(Lock());
    return KeyAt(root, path, false) != nullptr;
}

// Returns a copy made under the lock, so the result stays good whatever happens to the registry
// later. The typed getters build on it.
std::optional<RegRawValue> RegGetRaw(HKEY root, const std::u16string& path, const std::u16string& name) {
    sim::MutexLock lock(Lock());
    auto key = KeyAt(root, path, false);
    if (!key) return std::nullopt;
    const Value* v = FindValue(*key, name);
    if (v == nullptr) return std::nullopt;
    return RegRawValue{v->type, v->data};
}

std::optional<DWORD> RegGetDword(HKEY root, const std::u16string& path, const std::u16string& name) {
    auto raw = RegGetRaw(root, path, name);
    // Only the size is checked, not the type, so a four-byte REG_BINARY is returned as well.
    if (!raw || raw->data.size() != 4) return std::nullopt;
    DWORD value;
    std::memcpy(&value, raw->data.data(), 4);
    return value;
}

// Joins bytes into UTF-16 units, low byte first, and ignores an odd byte at the end.
static std::u16string DecodeUnits(const std::vector<BYTE>& data) {
    std::u16string out;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        out.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    }
    return out;
}

std::optional<std::u16string> RegGetString(HKEY root, const std::u16string& path, const std::u16string& name) {
    auto raw = RegGetRaw(root, path, name);
    // REG_EXPAND_SZ text is returned as stored, with no variables replaced.
    if (!raw || (raw->type != REG_SZ && raw->type != REG_EXPAND_SZ)) return std::nullopt;
    std::u16string text = DecodeUnits(raw->data);
    auto nul = text.find(u'\0');
    // Cuts at the first zero unit. Data stored without a terminator is accepted and used whole.
    if (nul != std::u16string::npos) text.resize(nul);
    return text;
}

// The reverse of EncodeMultiString, except that an empty string in the middle ends the list: "a",
// "", "b" reads back as just "a". A last string without its terminator is still returned.
std::optional<std::vector<std::u16string>> RegGetMultiString(HKEY root, const std::u16string& path,
                                                             const std::u16string& name) {
    auto raw = RegGetRaw(root, path, name);
    if (!raw || raw->type != REG_MULTI_SZ) return std::nullopt;
    std::u16string units = DecodeUnits(raw->data);
    std::vector<std::u16string> out;
    std::size_t start = 0;
    while (start < units.size()) {
        std::size_t nul = units.find(u'\0', start);
        if (nul == std::u16string::npos) nul = units.size();
        if (nul == start) break;  // an empty string ends the list
        out.push_back(units.substr(start, nul - start));
        start = nul + 1;
    }
    return out;
}

// Creates the missing keys on the way. With a handle that is not a root, or a malformed path,
// nothing is stored and the caller is not told.
void RegSetRaw(HKEY root, const std::u16string& path, const std::u16string& name, DWORD type,
               const std::vector<BYTE>& data) {
    sim::MutexLock lock(Lock());
    auto key = KeyAt(root, path, true);
    if (key) SetValue(*key, name, type, data);
}

void RegSetDword(HKEY root, const std::u16string& path, const std::u16string& name, DWORD value) {
    std::vector<BYTE> data(4);
    // Copied in the host's byte order, as RegGetDword reads it. On a little-endian host this is
    // the same layout that dword: gives in a .reg file.
    std::memcpy(data.data(), &value, 4);
    RegSetRaw(root, path, name, REG_DWORD, data);
}

void RegSetString(HKEY root, const std::u16string& path, const std::u16string& name,
                  const std::u16string& value, DWORD type) {
    RegSetRaw(root, path, name, type, EncodeString(value));
}

void RegSetMultiString(HKEY root, const std::u16string& path, const std::u16string& name,
                       const std::vector<std::u16string>& values) {
    RegSetRaw(root, path, name, REG_MULTI_SZ, EncodeMultiString(values));
}

// False means that nothing was deleted: unknown root, malformed or empty path, or no such key.
bool RegDeleteTree(HKEY root, const std::u16string& path) {
    sim::MutexLock lock(Lock());
    auto base = RootKey(root);
    std::vector<std::u16string> parts;
    if (!base || !SplitPath(path, &parts)) return false;
    return DeleteKeyAt(base, parts);
}

// Counts handles, not keys: two handles to one key count twice. The predefined roots are not in
// this map and add nothing.
std::size_t OpenRegistryKeyCount() {
    sim::MutexLock lock(Lock());
    return GetState().open.size();
}

namespace {

// Never destroyed, like the other statics here. It returns a reference to the shared list, so the
// lock must be held for as long as the reference is used.
std::vector<FailedQuery>& FailedQueries() TEVO_REQUIRES(Lock()) {
    static auto* queries = new std::vector<FailedQuery>;
    return *queries;
}

}  // namespace

// Hands out a copy, so the caller can go through it without the lock.
std::vector<FailedQuery> InjectedQueryFailures() {
    sim::MutexLock lock(Lock());
    return FailedQueries();
}

namespace detail {

// What a query that fault injection fails would have found.
void RecordFailedQuery(HKEY key, LPCWSTR valueName) TEVO_REQUIRES(Lock()) {
    std::shared_ptr<Key> k;
    // A bad handle or a deleted key counts as "not present", the same as a missing value.
    const bool present = Resolve(key, &k) == ERROR_SUCCESS && FindValue(*k, FromPtr(valueName)) != nullptr;
    FailedQueries().push_back({FromPtr(valueName), present});
}

}  // namespace detail

}  // namespace host

using namespace host;
using namespace host::reg;

LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM, PHKEY result) {
    // Fault injection comes before the argument checks, so an injected failure returns without
    // writing *result. The later failures leave it null.
    if (ShouldFail(Fault::RegistryOpen)) return ERROR_FILE_NOT_FOUND;
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    sim::MutexLock lock(Lock());
    return OpenLocked(key, subKey, false, result, nullptr);
}

LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES,
                     PHKEY result, LPDWORD disposition) {
    if (ShouldFail(Fault::RegistryCreate)) return ERROR_ACCESS_DENIED;
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    sim::MutexLock lock(Lock());
    bool created = false;
    // The third argument is the only real difference from RegOpenKeyExW: missing keys are made on
    // the way. The class, option and security arguments are ignored.
    LONG rc = OpenLocked(key, subKey, true, result, &created);
    if (rc == ERROR_SUCCESS && disposition != nullptr) {
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    return rc;
}

LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
    if (ShouldFail(Fault::RegistryQuery)) {
        // The caller gets the same code as for a missing value, so the query is recorded to let
        // the two be told apart afterwards. The lock is taken here because the recording looks the
        // value up.
        sim::MutexLock lock(Lock());
        host::detail::RecordFailedQuery(key, valueName);
        return ERROR_FILE_NOT_FOUND;
    }
    if (data != nullptr && dataSize == nullptr) return ERROR_INVALID_PARAMETER;
    sim::MutexLock lock(Lock());
    std::shared_ptr<Key> k;
    LONG rc = Resolve(key, &k);
    if (rc != ERROR_SUCCESS) return rc;
    // A null valueName looks up the default value.
    const Value* v = FindValue(*k, FromPtr(valueName));
    if (v == nullptr) return ERROR_FILE_NOT_FOUND;
    // Written before the size check, so the caller learns the type even when the buffer turns out
    // too small.
    if (type != nullptr) *type = v->type;
    DWORD size = static_cast<DWORD>(v->data.size());
    // Without dataSize the call only tests that the value exists and gives its type; data is null
    // here, as the first check refused the other case.
    if (dataSize == nullptr) return ERROR_SUCCESS;
    if (data == nullptr) {
        *dataSize = size;
        return ERROR_SUCCESS;
    }
    // A four-byte value with room for 2 sets *dataSize to 4 and copies nothing, so the caller can
    // retry with that size.
    if (*dataSize < size) {
        *dataSize = size;
        return ERROR_MORE_DATA;
    }
    // The data pointer of an empty vector may be null, which memcpy must not be given.
    if (size > 0) std::memcpy(data, v->data.data(), size);
    *dataSize = size;
    return ERROR_SUCCESS;
}

LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD dataSize) {
    if (ShouldFail(Fault::RegistrySet)) return ERROR_ACCESS_DENIED;
    // Null data is allowed with size 0 and stores an empty value. Whether the bytes suit the type
    // is not checked, so the readers have to cope with odd sizes and missing terminators.
    if (data == nullptr && dataSize != 0) return ERROR_INVALID_PARAMETER;
    sim::MutexLock lock(Lock());
    std::shared_ptr<Key> k;
    LONG rc = Resolve(key, &k);
    if (rc != ERROR_SUCCESS) return rc;
    std::vector<BYTE> bytes;
    if (dataSize != 0) bytes.assign(data, data + dataSize);
    SetValue(*k, FromPtr(valueName), type, std::move(bytes));
    return ERROR_SUCCESS;
}

LONG RegDeleteValueW(HKEY key, LPCWSTR valueName) {
    sim::MutexLock lock(Lock());
    std::shared_ptr<Key> k;
    LONG rc = Resolve(key, &k);
    if (rc != ERROR_SUCCESS) return rc;
    // A null name erases the default value.
    return k->values.erase(Fold(FromPtr(valueName))) != 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    sim::MutexLock lock(Lock());
    std::shared_ptr<Key> k;
    LONG rc = Resolve(key, &k);
    if (rc != ERROR_SUCCESS) return rc;
    std::vector<std::u16string> parts;
    // The key behind the handle cannot delete itself: an empty subKey is refused here as a bad
    // argument, where DeleteKeyAt would report it as not found.
    if (!SplitPath(FromPtr(subKey), &parts) || parts.empty()) return ERROR_INVALID_PARAMETER;
    return DeleteKeyAt(k, parts) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD, LPWSTR keyClass,
                   LPDWORD classChars, void*) {
    sim::MutexLock lock(Lock());
    std::shared_ptr<Key> k;
    LONG rc = Resolve(key, &k);
    if (rc != ERROR_SUCCESS) return rc;
    if (index >= k->children.size()) return ERROR_NO_MORE_ITEMS;
    // The index is a position in the sorted map at this moment. Adding or deleting a key between
    // calls shifts the ones behind it: once entry 0 is deleted, the former entry 1 is entry 0.
    auto it = std::next(k->children.begin(), index);
    rc = CopyName(it->second->name, name, nameChars);
    if (rc != ERROR_SUCCESS) return rc;
    // Keys have no class here, so the caller is given an empty one.
    if (classChars != nullptr) {
        if (keyClass != nullptr && *classChars > 0) keyClass[0] = u'\0';
        *classChars = 0;
    }
    return ERROR_SUCCESS;
}

LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD, LPDWORD type,
                   LPBYTE data, LPDWORD dataSize) {
    if (data != nullptr && dataSize == nullptr) return ERROR_INVALID_PARAMETER;
    sim::MutexLock lock(Lock());
    std::shared_ptr<Key> k;
    LONG rc = Resolve(key, &k);
    if (rc != ERROR_SUCCESS) return rc;
    if (index >= k->values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = std::next(k->values.begin(), index)->second;
    // The name is copied before the data size is checked. If the data then does not fit,
    // *nameChars already holds the length without the terminator, so it must be set back to the
    // buffer's room before a retry.
    rc = CopyName(v.name, name, nameChars);
    if (rc != ERROR_SUCCESS) return rc;
    if (type != nullptr) *type = v.type;
    if (dataSize != nullptr) {
        DWORD size = static_cast<DWORD>(v.data.size());
        // With null data only the size is reported, whatever *dataSize held.
        if (data != nullptr && *dataSize < size) {
            *dataSize = size;
            return ERROR_MORE_DATA;
        }
        if (data != nullptr && size > 0) std::memcpy(data, v.data.data(), size);
        *dataSize = size;
    }
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
    sim::MutexLock lock(Lock());
    // Closing a root succeeds and does nothing.
    if (RootKey(key)) return ERROR_SUCCESS;
    // Goes to the open map directly and not through Resolve, which would refuse the handle of a
    // deleted key and leave it open for good. Closing the same handle twice gives
    // ERROR_INVALID_HANDLE.
    return GetState().open.erase(reinterpret_cast<std::uintptr_t>(key)) != 0 ? ERROR_SUCCESS
                                                                              : ERROR_INVALID_HANDLE;
}

// Works in two steps: the key at activeKeyPath holds a value named "Key", whose text is the path
// of the key to open, also under HKEY_LOCAL_MACHINE. Returns null on failure with the reason in
// SetLastError. The caller closes the handle with RegCloseKey.
HKEY OpenDeviceKey(LPCWSTR activeKeyPath) {
    if (ShouldFail(Fault::RegistryOpen)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if (activeKeyPath == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Held over both steps, so the path cannot change between being read and being opened.
    sim::MutexLock lock(Lock());
    auto active = KeyAt(HKEY_LOCAL_MACHINE, activeKeyPath, false);
    const Value* v = active ? FindValue(*active, u"Key") : nullptr;
    if (v == nullptr || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    std::u16string path = DecodeUnits(v->data);
    auto nul = path.find(u'\0');
    if (nul != std::u16string::npos) path.resize(nul);
    HKEY result = nullptr;
    // Calls OpenLocked and not RegOpenKeyExW, which would take the lock again and ask the fault
    // injection a second time for one open.
    LONG rc = OpenLocked(HKEY_LOCAL_MACHINE, path.c_str(), false, &result, nullptr);
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return nullptr;
    }
    return result;
}
