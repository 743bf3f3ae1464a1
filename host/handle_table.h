// Kernel handles of the host: every object a HANDLE names (event, thread, device file of the
// device manager) derives from HandleObject, so CloseHandle and the waits work on all of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "driver/platform/types.h"

namespace host {

class HandleObject {
public:
    virtual ~HandleObject() = default;
    // Runs when CloseHandle releases the handle; FALSE (with last error set) refuses it.
    virtual BOOL OnClose() { return TRUE; }
    // Waitable objects override these (events, threads).
    virtual bool IsWaitable() const { return false; }
    // What the handle names, for reports of a stalled simulation ("event \"NAME\"").
    virtual std::string Describe() const { return ""; }
};

// Registers an object and returns its handle; the table owns the object until CloseHandle.
HANDLE RegisterHandle(HandleObject* object);
// The object behind a handle, or null for an unknown or closed handle. The reference keeps the
// object alive while the caller uses it.
class HandleRef {
public:
    HandleRef() = default;
    explicit HandleRef(HANDLE handle);
    ~HandleRef();
    HandleRef(const HandleRef&) = delete;
    HandleRef& operator=(const HandleRef&) = delete;
    HandleObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    template <typename T>
    T* as() const { return dynamic_cast<T*>(object_); }

private:
    HandleObject* object_ = nullptr;
    void* entry_ = nullptr;
};

// Number of handles currently open (tests check that create/close balance).
std::size_t OpenHandleCount();

}  // namespace host
