// PLACEHOLDER: replaced by the real implementation; exists so the module links.
#include "dpram/rdo.h"
volatile UCHAR* g_pDpram = (volatile UCHAR*)(uintptr_t)DPRAM_BUS_ADDR;
volatile UCHAR* g_pCtrlRegs = (volatile UCHAR*)(uintptr_t)CTRL_BUS_ADDR;
DWORD g_dwRxTail[RDO_CHANNELS];
DWORD g_dwTxHead[RDO_CHANNELS];
DWORD g_dwLastTxTail[RDO_CHANNELS];
DWORD g_dwTxFIFOFullCnt;
DWORD g_dwRxFIFORemainCnt;
DWORD g_dwTotalTxCnt[5];
DWORD g_dwTotalRxCnt[5];
DWORD RdoChannelWrite(DWORD, const BYTE*, DWORD) { return 0; }
DWORD RdoChannelRead(DWORD, BYTE*, DWORD) { return 0; }
void RdoNotifyModem(void) {}
