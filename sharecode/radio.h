// Radio channel client: one "RDO1:" handle per channel, reached only through the
// file calls, so every operation re-enters the channel device via the device manager.
//
// Concurrency: the table is written by RadioGetHandle (first use) and RadioClose;
// its user registers a channel before other threads use it and closes it after they
// stopped. Entries are read and written atomically so concurrent users of one open
// handle never see a torn value.
#pragma once

#include "ce/windows.h"
#include "dpram/rdo_client.h"  // the bind record

#define RADIO_CHANNEL_MIN 1u
#define RADIO_CHANNEL_MAX 6u

// Source name and line number of the client's error line when "RDO1:" cannot be opened.
#define RADIO_SOURCE_NAME TEXT("sharecode/radio")
#define RADIO_OPEN_ERROR_LINE 228

// Indexed by the channel number itself; entry 0 is never used. Each entry holds 0
// (never opened, or closed), INVALID_HANDLE_VALUE (the last open failed) or an open
// handle of "RDO1:". Atomic: read with InterlockedCompareExchangePointer(e, 0, 0),
// changed only by InterlockedCompareExchangePointer (RadioGetHandle, RadioClose).
extern HANDLE g_hRadioChannel[RADIO_CHANNEL_MAX + 1];

// Fills the bind record for code 0x64: the whole record zeroed, then channel, param and
// the name with its terminator (a lone 0 code unit for NULL). FALSE, with the record
// left zeroed, when the name has no terminator within its RDO_BIND_NAME_UNITS units.
BOOL RadioBuildBindInfo(PRDO_BIND_INFO pInfo, DWORD dwChannel, DWORD dwParam, LPCWSTR pszName);

HANDLE RadioGetHandle(DWORD dwChannel);
BOOL RadioRead(DWORD dwChannel, LPVOID pDst, DWORD dwSize, LPDWORD pdwRead);
BOOL RadioWrite(DWORD dwChannel, LPCVOID pSrc, DWORD dwSize, LPDWORD pdwWritten);
BOOL RadioRegister(DWORD dwChannel, DWORD dwParam, LPCWSTR pszName);
DWORD RadioGetStatus(DWORD dwChannel);
BOOL RadioClose(DWORD dwChannel);
