// PLACEHOLDER: replaced by the real implementation; exists so the module links.
#include "serial/dmr.h"
extern "C" {
DWORD_PTR DMR_Init(LPCTSTR, LPCVOID) { return 0; }
BOOL DMR_Deinit(DWORD_PTR) { return FALSE; }
}
