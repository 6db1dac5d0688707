// PLACEHOLDER: replaced by the real implementation; exists so the module links.
#include "sharecode/radio.h"
HANDLE g_hRadioChannel[RADIO_CHANNEL_MAX + 1];
HANDLE RadioGetHandle(DWORD) { return INVALID_HANDLE_VALUE; }
BOOL RadioRead(DWORD, LPVOID, DWORD, LPDWORD) { return FALSE; }
BOOL RadioWrite(DWORD, LPCVOID, DWORD, LPDWORD) { return FALSE; }
BOOL RadioRegister(DWORD, DWORD, LPCWSTR) { return FALSE; }
DWORD RadioGetStatus(DWORD) { return 0; }
BOOL RadioClose(DWORD) { return TRUE; }
