// PLACEHOLDER: replaced by the real implementation; exists so the module links.
#include "serial/dmr.h"
extern "C" BOOL DMR_IOControl(DWORD_PTR, DWORD, PBYTE, DWORD, PBYTE, DWORD, PDWORD) { return FALSE; }
