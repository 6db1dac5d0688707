// The serial functions an application calls, each one control code on the port's file,
// so CE application code runs unchanged against "DMR1:". A missing record pointer is
// refused here with ERROR_INVALID_PARAMETER before the driver is asked anything; every
// other failure is the driver's (its last error stands).
#include "ce/windows.h"

namespace {

BOOL Refuse() {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

BOOL In(HANDLE h, DWORD code, const void* in, DWORD size) {
    return DeviceIoControl(h, code, const_cast<void*>(in), size, nullptr, 0, nullptr, nullptr);
}

BOOL Out(HANDLE h, DWORD code, void* out, DWORD size) {
    DWORD returned = 0;
    return DeviceIoControl(h, code, nullptr, 0, out, size, &returned, nullptr);
}

BOOL Plain(HANDLE h, DWORD code) { return DeviceIoControl(h, code, nullptr, 0, nullptr, 0, nullptr, nullptr); }

// One record to or from the driver, refused before the driver is asked when missing.
template <class Record>
BOOL RecordOut(HANDLE h, DWORD code, Record* record) {
    if (record == nullptr) return Refuse();
    return Out(h, code, record, sizeof(Record));
}

template <class Record>
BOOL RecordIn(HANDLE h, DWORD code, const Record* record) {
    if (record == nullptr) return Refuse();
    return In(h, code, record, sizeof(Record));
}

}  // namespace

extern "C" {

BOOL GetCommState(HANDLE hFile, LPDCB lpDCB) { return RecordOut(hFile, IOCTL_SERIAL_GET_DCB, lpDCB); }

BOOL SetCommState(HANDLE hFile, LPDCB lpDCB) { return RecordIn(hFile, IOCTL_SERIAL_SET_DCB, lpDCB); }

BOOL GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
    return RecordOut(hFile, IOCTL_SERIAL_GET_TIMEOUTS, lpCommTimeouts);
}

BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts) {
    return RecordIn(hFile, IOCTL_SERIAL_SET_TIMEOUTS, lpCommTimeouts);
}

BOOL GetCommMask(HANDLE hFile, LPDWORD lpEvtMask) { return RecordOut(hFile, IOCTL_SERIAL_GET_WAIT_MASK, lpEvtMask); }

BOOL SetCommMask(HANDLE hFile, DWORD dwEvtMask) {
    return In(hFile, IOCTL_SERIAL_SET_WAIT_MASK, &dwEvtMask, sizeof(DWORD));
}

// Overlapped waits are not offered: the call blocks until an event or the port's release.
BOOL WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped) {
    if (lpOverlapped != nullptr || lpEvtMask == nullptr) return Refuse();
    return Out(hFile, IOCTL_SERIAL_WAIT_ON_MASK, lpEvtMask, sizeof(DWORD));
}

BOOL PurgeComm(HANDLE hFile, DWORD dwFlags) { return In(hFile, IOCTL_SERIAL_PURGE, &dwFlags, sizeof(DWORD)); }

BOOL ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat) {
    SERIAL_DEV_STATUS status = {};
    if (!Out(hFile, IOCTL_SERIAL_GET_COMMSTATUS, &status, sizeof status)) return FALSE;
    if (lpErrors) *lpErrors = status.Errors;
    if (lpStat) *lpStat = status.ComStat;
    return TRUE;
}

BOOL EscapeCommFunction(HANDLE hFile, DWORD dwFunc) {
    switch (dwFunc) {
        case SETXOFF:
            return Plain(hFile, IOCTL_SERIAL_SET_XOFF);
        case SETXON:
            return Plain(hFile, IOCTL_SERIAL_SET_XON);
        case SETRTS:
            return Plain(hFile, IOCTL_SERIAL_SET_RTS);
        case CLRRTS:
            return Plain(hFile, IOCTL_SERIAL_CLR_RTS);
        case SETDTR:
            return Plain(hFile, IOCTL_SERIAL_SET_DTR);
        case CLRDTR:
            return Plain(hFile, IOCTL_SERIAL_CLR_DTR);
        case SETBREAK:
            return Plain(hFile, IOCTL_SERIAL_SET_BREAK_ON);
        case CLRBREAK:
            return Plain(hFile, IOCTL_SERIAL_SET_BREAK_OFF);
        case SETIR:
            return Plain(hFile, IOCTL_SERIAL_ENABLE_IR);
        case CLRIR:
            return Plain(hFile, IOCTL_SERIAL_DISABLE_IR);
        default:
            return Refuse();
    }
}

BOOL GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat) {
    return RecordOut(hFile, IOCTL_SERIAL_GET_MODEMSTATUS, lpModemStat);
}

BOOL GetCommProperties(HANDLE hFile, LPCOMMPROP lpCommProp) {
    return RecordOut(hFile, IOCTL_SERIAL_GET_PROPERTIES, lpCommProp);
}

BOOL TransmitCommChar(HANDLE hFile, char cChar) { return In(hFile, IOCTL_SERIAL_IMMEDIATE_CHAR, &cChar, 1); }

BOOL SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue) {
    SERIAL_QUEUE_SIZES sizes = {dwInQueue, dwOutQueue};
    return In(hFile, IOCTL_SERIAL_SET_QUEUE_SIZE, &sizes, sizeof sizes);
}

}  // extern "C"
