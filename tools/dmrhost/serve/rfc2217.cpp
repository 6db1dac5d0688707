#include "serve/rfc2217.h"

#include <libtelnet.h>

#include <cstdio>
#include <cstring>

namespace dmrhost::rfc2217 {
namespace {

// What we take part in: the rest is refused by libtelnet (DONT / WONT), which keeps
// the RFC 1143 states, so a negotiation never loops.
const telnet_telopt_t kOptions[] = {
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {kComPortOption, TELNET_WILL, TELNET_DO},
    {-1, 0, 0},
};

std::string OptionName(unsigned char option) {
    switch (option) {
        case TELNET_TELOPT_BINARY:
            return "BINARY";
        case TELNET_TELOPT_SGA:
            return "SUPPRESS-GO-AHEAD";
        case TELNET_TELOPT_ECHO:
            return "ECHO";
        case kComPortOption:
            return "COM-PORT-OPTION";
        default:
            return "option " + std::to_string(option);
    }
}

std::string Printable(const uint8_t* p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n && i < 80; ++i) s += (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '.';
    return s;
}

}  // namespace

Protocol::Protocol(Device& device, std::string signature) : device_(device), signature_(std::move(signature)) {
    telnet_ = telnet_init(kOptions, &Protocol::OnEvent, 0, this);
}

Protocol::~Protocol() {
    if (telnet_) telnet_free(telnet_);
}

void Protocol::Start() {
    if (!telnet_) return Fail("out of memory for the telnet state");
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet_, TELNET_WILL, kComPortOption);
}

void Protocol::Receive(const uint8_t* p, size_t n) {
    if (Failed() || !telnet_ || n == 0) return;
    telnet_recv(telnet_, reinterpret_cast<const char*>(p), n);
}

void Protocol::SendData(const uint8_t* p, size_t n) {
    if (Failed() || !telnet_ || n == 0) return;
    telnet_send(telnet_, reinterpret_cast<const char*>(p), n);
}

void Protocol::NotifyModemState(uint8_t state) {
    if (Failed() || !ComPortActive()) return;
    if ((state & modemMask_ & 0x0F) == 0) return;  // no change the client asked to hear of
    const uint8_t v = state & modemMask_;
    Reply(kNotifyModemState, &v, 1);
}

void Protocol::NotifyLineState(uint8_t state) {
    if (Failed() || !ComPortActive()) return;
    const uint8_t v = state & lineMask_;
    if (v != 0) Reply(kNotifyLineState, &v, 1);
}

void Protocol::OnEvent(telnet_t*, telnet_event_t* ev, void* self) { static_cast<Protocol*>(self)->Event(ev); }

void Protocol::Event(telnet_event_t* ev) {
    // After a failure libtelnet may still hand over the rest of the buffer in hand;
    // none of it goes anywhere.
    if (Failed()) return;
    switch (ev->type) {
        case TELNET_EV_DATA:
            device_.Data(reinterpret_cast<const uint8_t*>(ev->data.buffer), ev->data.size);
            break;
        case TELNET_EV_SEND:
            out_.append(ev->data.buffer, ev->data.size);
            break;
        case TELNET_EV_DO:
            Negotiated("DO", ev->neg.telopt, ev->neg.telopt == kComPortOption ? &usComPort_ : nullptr, true);
            break;
        case TELNET_EV_DONT:
            Negotiated("DONT", ev->neg.telopt, ev->neg.telopt == kComPortOption ? &usComPort_ : nullptr, false);
            break;
        case TELNET_EV_WILL:
            Negotiated("WILL", ev->neg.telopt, ev->neg.telopt == kComPortOption ? &himComPort_ : nullptr, true);
            break;
        case TELNET_EV_WONT:
            Negotiated("WONT", ev->neg.telopt, ev->neg.telopt == kComPortOption ? &himComPort_ : nullptr, false);
            break;
        case TELNET_EV_SUBNEGOTIATION:
            if (ev->sub.telopt != kComPortOption) {
                device_.Log("ignored a subnegotiation for " + OptionName(ev->sub.telopt), true);
                break;
            }
            ComPortCommand(reinterpret_cast<const uint8_t*>(ev->sub.buffer), ev->sub.size);
            break;
        case TELNET_EV_IAC:
            device_.Log("ignored telnet command " + std::to_string(ev->iac.cmd), true);
            break;
        case TELNET_EV_COMPRESS:
            // libtelnet inflates the input once a client sends the compression marker,
            // negotiated or not; we never offered it.
            if (ev->compress.state) Fail("the client started compression, which was never negotiated");
            break;
        case TELNET_EV_WARNING:
            // A bad byte sequence is skipped and the stream goes on; a subnegotiation
            // past libtelnet's buffer (or a failed allocation) is not, because libtelnet
            // would take the rest of it for data. Its warnings carry no dependable
            // error code (often 0, sometimes never set), so the text tells them apart.
            if (std::strstr(ev->error.msg, "buffer") || std::strstr(ev->error.msg, "alloc"))
                Fail(std::string("telnet: ") + ev->error.msg);
            else
                device_.Log(std::string("telnet: ") + ev->error.msg, false);
            break;
        case TELNET_EV_ERROR:
            Fail(std::string("telnet: ") + ev->error.msg);
            break;
        default:  // ZMP, TTYPE, ENVIRON, MSSP: options we refused
            device_.Log("ignored a subnegotiation for an option that was refused", true);
            break;
    }
}

