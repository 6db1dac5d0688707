// Backend hardware object: the static object list, the object, its 31-slot function
// table and the per-port backend context. The serial core reaches its line only
// through LINK_OBJECT.pFuncs.
//
// Concurrency: LinkInit/LinkRxBufSize/LinkDeinit run alone on the device manager's
// thread. LinkPoll/LinkRead and the dispatch-side line calls run on the port's
// dispatch thread, LinkWrite on a writer's thread, the rest on application threads.
// dwOpenCount, dwConnected, dwRxLost and the members of timeouts are atomic (Interlocked*
// and ReadAcquire only); csLink is the backend's only lock.
#pragma once

#include <cstddef>

#include "ce/windows.h"

struct _DMR_PORT;
struct _LINK_OBJECT;

#define LINK_BIND_AT_INIT 0x1u
#define LINK_BIND_AT_OPEN 0x2u
#define LINK_SYSINTR_DMR 0x41u
#define LINK_EVENT_NAME TEXT("Tarnel_DMR")
#define LINK_RADIO_CHANNEL 2u
#define LINK_FUNCS_SLOTS 31u

// What LinkPoll answers: the causes still pending, as bits; 0 when none is left.
#define RX_CAUSE_1 0x1u        // served by LinkCause1
#define RX_CAUSE_DATA 0x2u     // receive data waits: the port makes a receive pass
#define RX_CAUSE_TX_FREE 0x4u  // transmit room came free: LinkWake, and writers wake
#define RX_CAUSE_8 0x8u        // served by LinkCause8

// The link's way back up: it raises comm events (EV_* bits) on the port it was
// initialised with through pfnEventNotify, which LinkInit sets to NotifyCommEvents. The
// serial core defines NotifyCommEvents (serial/dmr.h says what it locks); callable from
// any thread that holds no serial core lock.
typedef void (*PFN_EVENT_NOTIFY)(struct _DMR_PORT* pPort, DWORD dwEvents);
void NotifyCommEvents(struct _DMR_PORT* pPort, DWORD dwEvents);

typedef struct _LINK_FUNCS {
    PVOID (*LinkInit)(LPCTSTR pszIdentifier, struct _DMR_PORT* pPort);                      // 0
    BOOL (*LinkDeinit)(PVOID pCtx);                                                         // 1
    BOOL (*LinkOpen)(PVOID pCtx);                                                           // 2
    BOOL (*LinkClose)(PVOID pCtx);                                                          // 3
    DWORD (*LinkRead)(PVOID pCtx, PUCHAR pDst, LPDWORD pdwCount);                           // 4
    PVOID (*LinkIntrData)(struct _DMR_PORT* pPort);                                         // 5
    DWORD (*LinkPoll)(PVOID pCtx);                                                          // 6
    void (*LinkCause8)(PVOID pCtx);                                                         // 7
    void (*LinkCause1)(PVOID pCtx);                                                         // 8
    DWORD (*LinkRxBufSize)(PVOID pCtx);                                                     // 9
    void (*LinkWake)(PVOID pCtx);                                                           // 10
    DWORD (*LinkWrite)(PVOID pCtx, const UCHAR* pSrc, DWORD dwCount, LPDWORD pdwAccepted);  // 11
    BOOL (*LinkPowerOff)(PVOID pCtx);                                                       // 12
    BOOL (*LinkPowerOn)(PVOID pCtx);                                                        // 13
    void (*LinkClrDtr)(PVOID pCtx);                                                         // 14
    void (*LinkSetDtr)(PVOID pCtx);                                                         // 15
    void (*LinkClrRts)(PVOID pCtx);                                                         // 16
    void (*LinkSetRts)(PVOID pCtx);                                                         // 17
    BOOL (*LinkEnableIr)(PVOID pCtx, DWORD dwBaudRate);                                     // 18
    BOOL (*LinkDisableIr)(PVOID pCtx);                                                      // 19
    void (*LinkClrBreak)(PVOID pCtx);                                                       // 20
    void (*LinkSetBreak)(PVOID pCtx);                                                       // 21
    BOOL (*LinkSendChar)(PVOID pCtx, UCHAR ch);                                             // 22
    DWORD (*LinkGetStatus)(PVOID pCtx, LPCOMSTAT pComStat);                                 // 23
    void (*LinkReset)(PVOID pCtx);                                                          // 24
    void (*LinkModemStatus)(PVOID pCtx, LPDWORD pdwStatus);                                 // 25
    void (*LinkGetProps)(PVOID pCtx, LPCOMMPROP pProps);                                    // 26
    void (*LinkPurge)(PVOID pCtx, DWORD dwFlags);                                           // 27
    BOOL (*LinkSetDcb)(PVOID pCtx, LPDCB pDcb);                                             // 28
    BOOL (*LinkSetTimeouts)(PVOID pCtx, LPCOMMTIMEOUTS pTimeouts);                          // 29
    // Kept as written: the formatter splits a long pointer-to-function member unstably.
    // clang-format off
    BOOL (*LinkIoctl)(PVOID pCtx, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn, PBYTE pBufOut,
                      DWORD dwLenOut, PDWORD pdwActualOut);                                 // 30
    // clang-format on
} LINK_FUNCS, *PLINK_FUNCS;

