// Pointer-sized interlocked operations over the compiler's atomic builtins, so that the
// module can share a handle or pointer between threads without a data race.
#include "ce/kernel.h"

extern "C" {

PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}

PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comperand) {
    PVOID expected = Comperand;
    __atomic_compare_exchange_n(Destination, &expected, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;  // the old value, whether or not the exchange happened
}

}  // extern "C"
