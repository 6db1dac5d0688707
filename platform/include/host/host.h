// Every host-only header of the platform at once, for callers not yet moved to the one
// they need. The module never includes any of them.
#pragma once

#include "host/board.h"
#include "host/debug.h"
#include "host/devices.h"
#include "host/kernel.h"
#include "host/registry.h"
#include "host/spin.h"
#include "host/strings.h"
