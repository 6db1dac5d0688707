// Emulated application processes: each thread carries the id of the process it acts
// for, so handles it opens can be closed when that process ends. Threads made by
// CreateThread start in their creator's process.
#include "host/kernel.h"

namespace host {
namespace {
thread_local DWORD t_process = 0;
}

void SetCurrentProcess(DWORD processId) { t_process = processId; }
DWORD CurrentProcess() { return t_process; }

}  // namespace host
