// CE serial-port records, bit values and control codes, plus the application-side
// serial functions (implemented over DeviceIoControl).
#pragma once

#include "ce/device.h"

// Fixes the binary contract between an application and a serial driver. The functions at the end
// take these records and values, and requests reach the device through DeviceIoControl as a
// numeric code plus plain byte buffers, so both sides must agree on each offset and bit. Static
// asserts stop the build when a record's size or a checked offset moves. Configuration is best
// changed by reading the current DCB or COMMTIMEOUTS, editing fields and writing it back, which
// keeps the settings the caller did not mean to touch.
typedef struct _DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    // Fills the flag word: the fields above take 15 bits (0 to 14), so 15 + 17 = 32. A new flag
    // must take its bits from here, or the word spills over and moves every later field.
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
} DCB, *LPDCB;
static_assert(sizeof(DCB) == 28, "DCB is 28 bytes");
// offsetof cannot name a bit-field, so the flag word is pinned by its neighbours: BaudRate ends at
// 8 and wReserved starts at 12, leaving exactly four bytes for the flags.
static_assert(offsetof(DCB, BaudRate) == 4 && offsetof(DCB, wReserved) == 12, "DCB head");
static_assert(offsetof(DCB, XonLim) == 14 && offsetof(DCB, XoffLim) == 16, "DCB limits");
static_assert(offsetof(DCB, ByteSize) == 18 && offsetof(DCB, StopBits) == 20, "DCB framing");
static_assert(offsetof(DCB, XonChar) == 21 && offsetof(DCB, EvtChar) == 25, "DCB characters");
static_assert(offsetof(DCB, wReserved1) == 26, "DCB tail");

// Bit positions inside the DCB flag word (the third DWORD).
#define DCB_FLAGS_OFFSET 8
// Bits 15 to 31, the ones fDummy2 covers. It must change together with that field's width.
#define DCB_RESERVED_FLAG_MASK 0xFFFF8000u

#define DTR_CONTROL_DISABLE 0x00
#define DTR_CONTROL_ENABLE 0x01
#define DTR_CONTROL_HANDSHAKE 0x02
#define RTS_CONTROL_DISABLE 0x00
#define RTS_CONTROL_ENABLE 0x01
#define RTS_CONTROL_HANDSHAKE 0x02
// The largest value the two-bit fRtsControl can hold; the DTR list stops at 2.
#define RTS_CONTROL_TOGGLE 0x03

#define NOPARITY 0
#define ODDPARITY 1
#define EVENPARITY 2
#define MARKPARITY 3
#define SPACEPARITY 4
// These are codes, not counts: one stop bit is 0, and the value 1 means one and a half.
#define ONESTOPBIT 0
#define ONE5STOPBITS 1
#define TWOSTOPBITS 2

#define CBR_110 110
#define CBR_300 300
#define CBR_1200 1200
#define CBR_2400 2400
#define CBR_4800 4800
#define CBR_9600 9600
#define CBR_19200 19200
#define CBR_38400 38400
#define CBR_57600 57600
#define CBR_115200 115200

// Times are in milliseconds. By the Win32 rule a total timeout is multiplier * bytes requested +
// constant, so a 10-byte read with multiplier 2 and constant 50 may take 70 ms. The interval
// timeout instead limits the gap between two received bytes.
typedef struct _COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
} COMMTIMEOUTS, *LPCOMMTIMEOUTS;
static_assert(sizeof(COMMTIMEOUTS) == 20, "COMMTIMEOUTS is 20 bytes");
static_assert(offsetof(COMMTIMEOUTS, WriteTotalTimeoutConstant) == 16, "COMMTIMEOUTS layout");

typedef struct _COMMPROP {
    WORD wPacketLength;
    WORD wPacketVersion;
    DWORD dwServiceMask;
    DWORD dwReserved1;
    DWORD dwMaxTxQueue;
    DWORD dwMaxRxQueue;
    DWORD dwMaxBaud;
    DWORD dwProvSubType;
    DWORD dwProvCapabilities;
    DWORD dwSettableParams;
    DWORD dwSettableBaud;
    WORD wSettableData;
    WORD wSettableStopParity;
    DWORD dwCurrentTxQueue;
    DWORD dwCurrentRxQueue;
    DWORD dwProvSpec1;
    DWORD dwProvSpec2;
    // Ends at byte 62, and alignment pads the record to 64. Clear the whole record before filling
    // it, so that the two padding bytes don't carry stale memory to the caller.
    WCHAR wcProvChar[1];
} COMMPROP, *LPCOMMPROP;
static_assert(sizeof(COMMPROP) == 64, "COMMPROP is 64 bytes");
static_assert(offsetof(COMMPROP, dwServiceMask) == 4 && offsetof(COMMPROP, dwMaxBaud) == 20, "COMMPROP head");
static_assert(offsetof(COMMPROP, wSettableData) == 40 && offsetof(COMMPROP, wSettableStopParity) == 42,
              "COMMPROP settables");
