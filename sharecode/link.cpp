// PLACEHOLDER: replaced by the real implementation; exists so the module links.
#include "sharecode/link.h"
const LINK_FUNCS g_RadioLinkFuncs = {};
extern const LINK_OBJECT_LIST g_RadioLinkList;
const LINK_OBJECT g_RadioLinkObject = {&g_RadioLinkList, LINK_BIND_AT_OPEN, LINK_SYSINTR_DMR, LINK_EVENT_NAME, &g_RadioLinkFuncs};
static LINK_OBJECT* const s_objects[] = {const_cast<LINK_OBJECT*>(&g_RadioLinkObject)};
const LINK_OBJECT_LIST g_RadioLinkList = {"tarnel_DMR.dll", 1, s_objects};
const LINK_OBJECT_LIST* LinkGetObjectList(void) { return &g_RadioLinkList; }
void LinkSetObjectListForTest(const LINK_OBJECT_LIST*) {}
