// The CE API surface the module is written against: the only platform header the
// driver sources include. A build against a real SDK maps it onto the SDK's headers
// instead (platform/wince/ce/windows.h).
#pragma once

#include "ce/device.h"
#include "ce/hwaccess.h"
#include "ce/kernel.h"
#include "ce/registry.h"
#include "ce/serial.h"
#include "ce/types.h"
