// The control-code table shared by the backend-double run and the application run:
// one row per code with what an owner context gets back.
#pragma once

#include <cstring>
#include <vector>

#include "tests/serial/port_fixture.h"

namespace sp {

using rec::Slot;

inline std::vector<uint8_t> Word(DWORD v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}
template <class T>
inline std::vector<uint8_t> Bytes(const T& rec) {
    std::vector<uint8_t> b(sizeof(T));
    std::memcpy(b.data(), &rec, sizeof(T));
    return b;
}

inline constexpr DWORD kUnlistedSerialCode = 0x001B0060u;  // function 24: not served by the core

struct CodeCase {
    const char* name;
    DWORD code;
    bool exempt;              // usable without read or write access
    std::vector<uint8_t> in;  // empty: no input buffer
    DWORD outLen;             // 0: no output buffer
    BOOL ok;
    DWORD error;              // kErrSentinel: untouched
    DWORD actual;             // kCountSentinel: untouched
    std::vector<Slot> calls;  // backend calls, in order
};

inline const COMMTIMEOUTS kSomeTimeouts{7, 8, 9, 10, 11};

inline std::vector<CodeCase> Cases() {
    DEVICE_PSL_NOTIFY notThreadExit{16, DLL_THREAD_DETACH, 1, 0};
    SERIAL_QUEUE_SIZES sizes{4096, 4096};
    // A table of cases, laid out by hand.
    // clang-format off
    return {
        {"SetBreakOn", IOCTL_SERIAL_SET_BREAK_ON, false, {}, 0, TRUE, kErrSentinel, kCountSentinel, {Slot::LinkSetBreak}},
        {"SetBreakOff", IOCTL_SERIAL_SET_BREAK_OFF, false, {}, 0, TRUE, kErrSentinel, kCountSentinel, {Slot::LinkClrBreak}},
        {"SetDtr", IOCTL_SERIAL_SET_DTR, false, {}, 0, TRUE, kErrSentinel, kCountSentinel, {Slot::LinkSetDtr}},
        {"ClrDtr", IOCTL_SERIAL_CLR_DTR, false, {}, 0, TRUE, kErrSentinel, kCountSentinel, {Slot::LinkClrDtr}},
        {"SetRts", IOCTL_SERIAL_SET_RTS, false, {}, 0, TRUE, kErrSentinel, kCountSentinel, {Slot::LinkSetRts}},
        {"ClrRts", IOCTL_SERIAL_CLR_RTS, false, {}, 0, TRUE, kErrSentinel, kCountSentinel, {Slot::LinkClrRts}},
        {"SetXoff", IOCTL_SERIAL_SET_XOFF, false, {}, 0, TRUE, kErrSentinel, kCountSentinel, {}},
        {"SetXon", IOCTL_SERIAL_SET_XON, false, {}, 0, TRUE, kErrSentinel, kCountSentinel, {}},
        {"GetWaitMask", IOCTL_SERIAL_GET_WAIT_MASK, true, {}, 4, TRUE, kErrSentinel, 4, {}},
        {"SetWaitMask", IOCTL_SERIAL_SET_WAIT_MASK, true, Word(EV_RXCHAR), 0, TRUE, kErrSentinel, kCountSentinel, {}},
        // The mask is 0 after open: the wait refuses at once, and writes its count anyway.
        {"WaitOnMask", IOCTL_SERIAL_WAIT_ON_MASK, true, {}, 4, FALSE, ERROR_INVALID_PARAMETER, 4, {}},
        {"GetCommStatus", IOCTL_SERIAL_GET_COMMSTATUS, false, {}, 16, TRUE, kErrSentinel, 16, {Slot::LinkGetStatus}},
        {"GetModemStatus", IOCTL_SERIAL_GET_MODEMSTATUS, true, {}, 4, TRUE, kErrSentinel, 4, {Slot::LinkModemStatus}},
        {"GetProperties", IOCTL_SERIAL_GET_PROPERTIES, true, {}, 64, TRUE, kErrSentinel, 64, {Slot::LinkGetProps}},
        {"SetTimeouts", IOCTL_SERIAL_SET_TIMEOUTS, false, Bytes(kSomeTimeouts), 0, TRUE, kErrSentinel, kCountSentinel, {Slot::LinkSetTimeouts}},
        {"GetTimeouts", IOCTL_SERIAL_GET_TIMEOUTS, true, {}, 20, TRUE, kErrSentinel, 20, {}},
        {"Purge", IOCTL_SERIAL_PURGE, false, Word(0), 0, TRUE, kErrSentinel, kCountSentinel, {Slot::LinkPurge}},
        {"SetQueueSize", IOCTL_SERIAL_SET_QUEUE_SIZE, false, Bytes(sizes), 0, TRUE, kErrSentinel, kCountSentinel, {}},
        {"ImmediateChar", IOCTL_SERIAL_IMMEDIATE_CHAR, false, {'A'}, 0, TRUE, kErrSentinel, kCountSentinel, {Slot::LinkSendChar}},
        {"GetDcb", IOCTL_SERIAL_GET_DCB, false, {}, 28, TRUE, kErrSentinel, 28, {}},
        {"SetDcb", IOCTL_SERIAL_SET_DCB, false, Bytes(DefaultDcb()), 0, TRUE, kErrSentinel, kCountSentinel,
         {Slot::LinkSetDcb, Slot::LinkSetDtr, Slot::LinkSetRts}},
        {"EnableIr", IOCTL_SERIAL_ENABLE_IR, false, {}, 0, TRUE, kErrSentinel, kCountSentinel, {Slot::LinkEnableIr}},
        {"DisableIr", IOCTL_SERIAL_DISABLE_IR, false, {}, 0, TRUE, kErrSentinel, kCountSentinel, {Slot::LinkDisableIr}},
        // Served before the access check; flags other than process-exiting change nothing.
        {"PslNotifyOtherFlags", IOCTL_PSL_NOTIFY, true, Bytes(notThreadExit), 0, TRUE, kErrSentinel, kCountSentinel, {}},
        {"DmrPoll", IOCTL_DMR_POLL, false, {}, 0, TRUE, kErrSentinel, kCountSentinel, {}},
        {"DmrGetStats", IOCTL_DMR_GET_STATS, false, {}, 16, TRUE, kErrSentinel, 16, {}},
        {"UnlistedCode", kUnlistedSerialCode, false, {}, 16, TRUE, kErrSentinel, kCountSentinel, {Slot::LinkIoctl}},
    };
    // clang-format on
}

}  // namespace sp