static_assert(offsetof(COMMPROP, dwCurrentTxQueue) == 44 && offsetof(COMMPROP, wcProvChar) == 60, "COMMPROP tail");

typedef struct _COMSTAT {
    DWORD fCtsHold : 1;
    DWORD fDsrHold : 1;
    DWORD fRlsdHold : 1;
    DWORD fXoffHold : 1;
    DWORD fXoffSent : 1;
    DWORD fEof : 1;
    DWORD fTxim : 1;
    // 7 flags + 25 reserved bits make one full DWORD, which keeps cbInQue at offset 4.
    DWORD fReserved : 25;
    DWORD cbInQue;
    DWORD cbOutQue;
} COMSTAT, *LPCOMSTAT;
static_assert(sizeof(COMSTAT) == 12, "COMSTAT is 12 bytes");
static_assert(offsetof(COMSTAT, cbInQue) == 4 && offsetof(COMSTAT, cbOutQue) == 8, "COMSTAT layout");

// Joins in one buffer the two results ClearCommError hands out through separate pointers.
typedef struct _SERIAL_DEV_STATUS {
    DWORD Errors;
    COMSTAT ComStat;
} SERIAL_DEV_STATUS, *PSERIAL_DEV_STATUS;
static_assert(sizeof(SERIAL_DEV_STATUS) == 16, "SERIAL_DEV_STATUS is 16 bytes");
static_assert(offsetof(SERIAL_DEV_STATUS, ComStat) == 4, "SERIAL_DEV_STATUS layout");

typedef struct _SERIAL_QUEUE_SIZES {
    DWORD cbInQueue;
    DWORD cbOutQueue;
} SERIAL_QUEUE_SIZES, *PSERIAL_QUEUE_SIZES;
static_assert(sizeof(SERIAL_QUEUE_SIZES) == 8, "SERIAL_QUEUE_SIZES is 8 bytes");

// Comm events.
#define EV_RXCHAR 0x0001u
// Each event is a single bit, so a wait mask is an OR of them and one wait can report several at
// once.
#define EV_RXFLAG 0x0002u
#define EV_TXEMPTY 0x0004u
#define EV_CTS 0x0008u
#define EV_DSR 0x0010u
#define EV_RLSD 0x0020u
#define EV_BREAK 0x0040u
#define EV_ERR 0x0080u
#define EV_RING 0x0100u
#define EV_PERR 0x0200u
#define EV_RX80FULL 0x0400u
#define EV_EVENT1 0x0800u
#define EV_EVENT2 0x1000u
#define EV_POWER 0x2000u

// Purge.
#define PURGE_TXABORT 0x0001u
// The ABORT bits end pending transfers, while the CLEAR bits discard queued bytes; they combine
// freely in one call.
#define PURGE_RXABORT 0x0002u
#define PURGE_TXCLEAR 0x0004u
#define PURGE_RXCLEAR 0x0008u

// Line errors.
#define CE_RXOVER 0x0001u
#define CE_OVERRUN 0x0002u
#define CE_RXPARITY 0x0004u
#define CE_FRAME 0x0008u
#define CE_BREAK 0x0010u
#define CE_TXFULL 0x0100u
#define CE_PTO 0x0200u
#define CE_IOE 0x0400u
#define CE_DNS 0x0800u
#define CE_OOP 0x1000u
#define CE_MODE 0x8000u

// Modem status.
#define MS_CTS_ON 0x0010u
// The four line states sit in bits 4 to 7, the same places as in the modem status register of a
// 16550-type UART.
#define MS_DSR_ON 0x0020u
#define MS_RING_ON 0x0040u
#define MS_RLSD_ON 0x0080u

// Properties.
#define SP_SERIALCOMM 0x00000001u
#define PST_RS232 0x00000001u
// Capability bits, not rates: the DCB's BaudRate takes the CBR_ number (9600), whereas COMMPROP's
// baud fields take these (0x800).
#define BAUD_075 0x00000001u
#define BAUD_9600 0x00000800u
#define BAUD_115200 0x00020000u
#define BAUD_USER 0x10000000u
#define PCF_DTRDSR 0x0001u
#define PCF_RTSCTS 0x0002u
#define PCF_RLSD 0x0004u
#define PCF_PARITY_CHECK 0x0008u
#define PCF_XONXOFF 0x0010u
#define PCF_SETXCHAR 0x0020u
#define PCF_TOTALTIMEOUTS 0x0040u
#define PCF_INTTIMEOUTS 0x0080u
#define PCF_SPECIALCHARS 0x0100u
#define PCF_16BITMODE 0x0200u
#define SP_PARITY 0x0001u
#define SP_BAUD 0x0002u
#define SP_DATABITS 0x0004u
#define SP_STOPBITS 0x0008u
#define SP_HANDSHAKING 0x0010u
#define SP_PARITY_CHECK 0x0020u
#define SP_RLSD 0x0040u
// Bit n stands for 5 + n data bits, so 8 bits gives 1 << 3 = 0x0008.
#define DATABITS_5 0x0001u
#define DATABITS_6 0x0002u
#define DATABITS_7 0x0004u
#define DATABITS_8 0x0008u
#define STOPBITS_10 0x0001u
#define STOPBITS_15 0x0002u
#define STOPBITS_20 0x0004u
// Shares wSettableStopParity with the STOPBITS_ bits, which stay in the low byte. Each bit is
// 0x0100 shifted by the DCB parity code: EVENPARITY is 2, giving 0x0400.
#define PARITY_NONE 0x0100u
#define PARITY_ODD 0x0200u
#define PARITY_EVEN 0x0400u
#define PARITY_MARK 0x0800u
#define PARITY_SPACE 0x1000u

