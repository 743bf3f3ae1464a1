// The local heap and the process heap, both on malloc so AddressSanitizer checks every block.
#include <atomic>
#include <cstdlib>

#include "driver/platform/errors.h"
#include "driver/platform/kernel.h"
#include "host/fault_injection.h"

namespace {

std::atomic<std::ptrdiff_t> g_liveLocal{0};
std::atomic<std::ptrdiff_t> g_liveHeap{0};

// A distinct non-null value, never a kernel or registry handle; HeapAlloc and HeapFree accept only
// this heap. With 32-bit pointers its low bits differ from those of both kinds of handle.
const HANDLE kProcessHeap = reinterpret_cast<HANDLE>(
    sizeof(std::uintptr_t) == 8 ? static_cast<std::uintptr_t>(0x7E00000000000010ull) : std::uintptr_t{0x4});

// More than the handheld's memory: refused like a real out-of-memory, and never handed to malloc
// (sanitizers abort on absurd sizes instead of returning null).
constexpr SIZE_T kLargestBlock = SIZE_T{256} << 20;

void* Allocate(SIZE_T bytes, bool zero) {
    if (host::ShouldFail(host::Fault::Allocation)) return nullptr;
    if (bytes > kLargestBlock) return nullptr;
    if (bytes == 0) bytes = 1;
    return zero ? std::calloc(1, bytes) : std::malloc(bytes);
}

}  // namespace

namespace host {
std::size_t LiveLocalAllocations() { return static_cast<std::size_t>(g_liveLocal.load()); }
std::size_t LiveHeapAllocations() { return static_cast<std::size_t>(g_liveHeap.load()); }
std::size_t LiveAllocations() { return LiveLocalAllocations() + LiveHeapAllocations(); }
}  // namespace host

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
    void* memory = Allocate(bytes, (flags & LMEM_ZEROINIT) != 0);
    if (memory == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    ++g_liveLocal;
    return memory;
}

HLOCAL LocalFree(HLOCAL memory) {
    if (memory != nullptr) {
        std::free(memory);
        --g_liveLocal;
    }
    return nullptr;
}

HANDLE GetProcessHeap() { return kProcessHeap; }

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
    if (heap != kProcessHeap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void* memory = Allocate(bytes, (flags & HEAP_ZERO_MEMORY) != 0);
    if (memory == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    ++g_liveHeap;
    return memory;
}

BOOL HeapFree(HANDLE heap, DWORD, LPVOID memory) {
    if (heap != kProcessHeap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (memory != nullptr) {
        std::free(memory);
        --g_liveHeap;
    }
    return TRUE;
}
