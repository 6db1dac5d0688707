// Test support for the backend: what tests may set that product code never does.
// Nothing here is called by the module itself.
#pragma once

#include "sharecode/link.h"

// Puts another object list in place of the radio backend's for LinkGetObjectList
// (null restores it). Atomic; set it before the port is initialised.
void LinkSetObjectListForTest(const LINK_OBJECT_LIST* pList);
