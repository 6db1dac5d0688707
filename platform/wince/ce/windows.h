// "ce/windows.h" for the compile check against a real Windows SDK: the SDK's own
// headers, then the CE declarations that desktop Windows lacks. Only the check puts
// this directory on the include path; the host builds use platform/include.
#pragma once

#include <windows.h>

#include "ce_only.h"
