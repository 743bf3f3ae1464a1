// Receive ring arithmetic, shared by the reader (COM_Read), the producer (ProcessPortInterrupts)
// and the purge. All in unsigned 32-bit arithmetic; one cell always stays free.
#pragma once

#include "driver/port_manager/port_device.h"

// Bytes held.
inline DWORD RingUsed(DWORD read, DWORD write, DWORD size) {
    return write >= read ? write - read : size - read + write;
}

inline DWORD RingFree(DWORD read, DWORD write, DWORD size) { return size - RingUsed(read, write, size); }

// Contiguous bytes the reader can take at read.
inline DWORD RingReadable(DWORD read, DWORD write, DWORD size) {
    DWORD used = RingUsed(read, write, size);
    DWORD toEnd = size - read;
    return used < toEnd ? used : toEnd;
}

// Contiguous room the producer can fill at write; 0 means the ring is full.
inline DWORD RingRoom(DWORD read, DWORD write, DWORD size) {
    if (read == 0) {
        return size - write - 1;
    }
    if (read <= write) {
        return size - write;
    }
    return read - write - 1;
}

inline DWORD RingAdvance(DWORD index, DWORD count, DWORD size) {
    DWORD next = index + count;
    return next >= size ? next - size : next;
}

// The indices as the other side publishes them.
inline DWORD RingReadIndex(PortDevice* port) { return ReadDwordAtomic(&port->rxRead); }
inline DWORD RingWriteIndex(PortDevice* port) { return ReadDwordAtomic(&port->rxWrite); }

inline DWORD RingUsedNow(PortDevice* port) {
    return RingUsed(RingReadIndex(port), RingWriteIndex(port), port->rxSize);
}

// Empties the ring for the first open and the receive purge; the caller holds rxLock. Only the
// reader's index moves (to the producer's published index), so the producer, which may be storing
// into the free part of the ring right now, never sees an index go backwards. The discarded bytes
// are zeroed before rxRead is published, while the producer cannot yet write there; the free part
// is left alone because the producer may be filling it. A byte stored meanwhile is therefore either
// discarded or delivered intact.
inline void RingDiscardAll(PortDevice* port) {
    DWORD read = RingReadIndex(port);
    DWORD write = RingWriteIndex(port);
    DWORD size = port->rxSize;
    while (read != write) {
        DWORD k = RingReadable(read, write, size);
        __builtin_memset(port->rxBuffer + read, 0, k);
        read = RingAdvance(read, k, size);
    }
    WriteDwordAtomic(&port->rxRead, write);
}
