// PLACEHOLDER: replaced by the real implementation; exists so the module links.
#include "serial/dmr.h"
BOOL DispatchStart(PDMR_PORT) { return FALSE; }
BOOL DispatchStop(PDMR_PORT) { return TRUE; }
DWORD DispatchMain(LPVOID) { return 0; }
void DispatchService(PDMR_PORT) {}
void NotifyCommEvents(PDMR_PORT, DWORD) {}
