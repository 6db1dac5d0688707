// Index arithmetic of the DPRAM byte rings, shared by the channel device and the
// modem simulator. An index names the last byte processed; head == tail is empty;
// one slot always stays empty, so a ring of length L holds at most L - 1 bytes.
// Indices must already be in 0..L-1 (callers check values read from the other side).
#pragma once

#include "ce/windows.h"

inline DWORD RingWaiting(DWORD head, DWORD tail, DWORD len) { return head >= tail ? head - tail : head + len - tail; }
inline DWORD RingFree(DWORD head, DWORD tail, DWORD len) {
    return head >= tail ? len - (head - tail) - 1 : tail - head - 1;
}
inline DWORD RingAdvance(DWORD index, DWORD by, DWORD len) {
    DWORD next = index + by;
    return next >= len ? next - len : next;
}
