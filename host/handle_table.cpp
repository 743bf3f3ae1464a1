// Handle values are tagged serial numbers, never reused: bits 62..56 set make them non-canonical
// addresses, so a handle can never be mistaken for (or used as) a host pointer, and a stale handle
// can never name a newer object. With 32-bit pointers there is no such tag: handles are serial
// numbers times 16, whose low bits registry keys and the process heap never share.
#include "host/handle_table.h"

#include <unordered_map>

#include "driver/platform/errors.h"
#include "driver/platform/kernel.h"
#include "sim/mutex.h"

namespace host {
namespace {

constexpr std::uintptr_t kHandleTag =
    sizeof(std::uintptr_t) == 8 ? static_cast<std::uintptr_t>(0x7F00000000000000ull) : 0;

// Guards the table and every entry in it.
sim::Mutex& TableLock();

struct Entry {
    HandleObject* const object;
    std::size_t refs TEVO_GUARDED_BY(TableLock()) = 0;
    bool closing TEVO_GUARDED_BY(TableLock()) = false;
    bool closed TEVO_GUARDED_BY(TableLock()) = false;
};

struct Table {
    sim::Mutex mutex;
    std::unordered_map<std::uintptr_t, Entry*> entries TEVO_GUARDED_BY(TableLock());
    std::uintptr_t nextSerial TEVO_GUARDED_BY(TableLock()) = 1;
};

// Never destroyed: threads the host does not stop may still use handles while the process exits.
Table& GetTable() {
    static Table* table = new Table;
    return *table;
}

sim::Mutex& TableLock() { return GetTable().mutex; }

const HANDLE kCurrentThreadPseudo = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));

}  // namespace

HANDLE RegisterHandle(HandleObject* object) {
    if (object == nullptr) return nullptr;
    Table& t = GetTable();
    sim::MutexLock lock(TableLock());
    std::uintptr_t value = kHandleTag | (t.nextSerial++ << 4);
    t.entries.emplace(value, new Entry{object});
    return reinterpret_cast<HANDLE>(value);
}

HandleRef::HandleRef(HANDLE handle) {
    Table& t = GetTable();
    sim::MutexLock lock(TableLock());
    auto it = t.entries.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == t.entries.end() || it->second->closed) return;
    ++it->second->refs;
    object_ = it->second->object;
    entry_ = it->second;
}

static void Release(Entry* entry) {
    bool destroy = false;
    {
        sim::MutexLock lock(TableLock());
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
    sim::MutexLock lock(TableLock());
    return t.entries.size();
}

}  // namespace host

BOOL CloseHandle(HANDLE handle) {
    using namespace host;
    if (handle == kCurrentThreadPseudo) return TRUE;
    Table& t = GetTable();
    Entry* entry = nullptr;
    {
        sim::MutexLock lock(TableLock());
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
        sim::MutexLock lock(TableLock());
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
