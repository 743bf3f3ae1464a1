// Interlocked operations: atomic and sequentially consistent, on 32-bit words.
#pragma once

#include "driver/platform/types.h"

inline LONG InterlockedExchange(LONG volatile* target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline LONG InterlockedIncrement(LONG volatile* target) {
    return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* target) {
    return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(LONG volatile* target, LONG value) {
    return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedOr(LONG volatile* target, LONG value) {
    return __atomic_fetch_or(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(LONG volatile* target, LONG value) {
    return __atomic_fetch_and(target, value, __ATOMIC_SEQ_CST);
}

// DWORD forms for fields declared as DWORD.
inline DWORD InterlockedExchange(DWORD volatile* target, DWORD value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline DWORD InterlockedCompareExchange(DWORD volatile* target, DWORD exchange, DWORD comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline DWORD InterlockedOr(DWORD volatile* target, DWORD value) {
    return __atomic_fetch_or(target, value, __ATOMIC_SEQ_CST);
}
inline DWORD InterlockedAnd(DWORD volatile* target, DWORD value) {
    return __atomic_fetch_and(target, value, __ATOMIC_SEQ_CST);
}

// A plain 32-bit read or write of a word that another thread changes. On the handheld an aligned
// word access is atomic by itself; these say so to the compiler (and to race detectors).
inline DWORD ReadDwordAtomic(const DWORD volatile* source) {
    return __atomic_load_n(source, __ATOMIC_SEQ_CST);
}
inline LONG ReadLongAtomic(const LONG volatile* source) {
    return __atomic_load_n(source, __ATOMIC_SEQ_CST);
}
inline void WriteDwordAtomic(DWORD volatile* target, DWORD value) {
    __atomic_store_n(target, value, __ATOMIC_SEQ_CST);
}
template <typename T>
inline T* ReadPointerAtomic(T* const volatile* source) {
    return __atomic_load_n(source, __ATOMIC_SEQ_CST);
}
template <typename T>
inline void WritePointerAtomic(T* volatile* target, T* value) {
    __atomic_store_n(target, value, __ATOMIC_SEQ_CST);
}