// Serial control codes: device type 0x1B, functions 1..23, buffered, any access.
#define SERIAL_CTL(fn) CTL_CODE(FILE_DEVICE_SERIAL_PORT, (fn), METHOD_BUFFERED, FILE_ANY_ACCESS)
// The function number lands at bit 2 because the method takes the two bits below it: (0x1B << 16)
// | (1 << 2) = 0x001B0004. Consecutive codes are therefore 4 apart.
#define IOCTL_SERIAL_SET_BREAK_ON SERIAL_CTL(1)
#define IOCTL_SERIAL_SET_BREAK_OFF SERIAL_CTL(2)
#define IOCTL_SERIAL_SET_DTR SERIAL_CTL(3)
#define IOCTL_SERIAL_CLR_DTR SERIAL_CTL(4)
#define IOCTL_SERIAL_SET_RTS SERIAL_CTL(5)
#define IOCTL_SERIAL_CLR_RTS SERIAL_CTL(6)
#define IOCTL_SERIAL_SET_XOFF SERIAL_CTL(7)
#define IOCTL_SERIAL_SET_XON SERIAL_CTL(8)
#define IOCTL_SERIAL_GET_WAIT_MASK SERIAL_CTL(9)
#define IOCTL_SERIAL_SET_WAIT_MASK SERIAL_CTL(10)
#define IOCTL_SERIAL_WAIT_ON_MASK SERIAL_CTL(11)
#define IOCTL_SERIAL_GET_COMMSTATUS SERIAL_CTL(12)
#define IOCTL_SERIAL_GET_MODEMSTATUS SERIAL_CTL(13)
#define IOCTL_SERIAL_GET_PROPERTIES SERIAL_CTL(14)
#define IOCTL_SERIAL_SET_TIMEOUTS SERIAL_CTL(15)
#define IOCTL_SERIAL_GET_TIMEOUTS SERIAL_CTL(16)
#define IOCTL_SERIAL_PURGE SERIAL_CTL(17)
#define IOCTL_SERIAL_SET_QUEUE_SIZE SERIAL_CTL(18)
#define IOCTL_SERIAL_IMMEDIATE_CHAR SERIAL_CTL(19)
#define IOCTL_SERIAL_GET_DCB SERIAL_CTL(20)
#define IOCTL_SERIAL_SET_DCB SERIAL_CTL(21)
#define IOCTL_SERIAL_ENABLE_IR SERIAL_CTL(22)
#define IOCTL_SERIAL_DISABLE_IR SERIAL_CTL(23)
static_assert(IOCTL_SERIAL_SET_BREAK_ON == 0x001B0004u, "serial code base");
// 23 << 2 = 0x5C. With the check above, this pins both ends of the range.
static_assert(IOCTL_SERIAL_DISABLE_IR == 0x001B005Cu, "serial code top");

// EscapeCommFunction.
#define SETXOFF 1
// A numbering of its own, neither bits nor control-code functions: SETRTS is 3 but the code that
// sets RTS is function 5, so values need mapping, not shifting. 7 is unused here.
#define SETXON 2
#define SETRTS 3
#define CLRRTS 4
#define SETDTR 5
#define CLRDTR 6
#define SETBREAK 8
#define CLRBREAK 9
#define SETIR 10
#define CLRIR 11

// Application-side serial functions; each is one or two DeviceIoControl calls.
extern "C" {
BOOL GetCommState(HANDLE hFile, LPDCB lpDCB);
BOOL SetCommState(HANDLE hFile, LPDCB lpDCB);
BOOL GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts);
BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts);
BOOL GetCommMask(HANDLE hFile, LPDWORD lpEvtMask);
BOOL SetCommMask(HANDLE hFile, DWORD dwEvtMask);
// Reports events from the mask chosen with SetCommMask, so set the mask before waiting.
BOOL WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped);
BOOL PurgeComm(HANDLE hFile, DWORD dwFlags);
BOOL ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat);
BOOL EscapeCommFunction(HANDLE hFile, DWORD dwFunc);
BOOL GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat);
BOOL GetCommProperties(HANDLE hFile, LPCOMMPROP lpCommProp);
BOOL TransmitCommChar(HANDLE hFile, char cChar);
BOOL SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue);
}
