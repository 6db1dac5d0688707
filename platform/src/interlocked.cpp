// 32-bit interlocked operations and acquire/release word accesses over the compiler's
// atomic builtins, so the module shares words between threads without a data race.
#include "ce/kernel.h"

extern "C" {

LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}

LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand) {
    LONG expected = Comperand;
    __atomic_compare_exchange_n(Destination, &expected, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return expected;  // the old value, whether or not the exchange happened
}

LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
    // Unsigned arithmetic: a wrap past LONG's range is defined, as on the target.
    return (LONG)__atomic_fetch_add((volatile ULONG*)Addend, (ULONG)Value, __ATOMIC_SEQ_CST);
}

LONG InterlockedIncrement(LONG volatile* Addend) {
    return (LONG)__atomic_add_fetch((volatile ULONG*)Addend, 1u, __ATOMIC_SEQ_CST);
}

LONG InterlockedDecrement(LONG volatile* Addend) {
    return (LONG)__atomic_sub_fetch((volatile ULONG*)Addend, 1u, __ATOMIC_SEQ_CST);
}

LONG InterlockedOr(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}

LONG InterlockedAnd(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}

LONG ReadAcquire(LONG const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_ACQUIRE); }

void WriteRelease(LONG volatile* Destination, LONG Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}

}  // extern "C"
