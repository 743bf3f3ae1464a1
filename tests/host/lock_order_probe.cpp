// Takes two critical sections in both orders, one thread after the other. ThreadSanitizer must
// report the lock-order inversion: critical sections are clock mutexes of the simulation, and
// they keep the deadlock checks of ordinary mutexes.
#include <cstdio>

#include "driver/platform/kernel.h"
#include "sim/sim_thread.h"

int main() {
    CRITICAL_SECTION first;
    CRITICAL_SECTION second;
    InitializeCriticalSection(&first);
    InitializeCriticalSection(&second);
    {
        sim::Thread a("first then second", [&] {
            EnterCriticalSection(&first);
            EnterCriticalSection(&second);
            LeaveCriticalSection(&second);
            LeaveCriticalSection(&first);
        });
        a.join();
        sim::Thread b("second then first", [&] {
            EnterCriticalSection(&second);
            EnterCriticalSection(&first);
            LeaveCriticalSection(&first);
            LeaveCriticalSection(&second);
        });
        b.join();
    }
    DeleteCriticalSection(&second);
    DeleteCriticalSection(&first);
    std::puts("no report");
    return 0;
}
