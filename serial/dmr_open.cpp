// PLACEHOLDER: replaced by the real implementation; exists so the module links.
#include "serial/dmr.h"
void DmrReleaseCalls(PDMR_OPEN) {}
extern "C" {
DWORD_PTR DMR_Open(DWORD_PTR, DWORD, DWORD) { return 0; }
BOOL DMR_Close(DWORD_PTR) { return FALSE; }
DWORD DMR_Seek(DWORD_PTR, LONG, DWORD) { return 0xFFFFFFFFu; }
BOOL DMR_PowerUp(DWORD_PTR) { return TRUE; }
BOOL DMR_PowerDown(DWORD_PTR) { return TRUE; }
}
