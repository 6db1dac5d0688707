// PLACEHOLDER: replaced by the real implementation; exists so the module links.
#include "dpram/rdo.h"
extern "C" {
DWORD_PTR RDO_Init(LPCTSTR, LPCVOID) { return 0; }
BOOL RDO_Deinit(DWORD_PTR) { return FALSE; }
DWORD_PTR RDO_Open(DWORD_PTR, DWORD, DWORD) { return 0; }
BOOL RDO_Close(DWORD_PTR) { return FALSE; }
DWORD RDO_Read(DWORD_PTR, LPVOID, DWORD) { return 0xFFFFFFFFu; }
DWORD RDO_Write(DWORD_PTR, LPCVOID, DWORD) { return 0xFFFFFFFFu; }
DWORD RDO_Seek(DWORD_PTR, LONG, DWORD) { return 0; }
void RDO_PowerUp(DWORD_PTR) {}
void RDO_PowerDown(DWORD_PTR) {}
BOOL RDO_IOControl(DWORD_PTR, DWORD, PBYTE, DWORD, PBYTE, DWORD, PDWORD) { return FALSE; }
}
