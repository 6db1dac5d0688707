// PLACEHOLDER: replaced by the real implementation; exists so the module links.
#include "serial/dmr.h"
extern "C" DWORD DMR_Write(DWORD_PTR, LPCVOID, DWORD) { return 0xFFFFFFFFu; }
