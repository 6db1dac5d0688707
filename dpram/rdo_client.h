// What a client of the channel device "RDO1:" needs: its name, its control codes, the
// status bits of code 0x65 and the bind record of code 0x64. The backend and the host
// tools include this; the device's records and globals stay private to it.
#pragma once

#include <cstddef>

#include "ce/windows.h"

#define RDO_DEVICE_NAME TEXT("RDO1:")
#define RDO_MAX_OPENS 7u  // handles open at once; one more is refused

// ---- control codes ----
#define IOCTL_RDO_BIND_CHANNEL 0x64u
#define IOCTL_RDO_GET_STATUS 0x65u
#define IOCTL_RDO_DUMP_BUFFERS 0x6Du
#define IOCTL_RDO_START_THREAD 0xC9u
#define IOCTL_RDO_NOTIFY_A 0xCAu
#define IOCTL_RDO_NOTIFY_A2 0xCBu
#define IOCTL_RDO_NOTIFY_B 0xCCu
#define IOCTL_RDO_PRINT_STATS 0x12Du
#define IOCTL_RDO_RESET_STATS 0x12Eu
#define IOCTL_RDO_DUMP_REGS 0x12Fu

// ---- the status word of code 0x65 ----
#define RDO_STATUS_RX_READY 0x2u
#define RDO_STATUS_TX_FREED 0x4u

// ---- the bind record of code 0x64 (the device reads its first DWORD, the channel) ----
#define RDO_BIND_NAME_UNITS 20u

typedef struct _RDO_BIND_INFO {
    DWORD dwChannel;
    DWORD dwParam;
    WCHAR szName[RDO_BIND_NAME_UNITS];
} RDO_BIND_INFO, *PRDO_BIND_INFO;
static_assert(sizeof(RDO_BIND_INFO) == 48, "bind record is 48 bytes");
static_assert(offsetof(RDO_BIND_INFO, dwParam) == 4 && offsetof(RDO_BIND_INFO, szName) == 8, "bind record layout");
