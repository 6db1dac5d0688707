// PLACEHOLDER: replaced by the real implementation; exists so the module links.
#include "serial/dmr.h"
void DmrRecomputeEventMaskAll(PDMR_PORT) {}
BOOL DmrGetWaitMask(PDMR_OPEN, PBYTE, DWORD, PDWORD) { return FALSE; }
BOOL DmrSetWaitMask(PDMR_OPEN, PBYTE, DWORD) { return FALSE; }
BOOL DmrWaitOnMask(PDMR_OPEN, PBYTE, DWORD, PDWORD) { return FALSE; }
BOOL DmrPurge(PDMR_OPEN, DWORD) { return FALSE; }
