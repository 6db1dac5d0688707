// Stream entry points of the channel device "RDO1:".
//
// Concurrency: the device manager's threads run Init, Deinit and the power entry
// points; application threads and the serial backend run the rest, on several
// handles at once. Which lock covers what is stated once, in dpram/rdo.h.
#include <cstring>

#include "dpram/dpram_io.h"
#include "dpram/rdo.h"
#include "dpram/ring.h"

extern "C" {

DWORD_PTR RDO_Init(LPCTSTR pContext, LPCVOID lpvBusContext) {
    const RDO_CHANNEL_INFO* pAt = &g_RdoChannels[0];
    const RDO_CHANNEL_INFO* pData = &g_RdoChannels[2];
    PRDO_DEVICE pDevice = (PRDO_DEVICE)LocalAlloc(LPTR, sizeof(RDO_DEVICE));
    if (pDevice == NULL) return 0;

    InitializeCriticalSection(&pDevice->csWrite);
    InitializeCriticalSection(&pDevice->csRead);
    InitializeCriticalSection(&pDevice->csOpen);
    pDevice->wMaxOpens = RDO_MAX_OPENS;
    pDevice->wOpenCount = 0;

    NKDbgPrintfW(TEXT("DPR:AT_RX: 0x%x, 0x%x,\r\n"), DpramRead16(pAt->dwRxHead), DpramRead16(pAt->dwRxTail));
    NKDbgPrintfW(TEXT("DPR:AT_TX: 0x%x, 0x%x,\r\n"), DpramRead16(pAt->dwTxHead), DpramRead16(pAt->dwTxTail));
    NKDbgPrintfW(TEXT("DPR:DATA_RX: 0x%x, 0x%x,\r\n"), DpramRead16(pData->dwRxHead), DpramRead16(pData->dwRxTail));
    NKDbgPrintfW(TEXT("DPR:DATA_TX: 0x%x, 0x%x,\r\n"), DpramRead16(pData->dwTxHead), DpramRead16(pData->dwTxTail));

    // Channel 1 resumes where the host left it; channels 2 to 6 start from 0 with the
    // modem. No open exists yet, so the copies need no lock here.
    g_dwRxTail[0] = DpramRead16(pAt->dwRxTail);
    g_dwTxHead[0] = DpramRead16(pAt->dwTxHead);

    DpramWrite16(DPRAM_HOST_READY, 1);
    return (DWORD_PTR)pDevice;
}

BOOL RDO_Deinit(DWORD_PTR hDeviceContext) {
    PRDO_DEVICE pDevice = (PRDO_DEVICE)hDeviceContext;
    if (pDevice == NULL) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    DeleteCriticalSection(&pDevice->csWrite);
    DeleteCriticalSection(&pDevice->csRead);
    DeleteCriticalSection(&pDevice->csOpen);
    LocalFree(pDevice);
    return TRUE;
}

DWORD_PTR RDO_Open(DWORD_PTR hDeviceContext, DWORD AccessCode, DWORD ShareMode) {
    PRDO_DEVICE pDevice = (PRDO_DEVICE)hDeviceContext;
    PRDO_OPEN pOpen;
    if (pDevice == NULL) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // The limit test and the count change are one step under csOpen, so concurrent
    // opens can never pass the limit together and no close is lost.
    EnterCriticalSection(&pDevice->csOpen);
    if (pDevice->wOpenCount >= pDevice->wMaxOpens) {
        LeaveCriticalSection(&pDevice->csOpen);
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    pOpen = (PRDO_OPEN)LocalAlloc(LPTR, sizeof(RDO_OPEN));
    if (pOpen == NULL) {
        LeaveCriticalSection(&pDevice->csOpen);
        return 0;
    }
    pDevice->wOpenCount++;
    LeaveCriticalSection(&pDevice->csOpen);

    pOpen->pDevice = pDevice;
    pOpen->dwAccess = AccessCode;
    WriteRelease(&pOpen->lChannel, 0);  // unbound
    return (DWORD_PTR)pOpen;
}

BOOL RDO_Close(DWORD_PTR hOpenContext) {
    PRDO_OPEN pOpen = (PRDO_OPEN)hOpenContext;
    PRDO_DEVICE pDevice;
    if (pOpen == NULL) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    pDevice = pOpen->pDevice;
    EnterCriticalSection(&pDevice->csOpen);
    if (pDevice->wOpenCount == 0) {
        LeaveCriticalSection(&pDevice->csOpen);
        return FALSE;  // the context stays allocated
    }
    pDevice->wOpenCount--;
    LeaveCriticalSection(&pDevice->csOpen);
    LocalFree(pOpen);
    return TRUE;
}

// The checks a transfer makes before it touches a ring: a context, the access the
// transfer needs, a bound channel, and a buffer for the bytes. Gives the channel, or
// 0 with the last error set by the check that failed (an unbound context sets none).
static DWORD RdoTransferChannel(PRDO_OPEN pOpen, DWORD dwNeed, const void* pBuffer, DWORD Count) {
    DWORD dwChannel;
    if (pOpen == NULL) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if ((pOpen->dwAccess & dwNeed) == 0) {
        SetLastError(ERROR_INVALID_ACCESS);
        return 0;
    }
    dwChannel = RdoOpenChannel(pOpen);
    if (dwChannel == 0 || dwChannel > RDO_CHANNELS) return 0;
    // No buffer: refuse before anything is taken out of or put into the ring.
    if (pBuffer == NULL && Count != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return dwChannel;
}

DWORD RDO_Read(DWORD_PTR hOpenContext, LPVOID pBuffer, DWORD Count) {
    PRDO_OPEN pOpen = (PRDO_OPEN)hOpenContext;
    PRDO_DEVICE pDevice;
    DWORD dwChannel, dwRead;
    dwChannel = RdoTransferChannel(pOpen, GENERIC_READ, pBuffer, Count);
    if (dwChannel == 0) return 0xFFFFFFFFu;
    pDevice = pOpen->pDevice;
    EnterCriticalSection(&pDevice->csRead);
    dwRead = RdoChannelRead(dwChannel, (BYTE*)pBuffer, Count);
    LeaveCriticalSection(&pDevice->csRead);
    return dwRead;
}

DWORD RDO_Write(DWORD_PTR hOpenContext, LPCVOID pBuffer, DWORD Count) {
    PRDO_OPEN pOpen = (PRDO_OPEN)hOpenContext;
    PRDO_DEVICE pDevice;
    DWORD dwChannel, dwWritten;
    dwChannel = RdoTransferChannel(pOpen, GENERIC_WRITE, pBuffer, Count);
    if (dwChannel == 0) return 0xFFFFFFFFu;
    pDevice = pOpen->pDevice;
    EnterCriticalSection(&pDevice->csWrite);
    dwWritten = RdoChannelWrite(dwChannel, (const BYTE*)pBuffer, Count);
    LeaveCriticalSection(&pDevice->csWrite);
    return dwWritten;
}

DWORD RDO_Seek(DWORD_PTR hOpenContext, LONG Amount, DWORD Type) { return 0; }

void RDO_PowerUp(DWORD_PTR hDeviceContext) {
    NKDbgPrintfW(TEXT("+RDO_PowerUp\r\n"));
    DpramWrite16(DPRAM_HOST_READY, 1);
}

void RDO_PowerDown(DWORD_PTR hDeviceContext) {
    NKDbgPrintfW(TEXT("+RDO_PowerDown\r\n"));
    DpramWrite16(DPRAM_HOST_READY, 0);
}

}  // extern "C"

// The TX head register and the bytes stored so far, as one write left them: read
// between two equal, even sequence counts. A write changes the pair in a few stores,
// so a retry is rare; one that keeps finding the pair changing gives the writer's
// thread the CPU now and then, in case it was preempted between those stores.
void RdoReadTxPair(DWORD n, const RDO_CHANNEL_INFO* pInfo, DWORD* pdwHead, DWORD* pdwStored) {
    LONG const volatile* plSeq = (LONG const volatile*)&g_dwTxPairSeq[n];
    DWORD dwTries = 0;
    for (;;) {
        const LONG lBefore = ReadAcquire(plSeq);
        if ((lBefore & 1) == 0) {
            *pdwHead = DpramRead16(pInfo->dwTxHead);
            *pdwStored = (DWORD)ReadAcquire((LONG const volatile*)&g_dwTxStored[n]);
            if (ReadAcquire(plSeq) == lBefore) return;
        }
        if ((++dwTries & 63u) == 0) Sleep(0);
    }
}

// Claims the report of a TX movement to (dwTail, dwTaken): TRUE when this request is the
// one to report it, FALSE when it is no news (it is what was reported last, or another
// request reported it meanwhile). Two requests that meet over one movement report it once:
// each compare-exchange succeeds for one of them only.
static BOOL RdoClaimTxReport(DWORD n, DWORD dwTail, DWORD dwTaken) {
    LONG volatile* plTail = (LONG volatile*)&g_dwLastTxTail[n];
    LONG volatile* plTaken = (LONG volatile*)&g_dwLastTxTaken[n];
    for (;;) {
        const LONG lTaken = ReadAcquire(plTaken);
        const LONG lTail = ReadAcquire(plTail);
        if ((DWORD)lTaken == dwTaken && (DWORD)lTail == dwTail) return FALSE;
        if ((DWORD)lTaken != dwTaken && InterlockedCompareExchange(plTaken, (LONG)dwTaken, lTaken) != lTaken)
            continue;                             // another request moved it: look again
        if ((DWORD)lTail == dwTail) return TRUE;  // a whole lap: the count alone moved
        if (InterlockedCompareExchange(plTail, (LONG)dwTail, lTail) == lTail) return TRUE;
    }
}

// Status word of one channel. Bit 2 is a level: bytes wait in the RX ring. Bit 4 is an
// event: the modem took TX bytes since the last report and the ring has room. A moved
// tail is the usual sign; the count of bytes taken also catches a tail that went round
// a whole turn between two requests, which would otherwise leave a writer waiting for
// space that is free. No lock: the head register and the stored count are read as the
// pair one write published, so a status request never waits for a write.
static DWORD RdoChannelStatus(DWORD dwChannel) {
    const RDO_CHANNEL_INFO* pInfo = &g_RdoChannels[dwChannel - 1];
    const DWORD n = dwChannel - 1;
    DWORD dwRxHead = DpramRead16(pInfo->dwRxHead);
    DWORD dwRxTail = DpramRead16(pInfo->dwRxTail);
    DWORD dwStatus = 0;
    DWORD dwTxHead, dwTxStored, dwTxTail;

    // A modem index outside its ring is no news: a read or write would refuse it, so
    // reporting it would only make a polling port spin.
    if (dwRxHead < pInfo->dwRxLen && dwRxHead != dwRxTail) dwStatus |= RDO_STATUS_RX_READY;

    RdoReadTxPair(n, pInfo, &dwTxHead, &dwTxStored);
    dwTxTail = DpramRead16(pInfo->dwTxTail);
    if (dwTxTail < pInfo->dwTxLen && dwTxHead < pInfo->dwTxLen && RingFree(dwTxHead, dwTxTail, pInfo->dwTxLen) != 0) {
        DWORD dwTaken = dwTxStored - RingWaiting(dwTxHead, dwTxTail, pInfo->dwTxLen);
        if (RdoClaimTxReport(n, dwTxTail, dwTaken)) dwStatus |= RDO_STATUS_TX_FREED;
    }
    return dwStatus;
}

static BOOL RdoBind(PRDO_OPEN pOpen, PBYTE pBufIn, DWORD dwLenIn) {
    DWORD dwWord;
    if (pBufIn == NULL || dwLenIn < sizeof(DWORD)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    memcpy(&dwWord, pBufIn, sizeof(dwWord));  // the caller's buffer need not be aligned
    WriteRelease(&pOpen->lChannel, (LONG)(dwWord & 0xFFFFu));
    return TRUE;
}

static BOOL RdoGetStatus(PRDO_OPEN pOpen, PBYTE pBufOut, DWORD dwLenOut, PDWORD pdwActualOut) {
    DWORD dwChannel, dwStatus = 0;
    if (pBufOut == NULL || dwLenOut < sizeof(DWORD) || pdwActualOut == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *pdwActualOut = sizeof(DWORD);
    memcpy(pBufOut, &dwStatus, sizeof(dwStatus));

    dwChannel = RdoOpenChannel(pOpen);
    if (dwChannel == 0 || dwChannel > RDO_CHANNELS) {
        NKDbgPrintfW(TEXT("ERROR: %s line %d\r\n"), RDO_SOURCE_NAME, RDO_STATUS_ERROR_LINE);
        return TRUE;
    }
    dwStatus = RdoChannelStatus(dwChannel);
    memcpy(pBufOut, &dwStatus, sizeof(dwStatus));
    return TRUE;
}

extern "C" BOOL RDO_IOControl(DWORD_PTR hOpenContext, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn, PBYTE pBufOut,
                              DWORD dwLenOut, PDWORD pdwActualOut) {
    PRDO_OPEN pOpen = (PRDO_OPEN)hOpenContext;
    if (pOpen == NULL) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    switch (dwCode) {
        case IOCTL_RDO_BIND_CHANNEL:
            return RdoBind(pOpen, pBufIn, dwLenIn);
        case IOCTL_RDO_GET_STATUS:
            return RdoGetStatus(pOpen, pBufOut, dwLenOut, pdwActualOut);
        default:
            return RdoDiagControl(pOpen, dwCode);
    }
}
