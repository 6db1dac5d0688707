// DMR_Init and DMR_Deinit: build a port from the registry and its backend, and tear it
// down again.
//
// Threads: both run on the device manager's thread and expect no other call on the
// port meanwhile. Deinit stops the dispatch thread before it closes anything, and takes
// csOpenClose around the closes so that an exit notice still running on an application
// thread cannot interleave with them.
//
// Every failure of DMR_Init releases exactly what was created so far (PortRelease), so
// nothing is left behind: events, locks, the ring, the backend context, the port.
#include <cstring>

#include "serial/dmr.h"

namespace {

// dwInitFlags: which critical sections exist, so a failed init deletes only those.
#define PORT_INIT_CS_OPENLIST 0x01u
#define PORT_INIT_CS_OPENCLOSE 0x02u
#define PORT_INIT_CS_RXSTORE 0x04u
#define PORT_INIT_CS_SETTINGS 0x08u
#define PORT_INIT_CS_READ 0x10u
#define PORT_INIT_CS_WRITE 0x20u
#define PORT_INIT_CS_RXBUF 0x40u

#define PORT_SOURCE TEXT("serial/dmr_port")
#define PORT_ERROR(msg) NKDbgPrintfW(TEXT("ERROR: %s line %d: ") TEXT(msg) TEXT("\r\n"), PORT_SOURCE, __LINE__)

void PortInitCs(PDMR_PORT pPort, LPCRITICAL_SECTION pcs, DWORD dwFlag) {
    InitializeCriticalSection(pcs);
    pPort->dwInitFlags |= dwFlag;
}

void PortDeleteCs(PDMR_PORT pPort, LPCRITICAL_SECTION pcs, DWORD dwFlag) {
    if (pPort->dwInitFlags & dwFlag) {
        DeleteCriticalSection(pcs);
        pPort->dwInitFlags &= ~dwFlag;
    }
}

void PortCloseEvent(HANDLE* ph) {
    if (*ph != NULL) {
        CloseHandle(*ph);
        *ph = NULL;
    }
}

// Releases everything a port holds and the port itself. Used by a failed DMR_Init (on
// whatever was built so far) and by DMR_Deinit.
void PortRelease(PDMR_PORT pPort) {
    PortCloseEvent(&pPort->hDispatchEvent);
    PortCloseEvent(&pPort->hThreadDoneEvent);
    PortCloseEvent(&pPort->hWriteEvent);
    PortCloseEvent(&pPort->hReadEvent);
    PortDeleteCs(pPort, &pPort->csRead, PORT_INIT_CS_READ);
    PortDeleteCs(pPort, &pPort->csWrite, PORT_INIT_CS_WRITE);
    PortDeleteCs(pPort, &pPort->csRxBuf, PORT_INIT_CS_RXBUF);
    PortDeleteCs(pPort, &pPort->csOpenList, PORT_INIT_CS_OPENLIST);
    PortDeleteCs(pPort, &pPort->csOpenClose, PORT_INIT_CS_OPENCLOSE);
    PortDeleteCs(pPort, &pPort->csRxStore, PORT_INIT_CS_RXSTORE);
    PortDeleteCs(pPort, &pPort->csSettings, PORT_INIT_CS_SETTINGS);
    RxRingRelease(&pPort->rx);
    // pLinkObj is stored only once LinkInit has succeeded, so this never deinitialises a
    // backend context that does not exist.
    if (pPort->pLinkObj != NULL && pPort->pLinkObj->pFuncs != NULL) {
        pPort->pLinkObj->pFuncs->LinkDeinit(pPort->pLinkCtx);
    }
    pPort->pLinkObj = NULL;
    pPort->pLinkCtx = NULL;
    LocalFree(pPort);
}

HANDLE PortNewEvent(LPCWSTR pszName) { return CreateEventW(NULL, FALSE, FALSE, pszName); }

// Reads a 4-byte REG_DWORD. A value of another type or size counts as missing.
BOOL RegReadDword(HKEY hKey, LPCWSTR pszName, DWORD* pdwValue) {
    DWORD dwType = REG_NONE;
    DWORD dwValue = 0;
    DWORD cb = sizeof(dwValue);
    LONG rc = RegQueryValueExW(hKey, pszName, NULL, &dwType, (LPBYTE)&dwValue, &cb);
    if (rc != ERROR_SUCCESS || dwType != REG_DWORD || cb != sizeof(DWORD)) {
        return FALSE;
    }
    *pdwValue = dwValue;
    return TRUE;
}

// Reads "Key": a REG_SZ that must end within the 512-byte buffer. Anything else (another
// type, a longer string, a string that fills the buffer without its terminator) is
// refused rather than used as a truncated or unterminated path.
BOOL RegReadKeyPath(HKEY hKey, WCHAR* pszPath, DWORD cbPath) {
    DWORD dwType = REG_NONE;
    DWORD cb = cbPath;
    memset(pszPath, 0, cbPath);
    LONG rc = RegQueryValueExW(hKey, TEXT("Key"), NULL, &dwType, (LPBYTE)pszPath, &cb);
    if (rc != ERROR_SUCCESS || dwType != REG_SZ || cb > cbPath) {
        return FALSE;
    }
    // The buffer was zero-filled, so a string shorter than the buffer is terminated even
    // if it was stored without its terminator; one that fills it must bring its own.
    DWORD cch = cbPath / sizeof(WCHAR);
    for (DWORD i = 0; i < cch; i++) {
        if (pszPath[i] == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

// Steps 7 to 11 of the init: the active key names the driver key, which holds the
// object index and the thread priority.
BOOL PortReadRegistry(PDMR_PORT pPort, LPCTSTR pContext, DWORD* pdwIndex) {
    HKEY hKey = NULL;
    WCHAR szKey[DMR_KEY_BYTES / sizeof(WCHAR)];

    if (pContext == NULL || RegOpenKeyExW(HKEY_LOCAL_MACHINE, pContext, 0, KEY_ALL_ACCESS, &hKey) != ERROR_SUCCESS) {
        PORT_ERROR("cannot open the active key");
        return FALSE;
    }
    BOOL bKey = RegReadKeyPath(hKey, szKey, sizeof(szKey));
    RegCloseKey(hKey);
    if (!bKey) {
        PORT_ERROR("no usable \"Key\" value");
        return FALSE;
    }

    hKey = NULL;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, szKey, 0, KEY_ALL_ACCESS, &hKey) != ERROR_SUCCESS) {
        PORT_ERROR("cannot open the driver key");
        return FALSE;
    }
    if (!RegReadDword(hKey, TEXT("DeviceArrayIndex"), pdwIndex)) {
        RegCloseKey(hKey);
        PORT_ERROR("no usable \"DeviceArrayIndex\" value");
        return FALSE;
    }
    if (!RegReadDword(hKey, TEXT("Priority256"), &pPort->dwPriority256)) {
        pPort->dwPriority256 = DMR_DEFAULT_PRIORITY256;
    }
    RegCloseKey(hKey);
    return TRUE;
}

// Fails the init: releases what was built and returns the null context.
DWORD_PTR PortInitFailed(PDMR_PORT pPort) {
    PortRelease(pPort);
    return 0;
}

// The record's own parts: the first locks, the default timeouts, the four events (the
// dispatch event unnamed for now), then the read and write locks. FALSE when an event
// cannot be created.
BOOL PortCreateParts(PDMR_PORT pPort) {
    InitializeListHead(&pPort->openList);
    PortInitCs(pPort, &pPort->csOpenList, PORT_INIT_CS_OPENLIST);
    PortInitCs(pPort, &pPort->csOpenClose, PORT_INIT_CS_OPENCLOSE);
    PortInitCs(pPort, &pPort->csRxStore, PORT_INIT_CS_RXSTORE);
    PortInitCs(pPort, &pPort->csSettings, PORT_INIT_CS_SETTINGS);

    pPort->timeouts.ReadIntervalTimeout = DMR_DEFAULT_READ_INTERVAL_MS;
    pPort->timeouts.ReadTotalTimeoutMultiplier = DMR_DEFAULT_READ_MULTIPLIER_MS;
    pPort->timeouts.ReadTotalTimeoutConstant = DMR_DEFAULT_READ_CONSTANT_MS;
    pPort->timeouts.WriteTotalTimeoutMultiplier = DMR_DEFAULT_WRITE_MULTIPLIER_MS;
    pPort->timeouts.WriteTotalTimeoutConstant = DMR_DEFAULT_WRITE_CONSTANT_MS;
    pPort->pOwnerOpen = NULL;
    pPort->dwEventMaskAll = 0;

    pPort->hDispatchEvent = PortNewEvent(NULL);
    if (pPort->hDispatchEvent == NULL) return FALSE;
    pPort->hThreadDoneEvent = PortNewEvent(NULL);
    if (pPort->hThreadDoneEvent == NULL) return FALSE;
    pPort->hWriteEvent = PortNewEvent(NULL);
    if (pPort->hWriteEvent == NULL) return FALSE;
    pPort->hReadEvent = PortNewEvent(NULL);
    if (pPort->hReadEvent == NULL) return FALSE;

    PortInitCs(pPort, &pPort->csRead, PORT_INIT_CS_READ);
    PortInitCs(pPort, &pPort->csWrite, PORT_INIT_CS_WRITE);
    return TRUE;
}

// The backend object the registry names in the module's object list, or NULL after an
// error line.
const LINK_OBJECT* PortFindBackend(PDMR_PORT pPort, LPCTSTR pContext) {
    const LINK_OBJECT_LIST* pList = LinkGetObjectList();
    if (pList == NULL) {
        PORT_ERROR("no backend object list");
        return NULL;
    }

    DWORD dwIndex = 0;
    if (!PortReadRegistry(pPort, pContext, &dwIndex)) {
        return NULL;
    }
    // The index comes from the registry: it must name an entry of the list.
    if (dwIndex >= pList->dwCount || pList->ppObjects == NULL) {
        NKDbgPrintfW(TEXT("ERROR: %s line %d: DeviceArrayIndex %u is not below %u\r\n"), PORT_SOURCE, __LINE__, dwIndex,
                     pList->dwCount);
        return NULL;
    }
    const LINK_OBJECT* pObj = pList->ppObjects[dwIndex];
    if (pObj == NULL || pObj->pFuncs == NULL) {
        PORT_ERROR("the backend object has no function table");
        return NULL;
    }
    return pObj;
}

// The backend's context for this port, and the dispatch event under the object's name.
// Once LinkInit has succeeded the port owns the context: PortRelease deinitialises it.
BOOL PortBindBackend(PDMR_PORT pPort, const LINK_OBJECT* pObj, LPCTSTR pContext) {
    PVOID pCtx = pObj->pFuncs->LinkInit(pContext, pPort);
    if (pCtx == NULL) {
        PORT_ERROR("LinkInit failed");
        return FALSE;
    }

    CloseHandle(pPort->hDispatchEvent);
    pPort->pLinkCtx = pCtx;
    pPort->pLinkObj = pObj;
    // Named, so that any component that sets the name wakes the dispatch thread.
    pPort->hDispatchEvent = PortNewEvent(pObj->pszEventName);
    if (pPort->hDispatchEvent == NULL) {
        PORT_ERROR("cannot create the dispatch event");
        return FALSE;
    }
    return TRUE;
}

// The receive ring: twice the backend's size hint, but never below the minimum; then
// the lock of its readers.
BOOL PortCreateRing(PDMR_PORT pPort) {
    DWORD dwHint = pPort->pLinkObj->pFuncs->LinkRxBufSize(pPort->pLinkCtx);
    DWORD dwTwice = dwHint * 2u;  // 32-bit, as the size field is
    if (!RxRingAlloc(&pPort->rx, (dwTwice > DMR_RX_MIN_SIZE) ? dwTwice : DMR_RX_MIN_SIZE)) {
        PORT_ERROR("no memory for the receive ring");
        return FALSE;
    }
    PortInitCs(pPort, &pPort->csRxBuf, PORT_INIT_CS_RXBUF);
    return TRUE;
}

}  // namespace

extern "C" DWORD_PTR DMR_Init(LPCTSTR pContext, LPCVOID lpvBusContext) {
    PDMR_PORT pPort = (PDMR_PORT)LocalAlloc(LPTR, sizeof(DMR_PORT));
    if (pPort == NULL) {
        PORT_ERROR("no memory for the port");
        return 0;
    }
    if (!PortCreateParts(pPort)) {
        return PortInitFailed(pPort);
    }
    const LINK_OBJECT* pObj = PortFindBackend(pPort, pContext);
    if (pObj == NULL || !PortBindBackend(pPort, pObj, pContext) || !PortCreateRing(pPort)) {
        return PortInitFailed(pPort);
    }
    if (pObj->dwBindFlags & LINK_BIND_AT_INIT) {
        if (!DispatchStart(pPort)) {
            PORT_ERROR("cannot start the dispatch thread");
            DispatchStop(pPort);  // releases the interrupt binding if it was made
            return PortInitFailed(pPort);
        }
    }
    return (DWORD_PTR)pPort;
}

extern "C" BOOL DMR_Deinit(DWORD_PTR hDeviceContext) {
    PDMR_PORT pPort = (PDMR_PORT)hDeviceContext;
    if (pPort == NULL) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }

    EnterCriticalSection(&pPort->csOpenClose);
    if (pPort->pLinkObj != NULL && (pPort->pLinkObj->dwBindFlags & (LINK_BIND_AT_INIT | LINK_BIND_AT_OPEN))) {
        DispatchStop(pPort);
    }
    // Every context still linked is closed, also one that an exit notice already took
    // out of the count: otherwise it would outlive the port.
    for (;;) {
        EnterCriticalSection(&pPort->csOpenList);
        PLIST_ENTRY pFirst = IsListEmpty(&pPort->openList) ? NULL : pPort->openList.Flink;
        LeaveCriticalSection(&pPort->csOpenList);
        if (pFirst == NULL) {
            break;
        }
        PDMR_OPEN pOpen = CONTAINING_RECORD(pFirst, DMR_OPEN, link);
        DMR_Close((DWORD_PTR)pOpen);
    }
    LeaveCriticalSection(&pPort->csOpenClose);

    PortRelease(pPort);
    return TRUE;
}
