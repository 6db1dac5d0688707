// PLACEHOLDER: replaced by the real implementation; exists so the module links.
#include "serial/dmr.h"
void DmrRxFlowRestore(PDMR_PORT, BOOL) {}
extern "C" DWORD DMR_Read(DWORD_PTR, LPVOID, DWORD) { return 0xFFFFFFFFu; }
