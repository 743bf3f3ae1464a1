// Events, optionally named: every handle of one name shares one event object, which lives until
// its last handle closes.
#include <map>
#include <string>

#include "driver/platform/errors.h"
#include "driver/platform/kernel.h"
#include "host/fault_injection.h"
#include "host/kernel_objects.h"
#include "host/strings_util.h"
#include "host/waitable.h"

namespace host {
namespace {

// Guards the table of named events.
sim::Mutex& NamesLock() {
    // Allocated once and never deleted, so an event destroyed while the process exits can still
    // take this lock.
    static sim::Mutex* lock = new sim::Mutex;
    return *lock;
}

class EventCore;
// Weak references, so the table finds an event by name without keeping it alive; ownership stays
// with the handles.
std::map<std::u16string, std::weak_ptr<EventCore>>& Names() TEVO_REQUIRES(NamesLock()) {
    static auto* names = new std::map<std::u16string, std::weak_ptr<EventCore>>;
    return *names;
}

class EventCore : public WaitCore {
public:
    EventCore(bool manual, bool initial, std::u16string name)
        : manual_(manual), signalled_(initial), name_(std::move(name)) {}
    // By the time this takes the lock, CreateEventW may have found the expired entry and put a new
    // event of the same name there. Only an entry that is still expired is erased, or the newer
    // event would vanish from the table. Since the lock is taken here, the last reference must not
    // be dropped with NamesLock held.
    ~EventCore() override {
        if (name_.empty()) return;
        sim::MutexLock lock(NamesLock());
        auto it = Names().find(name_);
        if (it != Names().end() && it->second.expired()) Names().erase(it);
    }
    bool Signalled() const override TEVO_REQUIRES(KernelLock()) { return signalled_; }
    // An auto-reset event is used up by the wait that takes it; a manual-reset one stays signalled
    // until EVENT_RESET or EVENT_PULSE.
    void Acquire() override TEVO_REQUIRES(KernelLock()) {
        if (!manual_) signalled_ = false;
    }
    bool Manual() const { return manual_; }
    const std::u16string& Name() const { return name_; }

    void Modify(DWORD function) TEVO_REQUIRES(KernelLock()) {
        switch (function) {
        case EVENT_SET:
            if (manual_) {
                signalled_ = true;
                ReleaseWaiters(static_cast<std::size_t>(-1));
            } else if (ReleaseWaiters(1) == 0) {
                signalled_ = true;
                NotifyWaitAll();
            }
            break;
        case EVENT_RESET:
            signalled_ = false;
            break;
        // Reaches only threads already waiting: with none, the pulse is lost, because the flag
        // ends false either way.
        case EVENT_PULSE:
            ReleaseWaiters(manual_ ? static_cast<std::size_t>(-1) : 1);
            signalled_ = false;
            break;
        }
    }

private:
    const bool manual_;
    bool signalled_ TEVO_GUARDED_BY(KernelLock());
    const std::u16string name_;
};

class EventHandle : public WaitableObject {
public:
    explicit EventHandle(std::shared_ptr<EventCore> core) : core_(std::move(core)) {}
    std::shared_ptr<WaitCore> Core() const override { return core_; }
    EventCore& Event() const { return *core_; }
    std::string Describe() const override {
        std::string text = core_->Manual() ? "manual-reset event" : "auto-reset event";
        if (!core_->Name().empty()) text += " \"" + Utf8(core_->Name()) + "\"";
        return text;
    }

private:
    std::shared_ptr<EventCore> core_;
};

}  // namespace

// Gives nullopt when the handle is not an event. Looking does not call Acquire, so an auto-reset
// signal is still there afterwards.
std::optional<bool> EventIsSignalled(HANDLE event) {
    HandleRef ref(event);
    auto* handle = ref.as<EventHandle>();
    if (handle == nullptr) return std::nullopt;
    sim::MutexLock lock(KernelLock());
    return handle->Event().Signalled();
}

}  // namespace host

using namespace host;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    TerminationPoint();
    if (ShouldFail(Fault::EventCreation)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::shared_ptr<EventCore> core;
    bool existed = false;
    if (name != nullptr && name[0] != u'\0') {
        std::u16string key(name);
        sim::MutexLock lock(NamesLock());
        // Lookup and insertion share one hold of the lock, so two threads creating the same name
        // get one event. A new slot and an expired one both lock to null and are filled alike. For
        // a live event, manualReset and initialState are ignored.
        auto& slot = Names()[key];
        core = slot.lock();
        existed = core != nullptr;
        if (!existed) {
            core = std::make_shared<EventCore>(manualReset != FALSE, initialState != FALSE, key);
            slot = core;
        }
    } else {
        core = std::make_shared<EventCore>(manualReset != FALSE, initialState != FALSE, std::u16string());
    }
    HANDLE handle = RegisterHandle(new EventHandle(std::move(core)));
    // Set on success too: the last error is how a caller tells a shared event from a new one.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

BOOL EventModify(HANDLE event, DWORD function) {
    TerminationPoint();
    HandleRef ref(event);
    auto* handle = ref.as<EventHandle>();
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Checked here because Modify ignores a function it does not know.
    if (function != EVENT_SET && function != EVENT_RESET && function != EVENT_PULSE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    {
        sim::MutexLock lock(KernelLock());
        handle->Event().Modify(function);
    }
    // Comes after the inner scope, so KernelLock is already released when the wakes are flushed.
    sim::SimClock::FlushWakesUnlessDeferred();
    return TRUE;
}
