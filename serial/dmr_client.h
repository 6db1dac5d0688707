// What an application of "DMR1:" may use beyond the standard serial control codes.
#pragma once

// Wakes the port's dispatch thread as the modem's interrupt does. No buffers; the
// context needs read or write access.
#define IOCTL_DMR_POLL 1001u

// The port's byte counts since the first open, so an application can tell what was
// lost: output a DMR_STATS (16 bytes); the context needs read or write access.
#define IOCTL_DMR_GET_STATS 1002u

typedef struct _DMR_STATS {
    DWORD dwRxTotal;      // bytes stored in the receive buffer
    DWORD dwTxTotal;      // bytes handed to the backend
    DWORD dwRxDiscarded;  // received bytes thrown away: the receive buffer was full
    DWORD dwRxLost;       // bytes the backend reported lost
} DMR_STATS, *PDMR_STATS;
