// DMR_IOControl: the serial-port control codes, the process-exit notice, the private
// poll code, and the fallback to the backend's own control operation.
//
// Threads that meet here: any number of application threads issuing codes beside
// reads, writes and the dispatch thread. The codes take no core lock of their own
// except csSettings (leaf) around copying the DCB and timeouts in or out; backend calls
// are made holding no core lock, with a local copy of the record where the backend
// needs one. dwState bits change by atomic OR / AND-NOT only; the ring fill and the
// pending transmit count are read with acquire loads. The comm-event codes and the
// purge live in dmr_events.cpp; the notice's half-close is DmrProcessExitNotice.
#include <cstring>

#include "serial/dmr.h"

namespace {

const DWORD kAccessRw = GENERIC_READ | GENERIC_WRITE;

// Codes an open context without read or write access may still use.
BOOL AccessExempt(DWORD dwCode) {
    switch (dwCode) {
        case IOCTL_SERIAL_GET_WAIT_MASK:
        case IOCTL_SERIAL_SET_WAIT_MASK:
        case IOCTL_SERIAL_WAIT_ON_MASK:
        case IOCTL_SERIAL_GET_MODEMSTATUS:
        case IOCTL_SERIAL_GET_PROPERTIES:
        case IOCTL_SERIAL_GET_TIMEOUTS:
            return TRUE;
        default:
            return FALSE;
    }
}

// The buffer rule: a refused buffer changes nothing, the returned count included.
BOOL InputOk(PBYTE pBufIn, DWORD dwLenIn, DWORD dwSize) {
    if (pBufIn == NULL || dwLenIn < dwSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL OutputOk(PBYTE pBufOut, DWORD dwLenOut, PDWORD pdwActualOut, DWORD dwSize) {
    if (pBufOut == NULL || pdwActualOut == NULL || dwLenOut < dwSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL Refuse(DWORD dwError) {
    SetLastError(dwError);
    return FALSE;
}

// 4 x fill > 3 x size, in 64 bits so a large ring cannot overflow the test.
BOOL RxAboveThreeQuarters(PDMR_PORT pPort) {
    unsigned long long fill = RxRingWaiting(&pPort->rx);
    return 4ull * fill > 3ull * (unsigned long long)pPort->rx.dwSize;
}

BOOL CommStatus(PDMR_PORT pPort, PBYTE pBufOut, PDWORD pdwActualOut) {
    const LINK_FUNCS* pFuncs = pPort->pLinkObj->pFuncs;
    SERIAL_DEV_STATUS status;
    memset(&status, 0, sizeof(status));
    status.Errors = pFuncs->LinkGetStatus(pPort->pLinkCtx, &status.ComStat);
    // The backend knows neither the ring nor the write in progress: the core's own
    // counts replace whatever it stored.
    status.ComStat.cbInQue = RxRingWaiting(&pPort->rx);
    status.ComStat.cbOutQue = LoadDword(&pPort->dwTxPending);
    DWORD dwState = PortState(pPort);  // one read: both flags from the same moment
    status.ComStat.fXoffHold = (dwState & PORT_TX_HELD) ? 1 : 0;
    status.ComStat.fXoffSent = (dwState & PORT_XOFF_SENT) ? 1 : 0;
    memcpy(pBufOut, &status, sizeof(status));
    *pdwActualOut = sizeof(status);
    return TRUE;
}

BOOL SetLineSettings(PDMR_PORT pPort, PBYTE pBufIn) {
    const LINK_FUNCS* pFuncs = pPort->pLinkObj->pFuncs;
    PVOID pCtx = pPort->pLinkCtx;

    DCB dcb;
    memcpy(&dcb, pBufIn, sizeof(dcb));
    EnterCriticalSection(&pPort->csSettings);
    pPort->dcb = dcb;
    LeaveCriticalSection(&pPort->csSettings);

    // The backend gets a copy of what was just stored: handing it the port's own record
    // would let it read the DCB while another thread replaces it under csSettings.
    if (!pFuncs->LinkSetDcb(pCtx, &dcb)) {
        return Refuse(ERROR_INVALID_PARAMETER);  // the new DCB stays stored
    }

    // DTR is settled before RTS in every combination of the two controls.
    switch (dcb.fDtrControl) {
        case DTR_CONTROL_DISABLE:
            pFuncs->LinkClrDtr(pCtx);
            break;
        case DTR_CONTROL_ENABLE:
            pFuncs->LinkSetDtr(pCtx);
            break;
        case DTR_CONTROL_HANDSHAKE:
            // Lowered here only on a ring past three quarters whose DTR is still up; a
            // DTR that flow control already lowered comes up again, whatever the fill.
            if (!PortHas(pPort, PORT_DTR_DROPPED) && RxAboveThreeQuarters(pPort)) {
                PortSet(pPort, PORT_DTR_DROPPED);
                pFuncs->LinkClrDtr(pCtx);
            } else {
                PortClear(pPort, PORT_DTR_DROPPED);
                pFuncs->LinkSetDtr(pCtx);
            }
            break;
        default:
            break;
    }

    switch (dcb.fRtsControl) {
        case RTS_CONTROL_DISABLE:
            pFuncs->LinkClrRts(pCtx);
            break;
        case RTS_CONTROL_ENABLE:
            pFuncs->LinkSetRts(pCtx);
            break;
        case RTS_CONTROL_HANDSHAKE:
            // Kept low only where flow control lowered it already; a full ring with RTS
            // up is left to the dispatch thread's next receive.
            if (PortHas(pPort, PORT_RTS_DROPPED) && RxAboveThreeQuarters(pPort)) {
                pFuncs->LinkClrRts(pCtx);
            } else {
                PortClear(pPort, PORT_RTS_DROPPED);
                pFuncs->LinkSetRts(pCtx);
            }
            break;
        default:
            break;  // RTS_CONTROL_TOGGLE: the write path drives RTS
    }

    // A hold in force stays, also when XON/XOFF is switched off.
    if (dcb.fOutX || dcb.fInX) {
        PortSet(pPort, PORT_SOFT_FLOW);
    } else {
        PortClear(pPort, PORT_SOFT_FLOW);
    }
    return TRUE;
}

// Everything after the entry checks, for a context that passed them.
BOOL Dispatch(PDMR_OPEN pOpen, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn, PBYTE pBufOut,
              DWORD dwLenOut, PDWORD pdwActualOut) {
    PDMR_PORT pPort = pOpen->pPort;
    const LINK_FUNCS* pFuncs = pPort->pLinkObj->pFuncs;
    PVOID pCtx = pPort->pLinkCtx;
    DCB dcb;

    switch (dwCode) {
        case IOCTL_SERIAL_SET_BREAK_ON:
            pFuncs->LinkSetBreak(pCtx);
            return TRUE;
        case IOCTL_SERIAL_SET_BREAK_OFF:
            pFuncs->LinkClrBreak(pCtx);
            return TRUE;

        case IOCTL_SERIAL_SET_DTR:
        case IOCTL_SERIAL_CLR_DTR:
            PortGetDcb(pPort, &dcb);
            if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) {
                return Refuse(ERROR_INVALID_PARAMETER);  // the handshake owns the line
            }
            if (dwCode == IOCTL_SERIAL_SET_DTR) {
                pFuncs->LinkSetDtr(pCtx);
            } else {
                pFuncs->LinkClrDtr(pCtx);
            }
            return TRUE;

        case IOCTL_SERIAL_SET_RTS:
        case IOCTL_SERIAL_CLR_RTS:
            PortGetDcb(pPort, &dcb);
            if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) {
                return Refuse(ERROR_INVALID_PARAMETER);
            }
            if (dwCode == IOCTL_SERIAL_SET_RTS) {
                pFuncs->LinkSetRts(pCtx);
            } else {
                pFuncs->LinkClrRts(pCtx);
            }
            return TRUE;

        case IOCTL_SERIAL_SET_XOFF:
            // Acts as if XOFF had been received: writes stall. No character goes out.
            if (PortHas(pPort, PORT_SOFT_FLOW)) {
                PortSet(pPort, PORT_TX_HELD | PORT_XOFF_SENT);
            }
            return TRUE;
        case IOCTL_SERIAL_SET_XON:
            // Nothing signals a held writer: it finds the hold gone at its next poll.
            if (PortHas(pPort, PORT_SOFT_FLOW)) {
                PortClear(pPort, PORT_TX_HELD | PORT_XOFF_SENT);
            }
            return TRUE;

        case IOCTL_SERIAL_GET_WAIT_MASK:
            if (!OutputOk(pBufOut, dwLenOut, pdwActualOut, sizeof(DWORD))) return FALSE;
            return DmrGetWaitMask(pOpen, pBufOut, dwLenOut, pdwActualOut);
        case IOCTL_SERIAL_SET_WAIT_MASK:
            if (!InputOk(pBufIn, dwLenIn, sizeof(DWORD))) return FALSE;
            return DmrSetWaitMask(pOpen, pBufIn, dwLenIn);
        case IOCTL_SERIAL_WAIT_ON_MASK:
            if (!OutputOk(pBufOut, dwLenOut, pdwActualOut, sizeof(DWORD))) return FALSE;
            return DmrWaitOnMask(pOpen, pBufOut, dwLenOut, pdwActualOut);

        case IOCTL_SERIAL_GET_COMMSTATUS:
            if (!OutputOk(pBufOut, dwLenOut, pdwActualOut, sizeof(SERIAL_DEV_STATUS))) return FALSE;
            return CommStatus(pPort, pBufOut, pdwActualOut);

        case IOCTL_SERIAL_GET_MODEMSTATUS: {
            if (!OutputOk(pBufOut, dwLenOut, pdwActualOut, sizeof(DWORD))) return FALSE;
            DWORD dwModem = 0;
            pFuncs->LinkModemStatus(pCtx, &dwModem);
            memcpy(pBufOut, &dwModem, sizeof(dwModem));
            *pdwActualOut = sizeof(dwModem);
            return TRUE;
        }

        case IOCTL_SERIAL_GET_PROPERTIES: {
            if (!OutputOk(pBufOut, dwLenOut, pdwActualOut, sizeof(COMMPROP))) return FALSE;
            COMMPROP props;
            memset(&props, 0, sizeof(props));
            pFuncs->LinkGetProps(pCtx, &props);
            memcpy(pBufOut, &props, sizeof(props));
            *pdwActualOut = sizeof(props);
            return TRUE;
        }

        case IOCTL_SERIAL_SET_TIMEOUTS: {
            if (!InputOk(pBufIn, dwLenIn, sizeof(COMMTIMEOUTS))) return FALSE;
            COMMTIMEOUTS timeouts;
            memcpy(&timeouts, pBufIn, sizeof(timeouts));
            // Reads and writes that start from now on use these; running ones keep the
            // budget they computed at their start.
            EnterCriticalSection(&pPort->csSettings);
            pPort->timeouts = timeouts;
            LeaveCriticalSection(&pPort->csSettings);
            pFuncs->LinkSetTimeouts(pCtx, &timeouts);
            return TRUE;
        }

        case IOCTL_SERIAL_GET_TIMEOUTS: {
            if (!OutputOk(pBufOut, dwLenOut, pdwActualOut, sizeof(COMMTIMEOUTS))) return FALSE;
            COMMTIMEOUTS timeouts;
            PortGetTimeouts(pPort, &timeouts);
            memcpy(pBufOut, &timeouts, sizeof(timeouts));
            *pdwActualOut = sizeof(timeouts);
            return TRUE;
        }

        case IOCTL_SERIAL_PURGE: {
            if (!InputOk(pBufIn, dwLenIn, sizeof(DWORD))) return FALSE;
            DWORD dwMask;
            memcpy(&dwMask, pBufIn, sizeof(dwMask));
            return DmrPurge(pOpen, dwMask);
        }

        case IOCTL_SERIAL_SET_QUEUE_SIZE:
            // The ring keeps the size it was given at initialisation.
            if (!InputOk(pBufIn, dwLenIn, sizeof(SERIAL_QUEUE_SIZES))) return FALSE;
            return TRUE;

        case IOCTL_SERIAL_IMMEDIATE_CHAR:
            if (!InputOk(pBufIn, dwLenIn, 1)) return FALSE;
            pFuncs->LinkSendChar(pCtx, pBufIn[0]);  // whatever the flow-control state
            return TRUE;

        case IOCTL_SERIAL_GET_DCB:
            if (!OutputOk(pBufOut, dwLenOut, pdwActualOut, sizeof(DCB))) return FALSE;
            PortGetDcb(pPort, &dcb);
            memcpy(pBufOut, &dcb, sizeof(dcb));
            *pdwActualOut = sizeof(dcb);
            return TRUE;

        case IOCTL_SERIAL_SET_DCB:
            if (!InputOk(pBufIn, dwLenIn, sizeof(DCB))) return FALSE;
            return SetLineSettings(pPort, pBufIn);

        case IOCTL_SERIAL_ENABLE_IR:
            PortGetDcb(pPort, &dcb);
            // A refusal leaves the last error as the backend left it.
            return pFuncs->LinkEnableIr(pCtx, dcb.BaudRate) ? TRUE : FALSE;
        case IOCTL_SERIAL_DISABLE_IR:
            pFuncs->LinkDisableIr(pCtx);
            return TRUE;

        case IOCTL_DMR_POLL:
            // The dispatch thread wakes and polls the backend at once.
            SetEvent(pPort->hDispatchEvent);
            return TRUE;

        default:
            if (pFuncs->LinkIoctl == NULL ||
                !pFuncs->LinkIoctl(pCtx, dwCode, pBufIn, dwLenIn, pBufOut, dwLenOut, pdwActualOut)) {
                return Refuse(ERROR_INVALID_PARAMETER);
            }
            return TRUE;
    }
}

// The process-exit notice. Only its first two words are read, and only when the caller
// gave them: a missing or shorter record is no notice at all.
BOOL ProcessExitNotice(PDMR_OPEN pOpen, PBYTE pBufIn, DWORD dwLenIn) {
    if (pBufIn == NULL || dwLenIn < 2 * sizeof(DWORD)) {
        return TRUE;
    }
    DWORD dwSize;
    DWORD dwFlags;
    memcpy(&dwSize, pBufIn, sizeof(dwSize));
    memcpy(&dwFlags, pBufIn + sizeof(DWORD), sizeof(dwFlags));
    if (dwSize != sizeof(DEVICE_PSL_NOTIFY) || dwFlags != DLL_PROCESS_EXITING) {
        return TRUE;
    }
    // FALSE only says that this context was already uncounted by an earlier notice:
    // nothing more to do, and the notice still succeeds.
    DmrProcessExitNotice(pOpen);
    return TRUE;
}

BOOL IoControlChecked(PDMR_OPEN pOpen, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn, PBYTE pBufOut,
                      DWORD dwLenOut, PDWORD pdwActualOut) {
    PDMR_PORT pPort = pOpen->pPort;
    if (pPort == NULL) {
        return FALSE;  // last error untouched
    }
    if (PortOpenCount(pPort) == 0) {
        return Refuse(ERROR_INVALID_HANDLE);
    }
    if (dwCode == IOCTL_PSL_NOTIFY) {
        return ProcessExitNotice(pOpen, pBufIn, dwLenIn);  // before the access check
    }
    if ((pOpen->dwAccess & kAccessRw) == 0 && !AccessExempt(dwCode)) {
        return Refuse(ERROR_INVALID_ACCESS);
    }
    return Dispatch(pOpen, dwCode, pBufIn, dwLenIn, pBufOut, dwLenOut, pdwActualOut);
}

}  // namespace

extern "C" BOOL DMR_IOControl(DWORD_PTR hOpenContext, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn,
                              PBYTE pBufOut, DWORD dwLenOut, PDWORD pdwActualOut) {
    PDMR_OPEN pOpen = (PDMR_OPEN)hOpenContext;
    if (pOpen == NULL) {
        return Refuse(ERROR_INVALID_HANDLE);
    }
    if (dwCode != IOCTL_SERIAL_WAIT_ON_MASK) {
        return IoControlChecked(pOpen, dwCode, pBufIn, dwLenIn, pBufOut, dwLenOut, pdwActualOut);
    }
    // The wait can block without limit: counted in for the whole call, so DMR_Close
    // releases it and never frees the context under it. Nothing touches pOpen after the
    // leave.
    OpenCallEnter(pOpen);
    BOOL bResult = IoControlChecked(pOpen, dwCode, pBufIn, dwLenIn, pBufOut, dwLenOut, pdwActualOut);
    OpenCallLeave(pOpen);
    return bResult;
}