void Protocol::Negotiated(const char* verb, unsigned char option, bool* flag, bool on) {
    device_.Log(std::string("client ") + verb + " " + OptionName(option), true);
    if (!flag) return;
    *flag = on;
    // A client learns the modem lines only from our notices: the first goes out as
    // soon as the option is on, whichever side agreed first.
    if (on && !announced_) {
        announced_ = true;
        const uint8_t v = device_.ModemState() & modemMask_;
        Reply(kNotifyModemState, &v, 1);
    }
}

void Protocol::Reply(uint8_t command, const uint8_t* value, size_t n) {
    std::string sb(1, static_cast<char>(command + kServerOffset));
    sb.append(reinterpret_cast<const char*>(value), n);
    // libtelnet doubles 0xFF inside the value.
    telnet_subnegotiation(telnet_, kComPortOption, sb.data(), sb.size());
}

void Protocol::Fail(const std::string& why) {
    if (failure_.empty()) failure_ = why;
}

// A COM-PORT command is taken only once the option is agreed, and only of a sane size.
bool Protocol::ComPortCommandAcceptable(size_t n) {
    if (!ComPortActive()) {
        device_.Log("COM-PORT command before the option was agreed; ignored", false);
        return false;
    }
    if (n == 0) {
        device_.Log("empty COM-PORT subnegotiation; ignored", false);
        return false;
    }
    if (n > kMaxCommandSize) {
        device_.Log("COM-PORT command of " + std::to_string(n) + " bytes; ignored", false);
        return false;
    }
    return true;
}

bool Protocol::WrongLength(uint8_t code, size_t len, size_t want) {
    if (len == want) return false;
    device_.Log("COM-PORT command " + std::to_string(code) + " with " + std::to_string(len) +
                    " value bytes instead of " + std::to_string(want) + "; ignored",
                false);
    return true;
}

void Protocol::Answer(uint8_t code, std::optional<uint8_t> r) {
    if (r) Reply(code, &*r, 1);
}

void Protocol::SetBaudRate(const uint8_t* v) {
    const uint32_t req = (uint32_t{v[0]} << 24) | (uint32_t{v[1]} << 16) | (uint32_t{v[2]} << 8) | v[3];
    if (auto r = device_.BaudRate(req)) {
        const uint8_t b[4] = {static_cast<uint8_t>(*r >> 24), static_cast<uint8_t>(*r >> 16),
                              static_cast<uint8_t>(*r >> 8), static_cast<uint8_t>(*r)};
        Reply(kSetBaudRate, b, 4);
    }
}

void Protocol::SetMask(uint8_t code, uint8_t value, uint8_t* mask) {
    *mask = value;
    Reply(code, mask, 1);
}

void Protocol::PurgeData(uint8_t what) {
    if (what < 1 || what > 3) {
        device_.Log("PURGE-DATA " + std::to_string(what) + " is not a purge; ignored", false);
        return;
    }
    Answer(kPurgeData, device_.Purge(what));
}

void Protocol::ComPortCommand(const uint8_t* p, size_t n) {
    if (!ComPortCommandAcceptable(n)) return;
    const uint8_t code = p[0];
    const uint8_t* v = p + 1;
    const size_t len = n - 1;
    switch (code) {
        case kSignature:
            if (len == 0)
                Reply(code, reinterpret_cast<const uint8_t*>(signature_.data()), signature_.size());
            else
                device_.Log("client signature: " + Printable(v, len), false);
            break;
        case kSetBaudRate:
            if (!WrongLength(code, len, 4)) SetBaudRate(v);
            break;
        case kSetDataSize:
            if (!WrongLength(code, len, 1)) Answer(code, device_.DataSize(v[0]));
            break;
        case kSetParity:
            if (!WrongLength(code, len, 1)) Answer(code, device_.Parity(v[0]));
            break;
        case kSetStopSize:
            if (!WrongLength(code, len, 1)) Answer(code, device_.StopSize(v[0]));
            break;
        case kSetControl:
            if (!WrongLength(code, len, 1)) Answer(code, device_.Control(v[0]));
            break;
        case kNotifyModemState: {
            // Not a client's message by the protocol; taken as a poll, which some
            // clients send, and answered with the lines as they are.
            const uint8_t s = device_.ModemState() & modemMask_;
            Reply(code, &s, 1);
            break;
        }
        case kNotifyLineState:
            device_.Log("NOTIFY-LINESTATE from the client; ignored", true);
            break;
        case kFlowSuspend:
        case kFlowResume:
            device_.Log(code == kFlowSuspend ? "client: suspend" : "client: resume", true);
            device_.Suspend(code == kFlowSuspend);
            break;
        case kSetLineStateMask:
            if (!WrongLength(code, len, 1)) SetMask(code, v[0], &lineMask_);
            break;
        case kSetModemStateMask:
            if (!WrongLength(code, len, 1)) SetMask(code, v[0], &modemMask_);
            break;
        case kPurgeData:
            if (!WrongLength(code, len, 1)) PurgeData(v[0]);
            break;
        default:
            device_.Log("unknown COM-PORT command " + std::to_string(code) + "; ignored", false);
            break;
    }
}

