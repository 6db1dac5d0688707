// Last error, one value per thread as on CE.
#include "ce/kernel.h"

namespace {
thread_local DWORD t_lastError = 0;
}

extern "C" {
void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }
DWORD GetLastError(void) { return t_lastError; }
}