static_assert(sizeof(LINK_FUNCS) == LINK_FUNCS_SLOTS * sizeof(void*), "31 slots");
#define LINK_SLOT(name) (offsetof(LINK_FUNCS, name) / sizeof(void*))
static_assert(LINK_SLOT(LinkInit) == 0 && LINK_SLOT(LinkDeinit) == 1 && LINK_SLOT(LinkOpen) == 2 &&
                  LINK_SLOT(LinkClose) == 3 && LINK_SLOT(LinkRead) == 4 && LINK_SLOT(LinkIntrData) == 5 &&
                  LINK_SLOT(LinkPoll) == 6 && LINK_SLOT(LinkCause8) == 7 && LINK_SLOT(LinkCause1) == 8 &&
                  LINK_SLOT(LinkRxBufSize) == 9 && LINK_SLOT(LinkWake) == 10,
              "slots 0 to 10 in order");
static_assert(LINK_SLOT(LinkWrite) == 11 && LINK_SLOT(LinkPowerOff) == 12 && LINK_SLOT(LinkPowerOn) == 13 &&
                  LINK_SLOT(LinkClrDtr) == 14 && LINK_SLOT(LinkSetDtr) == 15 && LINK_SLOT(LinkClrRts) == 16 &&
                  LINK_SLOT(LinkSetRts) == 17 && LINK_SLOT(LinkEnableIr) == 18 && LINK_SLOT(LinkDisableIr) == 19 &&
                  LINK_SLOT(LinkClrBreak) == 20,
              "slots 11 to 20 in order");
static_assert(LINK_SLOT(LinkSetBreak) == 21 && LINK_SLOT(LinkSendChar) == 22 && LINK_SLOT(LinkGetStatus) == 23 &&
                  LINK_SLOT(LinkReset) == 24 && LINK_SLOT(LinkModemStatus) == 25 && LINK_SLOT(LinkGetProps) == 26 &&
                  LINK_SLOT(LinkPurge) == 27 && LINK_SLOT(LinkSetDcb) == 28 && LINK_SLOT(LinkSetTimeouts) == 29 &&
                  LINK_SLOT(LinkIoctl) == 30,
              "slots 21 to 30 in order");

typedef struct _LINK_OBJECT_LIST {
    const char* pszModule;
    DWORD dwCount;
    struct _LINK_OBJECT* const* ppObjects;
} LINK_OBJECT_LIST, *PLINK_OBJECT_LIST;

typedef struct _LINK_OBJECT {
    const LINK_OBJECT_LIST* pList;
    DWORD dwBindFlags;
    DWORD dwSysIntr;
    LPCWSTR pszEventName;
    const LINK_FUNCS* pFuncs;
} LINK_OBJECT, *PLINK_OBJECT;

typedef struct _LINK_CONTEXT {
    COMMPROP commProps;  // set once by LinkInit
    PFN_EVENT_NOTIFY pfnEventNotify;
    struct _DMR_PORT* pPort;
    COMMTIMEOUTS timeouts;  // atomic per member; written by LinkSetTimeouts only
    DWORD dwOpenCount;      // atomic
    DWORD dwRxLost;         // atomic exchange in LinkRead
    HANDLE hWakeEvent;      // set once by LinkInit (may be null), pulsed by LinkWake
    DWORD dwConnected;      // atomic; bit 0 after the first successful LinkOpen
    CRITICAL_SECTION csLink;
} LINK_CONTEXT, *PLINK_CONTEXT;

// The module's object list (never null).
const LINK_OBJECT_LIST* LinkGetObjectList(void);
extern const LINK_FUNCS g_RadioLinkFuncs;
extern const LINK_OBJECT g_RadioLinkObject;
