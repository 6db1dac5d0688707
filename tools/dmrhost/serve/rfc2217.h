// The network serial port protocol of `dmrhost serve`: Telnet framing (through
// libtelnet) with the Com Port Control option, as a state machine without I/O.
//
// Bytes from the client go in through Receive(); what they ask for comes out as calls
// on a Device (data for the port, settings to apply, answers to read back), and every
// byte for the client collects in Output(). One thread drives an instance at a time;
// it holds no lock and starts no thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ce/windows.h"

struct telnet_t;
union telnet_event_t;

namespace dmrhost::rfc2217 {

constexpr uint8_t kComPortOption = 44;
constexpr uint8_t kServerOffset = 100;  // the server's answer to command N is N + 100
// A COM-PORT subnegotiation longer than this is ignored (libtelnet itself stops
// buffering at 16 KiB, which ends the session).
constexpr size_t kMaxCommandSize = 256;

// Client-to-server command codes.
enum Command : uint8_t {
    kSignature = 0,
    kSetBaudRate = 1,
    kSetDataSize = 2,
    kSetParity = 3,
    kSetStopSize = 4,
    kSetControl = 5,
    kNotifyLineState = 6,
    kNotifyModemState = 7,
    kFlowSuspend = 8,
    kFlowResume = 9,
    kSetLineStateMask = 10,
    kSetModemStateMask = 11,
    kPurgeData = 12,
};

// The side that owns the serial port. Each setter gets the client's request (0: only
// a query) and returns what the port holds afterwards, read back; nullopt sends no
// answer (a value that means nothing).
class Device {
public:
    virtual ~Device() = default;
    virtual void Data(const uint8_t* p, size_t n) = 0;  // client bytes, IACs undoubled
    virtual std::optional<uint32_t> BaudRate(uint32_t request) = 0;
    virtual std::optional<uint8_t> DataSize(uint8_t request) = 0;
    virtual std::optional<uint8_t> Parity(uint8_t request) = 0;    // protocol codes
    virtual std::optional<uint8_t> StopSize(uint8_t request) = 0;  // protocol codes
    virtual std::optional<uint8_t> Control(uint8_t request) = 0;   // protocol codes
    virtual std::optional<uint8_t> Purge(uint8_t request) = 0;     // 1 receive, 2 transmit, 3 both
    virtual void Suspend(bool suspended) = 0;                      // stop / restart sending data to the client
    virtual uint8_t ModemState() = 0;                              // the modem-state byte, no delta bits
    // A line for the log; `verbose` lines are shown only with --verbose.
    virtual void Log(const std::string& line, bool verbose) = 0;
};

class Protocol {
public:
    Protocol(Device& device, std::string signature);
    ~Protocol();
    Protocol(const Protocol&) = delete;
    Protocol& operator=(const Protocol&) = delete;

    // Our offers: BINARY both ways, SUPPRESS-GO-AHEAD both ways, WILL COM-PORT-OPTION.
    void Start();
    void Receive(const uint8_t* p, size_t n);
    // Port bytes for the client, 0xFF doubled.
    void SendData(const uint8_t* p, size_t n);
    // `state` carries the delta bits; sent when a delta bit is in the client's mask.
    void NotifyModemState(uint8_t state);
    // Sent when a bit of `state` is in the client's mask.
    void NotifyLineState(uint8_t state);

    // Bytes for the client; the caller removes what it sent.
    std::string& Output() { return out_; }
    // The stream can no longer be trusted (libtelnet gave up, or the client started
    // something never negotiated); the session should end. Nothing goes in or out after.
    bool Failed() const { return !failure_.empty(); }
    const std::string& Failure() const { return failure_; }
    bool ComPortActive() const { return usComPort_ || himComPort_; }
    uint8_t ModemStateMask() const { return modemMask_; }
    uint8_t LineStateMask() const { return lineMask_; }

private:
    static void OnEvent(telnet_t*, telnet_event_t* ev, void* self);
    void Event(telnet_event_t* ev);
    void Negotiated(const char* verb, unsigned char option, bool* flag, bool on);
    void ComPortCommand(const uint8_t* p, size_t n);
    bool ComPortCommandAcceptable(size_t n);
    bool WrongLength(uint8_t code, size_t len, size_t want);  // logs the mismatch
    void Answer(uint8_t code, std::optional<uint8_t> r);      // a reply when the device gave one
    void SetBaudRate(const uint8_t* v);
    void SetMask(uint8_t code, uint8_t value, uint8_t* mask);
    void PurgeData(uint8_t what);
    void Reply(uint8_t command, const uint8_t* value, size_t n);
    void Fail(const std::string& why);

    Device& device_;
    std::string signature_;
    telnet_t* telnet_ = nullptr;
    std::string out_;
    std::string failure_;
    bool usComPort_ = false, himComPort_ = false;
    bool announced_ = false;                      // the first modem state went out
    uint8_t modemMask_ = 0xFF, lineMask_ = 0x00;  // the protocol's defaults
};

// ---------------------------------------------------------------- port translations
// Modem-state byte from GetCommModemStatus bits now and at the last notice: CD 0x80,
// RI 0x40, DSR 0x20, CTS 0x10, delta CD 0x08, RI trailing edge 0x04, delta DSR 0x02,
// delta CTS 0x01.
uint8_t ModemStateByte(DWORD now, DWORD before);
// Line-state byte from ClearCommError's error bits and a break seen: break 0x10,
// framing 0x08, parity 0x04, overrun 0x02.
uint8_t LineStateByte(DWORD errors, bool breakSeen);

// Protocol parity 1..5 and stop size 1..3 as DCB values and back; nullopt for codes
// outside the protocol.
std::optional<BYTE> DcbParity(uint8_t code);
uint8_t ParityCode(BYTE dcbParity);
std::optional<BYTE> DcbStopBits(uint8_t code);
uint8_t StopSizeCode(BYTE dcbStopBits);

// SET-CONTROL. Changes *dcb for the requests that live in the DCB (flow control both
// ways, DTR and RTS); false for queries, break, the flow controls the port does not
// have (DCD and DSR) and unknown codes. The outbound modes (1 to 3) are one choice, and
// so are the inbound ones (14, 15, 16, 18).
bool ControlToDcb(uint8_t request, DCB* dcb);
// The answer to `request` from the settings the port holds: the state of the group
// the request belongs to; for a code outside every group, the outbound flow control.
uint8_t ControlAnswer(uint8_t request, const DCB& dcb, bool breakOn);

}  // namespace dmrhost::rfc2217
