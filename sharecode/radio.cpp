// Radio channel client: the module's own file-system client of "RDO1:".
//
// Every operation goes through CreateFileW / ReadFile / WriteFile / DeviceIoControl /
// CloseHandle, so it re-enters the channel device through the device manager exactly
// as an application's call would; nothing here touches the DPRAM.
//
// Concurrency: no lock. The user registers a channel before other threads use it and
// closes it after they stopped; in between, the dispatch thread (read, status) and a
// writer (write) share the one open handle. Table entries are only ever read and
// changed with the pointer-sized interlocked calls, so a reader never sees a torn
// entry, and two first uses racing on one channel keep one handle and close the other.
#include "sharecode/radio.h"

#include <cstring>

#include "dpram/rdo_client.h"

HANDLE g_hRadioChannel[RADIO_CHANNEL_MAX + 1];

static BOOL RadioChannelValid(DWORD dwChannel) {
    return dwChannel >= RADIO_CHANNEL_MIN && dwChannel <= RADIO_CHANNEL_MAX;
}

static HANDLE RadioEntryLoad(DWORD dwChannel) {
    return (HANDLE)InterlockedCompareExchangePointer((PVOID volatile*)&g_hRadioChannel[dwChannel], NULL, NULL);
}

static BOOL RadioHandleOpen(HANDLE h) { return h != NULL && h != INVALID_HANDLE_VALUE; }

HANDLE RadioGetHandle(DWORD dwChannel) {
    HANDLE hOld;
    HANDLE hNew;
    HANDLE hSeen;

    // The table has entries for channels 1 to 6 only; anything else would index past it.
    if (!RadioChannelValid(dwChannel)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }

    hOld = RadioEntryLoad(dwChannel);
    if (RadioHandleOpen(hOld)) {
        return hOld;
    }

    hNew = CreateFileW(RDO_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                       OPEN_EXISTING, FILE_ATTRIBUTE_SYSTEM, NULL);

    // Publish the result whatever it is, unless another thread opened the channel
    // meanwhile: then its handle wins and ours is closed, so no handle is ever lost.
    hSeen = (HANDLE)InterlockedCompareExchangePointer((PVOID volatile*)&g_hRadioChannel[dwChannel], hNew, hOld);
    if (hSeen != hOld) {
        if (RadioHandleOpen(hSeen)) {
            if (RadioHandleOpen(hNew)) {
                CloseHandle(hNew);
            }
            return hSeen;
        }
        // The other thread stored a failure or a close: ours is the newer attempt.
        InterlockedExchangePointer((PVOID volatile*)&g_hRadioChannel[dwChannel], hNew);
    }

    if (hNew == INVALID_HANDLE_VALUE) {
        NKDbgPrintfW(TEXT("ERROR: %s line %d: "), RADIO_SOURCE_NAME, RADIO_OPEN_ERROR_LINE);
        NKDbgPrintfW(TEXT("Fail to Create File\r\n"));
    }
    return hNew;
}

BOOL RadioRead(DWORD dwChannel, LPVOID pDst, DWORD dwSize, LPDWORD pdwRead) {
    HANDLE h;

    if (!RadioChannelValid(dwChannel)) {
        if (pdwRead != NULL) {
            *pdwRead = 0;
        }
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    h = RadioGetHandle(dwChannel);
    return ReadFile(h, pDst, dwSize, pdwRead, NULL);
}

BOOL RadioWrite(DWORD dwChannel, LPCVOID pSrc, DWORD dwSize, LPDWORD pdwWritten) {
    HANDLE h;

    if (!RadioChannelValid(dwChannel)) {
        if (pdwWritten != NULL) {
            *pdwWritten = 0;
        }
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    h = RadioGetHandle(dwChannel);
    return WriteFile(h, pSrc, dwSize, pdwWritten, NULL);
}

BOOL RadioBuildBindInfo(PRDO_BIND_INFO pInfo, DWORD dwChannel, DWORD dwParam, LPCWSTR pszName) {
    DWORD n;

    memset(pInfo, 0, sizeof(*pInfo));
    if (pszName != NULL) {
        // Look no further than the field: a longer name is refused, never cut or overrun.
        for (n = 0; n < RDO_BIND_NAME_UNITS && pszName[n] != 0; n++) {
        }
        if (n == RDO_BIND_NAME_UNITS) {
            return FALSE;
        }
        wcscpy(pInfo->szName, pszName);
    }
    pInfo->dwChannel = dwChannel;
    pInfo->dwParam = dwParam;
    return TRUE;
}

BOOL RadioRegister(DWORD dwChannel, DWORD dwParam, LPCWSTR pszName) {
    RDO_BIND_INFO info;
    HANDLE h;
    DWORD dwReturned = 0;

    if (!RadioChannelValid(dwChannel)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Checked before the open, so a refused name opens nothing and sends nothing.
    if (!RadioBuildBindInfo(&info, dwChannel, dwParam, pszName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    h = RadioGetHandle(dwChannel);
    return DeviceIoControl(h, IOCTL_RDO_BIND_CHANNEL, &info, sizeof(info), NULL, 0, &dwReturned, NULL);
}

DWORD RadioGetStatus(DWORD dwChannel) {
    HANDLE h;
    DWORD dwStatus = 0;
    DWORD dwReturned = 0;

    if (!RadioChannelValid(dwChannel)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    h = RadioGetHandle(dwChannel);
    if (!DeviceIoControl(h, IOCTL_RDO_GET_STATUS, NULL, 0, &dwStatus, sizeof(dwStatus), &dwReturned, NULL)) {
        return 0;
    }
    return dwStatus;
}

BOOL RadioClose(DWORD dwChannel) {
    HANDLE h;

    NKDbgPrintfW(TEXT("+RadioClose\r\n"));
    // Nothing outside the table can be open: answer as for a channel never opened.
    if (!RadioChannelValid(dwChannel)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return TRUE;
    }
    h = RadioEntryLoad(dwChannel);
    if (!RadioHandleOpen(h)) {
        return TRUE;
    }
    // Only the caller that takes the handle out of the table closes it.
    if (InterlockedCompareExchangePointer((PVOID volatile*)&g_hRadioChannel[dwChannel], NULL, h) != h) {
        return TRUE;
    }
    return CloseHandle(h);
}
