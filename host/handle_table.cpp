// Handle values are tagged serial numbers, never reused: bits 62..56 set make them non-canonical
// addresses, so a handle can never be mistaken for (or used as) a host pointer, and a stale handle
// can never name a newer object. With 32-bit pointers there is no such tag: handles are serial
// numbers times 16, whose low bits registry keys and the process heap never share.
#include "host/handle_table.h"

#include <mutex>
#include <unordered_map>

#include "driver/platform/errors.h"
#include "driver/platform/kernel.h"

namespace host {
namespace {

constexpr std::uintptr_t kHandleTag =
    sizeof(std::uintptr_t) == 8 ? static_cast<std::uintptr_t>(0x7F00000000000000ull) : 0;

struct Entry {
    HandleObject* object;
    std::size_t refs = 0;
    bool closing = false;
    bool closed = false;
};

struct Table {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, Entry*> entries;
    std::uintptr_t nextSerial = 1;
};

// Never destroyed: threads the host does not stop may still use handles while the process exits.
Table& GetTable() {
    static Table* table = new Table;
    return *table;
}

const HANDLE kCurrentThreadPseudo = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));

}  // namespace

HANDLE RegisterHandle(HandleObject* object) {
    if (object == nullptr) return nullptr;
    Table& t = GetTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::uintptr_t value = kHandleTag | (t.nextSerial++ << 4);
    t.entries.emplace(value, new Entry{object});
    return reinterpret_cast<HANDLE>(value);
}

HandleRef::HandleRef(HANDLE handle) {
    Table& t = GetTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.entries.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == t.entries.end() || it->second->closed) return;
    ++it->second->refs;
    object_ = it->second->object;
    entry_ = it->second;
}

static void Release(Entry* entry) {
    Table& t = GetTable();
    bool destroy = false;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        --entry->refs;
        destroy = entry->closed && entry->refs == 0;
    }
    if (destroy) {
        delete entry->object;
        delete entry;
    }
}

HandleRef::~HandleRef() {
    if (entry_ != nullptr) Release(static_cast<Entry*>(entry_));
}

std::size_t OpenHandleCount() {
    Table& t = GetTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.entries.size();
}

}  // namespace host

BOOL CloseHandle(HANDLE handle) {
    using namespace host;
    if (handle == kCurrentThreadPseudo) return TRUE;
    Table& t = GetTable();
    Entry* entry = nullptr;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.entries.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it != t.entries.end() && !it->second->closing) {
            entry = it->second;
            entry->closing = true;
            ++entry->refs;
        }
    }
    if (entry == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // OnClose may block (a device file waits for calls still inside the driver): no lock held.
    BOOL ok = entry->object->OnClose();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        if (ok) {
            t.entries.erase(reinterpret_cast<std::uintptr_t>(handle));
            entry->closed = true;
        } else {
            entry->closing = false;
        }
    }
    Release(entry);
    return ok ? TRUE : FALSE;
}