// ---------------------------------------------------------------- port translations
uint8_t ModemStateByte(DWORD now, DWORD before) {
    uint8_t s = 0;
    if (now & MS_RLSD_ON) s |= 0x80;
    if (now & MS_RING_ON) s |= 0x40;
    if (now & MS_DSR_ON) s |= 0x20;
    if (now & MS_CTS_ON) s |= 0x10;
    const DWORD changed = now ^ before;
    if (changed & MS_RLSD_ON) s |= 0x08;
    if ((before & MS_RING_ON) && !(now & MS_RING_ON)) s |= 0x04;
    if (changed & MS_DSR_ON) s |= 0x02;
    if (changed & MS_CTS_ON) s |= 0x01;
    return s;
}

uint8_t LineStateByte(DWORD errors, bool breakSeen) {
    uint8_t s = 0;
    if ((errors & CE_BREAK) || breakSeen) s |= 0x10;
    if (errors & CE_FRAME) s |= 0x08;
    if (errors & CE_RXPARITY) s |= 0x04;
    if (errors & (CE_OVERRUN | CE_RXOVER)) s |= 0x02;
    return s;
}

std::optional<BYTE> DcbParity(uint8_t code) {
    if (code < 1 || code > 5) return std::nullopt;
    return static_cast<BYTE>(code - 1);  // none, odd, even, mark, space in both orders
}

uint8_t ParityCode(BYTE dcbParity) { return dcbParity <= SPACEPARITY ? static_cast<uint8_t>(dcbParity + 1) : 0; }

std::optional<BYTE> DcbStopBits(uint8_t code) {
    switch (code) {
        case 1:
            return ONESTOPBIT;
        case 2:
            return TWOSTOPBITS;
        case 3:
            return ONE5STOPBITS;
        default:
            return std::nullopt;
    }
}

uint8_t StopSizeCode(BYTE dcbStopBits) {
    switch (dcbStopBits) {
        case ONESTOPBIT:
            return 1;
        case TWOSTOPBITS:
            return 2;
        case ONE5STOPBITS:
            return 3;
        default:
            return 0;
    }
}

namespace {

// The inbound flow modes are one choice: each ends the others. A line whose handshake
// ends is left up.
void InboundFlow(DCB* d, bool xonXoff, bool rts, bool dtr) {
    d->fInX = xonXoff;
    if (rts)
        d->fRtsControl = RTS_CONTROL_HANDSHAKE;
    else if (d->fRtsControl == RTS_CONTROL_HANDSHAKE)
        d->fRtsControl = RTS_CONTROL_ENABLE;
    if (dtr)
        d->fDtrControl = DTR_CONTROL_HANDSHAKE;
    else if (d->fDtrControl == DTR_CONTROL_HANDSHAKE)
        d->fDtrControl = DTR_CONTROL_ENABLE;
}

void OutboundFlow(DCB* d, bool xonXoff, bool cts) {
    d->fOutX = xonXoff;
    d->fOutxCtsFlow = cts;
    d->fOutxDsrFlow = 0;
}

bool Inbound(uint8_t request) { return request >= 13 && request <= 18 && request != 17; }

}  // namespace

bool ControlToDcb(uint8_t request, DCB* d) {
    switch (request) {
        case 1:
        case 2:
        case 3:
            OutboundFlow(d, request == 2, request == 3);
            return true;
        // A plain DTR or RTS request ends that line's handshake.
        case 8:
        case 9:
            d->fDtrControl = request == 8 ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
            return true;
        case 11:
        case 12:
            d->fRtsControl = request == 11 ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
            return true;
        case 14:
        case 15:
        case 16:
        case 18:
            InboundFlow(d, request == 15, request == 16, request == 18);
            return true;
        default:
            return false;  // queries, break, DCD and DSR flow, unknown codes
    }
}

uint8_t ControlAnswer(uint8_t request, const DCB& d, bool breakOn) {
    if (request >= 4 && request <= 6) return breakOn ? 5 : 6;
    if (request >= 7 && request <= 9) return d.fDtrControl == DTR_CONTROL_DISABLE ? 9 : 8;
    if (request >= 10 && request <= 12) return d.fRtsControl == RTS_CONTROL_DISABLE ? 12 : 11;
    if (Inbound(request)) {
        if (d.fRtsControl == RTS_CONTROL_HANDSHAKE) return 16;
        if (d.fDtrControl == DTR_CONTROL_HANDSHAKE) return 18;
        return d.fInX ? 15 : 14;
    }
    // 0 to 3, DCD and DSR flow (17, 19: outbound, or both ways) and codes the protocol
    // does not have: the outbound flow control in force.
    return d.fOutxCtsFlow ? 3 : d.fOutX ? 2 : 1;
}

}  // namespace dmrhost::rfc2217
