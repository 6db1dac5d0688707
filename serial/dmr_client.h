// What an application of "DMR1:" may use beyond the standard serial control codes.
#pragma once

// Wakes the port's dispatch thread as the modem's interrupt does. No buffers; the
// context needs read or write access.
#define IOCTL_DMR_POLL 1001u
