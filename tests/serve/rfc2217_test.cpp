// The network serial protocol as a state machine: client bytes in, the device calls
// and the bytes for the client out, case by case. Every case runs twice, the input in
// one piece and one byte at a time, so no answer depends on how TCP cut the stream.
#include "serve/rfc2217.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using dmrhost::rfc2217::Protocol;
namespace r = dmrhost::rfc2217;

// Comparisons and failure messages both go through this dump, so "\xff\xfa" shows as "ff fa".
// Strings longer than 48 bytes are compared by their first 48 bytes and their total size.
std::string Hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string h;
    // Long enough to see a difference, short enough to read.
    for (unsigned char c : s.substr(0, 48)) {
        if (!h.empty()) h += ' ';
        // The loop variable is unsigned, so the shift gives 0 to 15 for bytes above 0x7F too; a
        // negative char would index before the table.
        h += d[c >> 4];
        h += d[c & 15];
    }
    if (s.size() > 48) h += " ... (" + std::to_string(s.size()) + " bytes)";
    return h;
}

// A port with a DCB and a break line; refuses the speeds 1 and 0xFFFFFFFF and keeps
// its old one, as a port that cannot take a value does.
class FakeDevice : public r::Device {
public:
    // dcb{} has already zeroed the rest, which means NOPARITY and ONESTOPBIT. The query cases rest
    // on this start: 9600 (0x2580), data size 8, parity code 1.
    FakeDevice() {
        dcb.DCBlength = sizeof dcb;
        dcb.BaudRate = 9600;
        dcb.ByteSize = 8;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
    }
    // Appends without a note: one write of "abcd" and four writes of one byte must leave the same
    // record.
    void Data(const uint8_t* p, size_t n) override { data.append(reinterpret_cast<const char*>(p), n); }
    // The request is noted before it is judged, so queries (0) and refused speeds appear in events
    // too. The answer is what the DCB holds afterwards: 9600 still, after a request for 1.
    std::optional<uint32_t> BaudRate(uint32_t req) override {
        Note("baud " + std::to_string(req));
        if (req != 0 && req != 1 && req != 0xFFFFFFFFu) dcb.BaudRate = req;
        return dcb.BaudRate;
    }
    // The query 0 lies outside 5 to 8 and changes nothing, just as a refused 9 does; a fresh
    // device answers both with 8.
    std::optional<uint8_t> DataSize(uint8_t req) override {
        Note("size " + std::to_string(req));
        if (req >= 5 && req <= 8) dcb.ByteSize = req;
        return dcb.ByteSize;
    }
    // An empty DcbParity, as for the query 0, leaves the DCB alone. The answer is translated back
    // from the DCB, not echoed, so a query on a fresh port gives 1.
    std::optional<uint8_t> Parity(uint8_t req) override {
        Note("parity " + std::to_string(req));
        if (auto p = r::DcbParity(req)) dcb.Parity = *p;
        return r::ParityCode(dcb.Parity);
    }
    // The two translations are needed because the numberings differ: the protocol's 2 is two stop
    // bits and its 3 is one and a half, while the DCB constants run 1, 1.5, 2.
    std::optional<uint8_t> StopSize(uint8_t req) override {
        Note("stop " + std::to_string(req));
        if (auto s = r::DcbStopBits(req)) dcb.StopBits = *s;
        return r::StopSizeCode(dcb.StopBits);
    }
    // A DCB has no field for the break, so codes 5 and 6 switch breakOn and ControlAnswer gets
    // both. The answer comes from the state, so ControlToDcb's result is not needed: 17 changes
    // nothing and is answered 14, the setting in force.
    std::optional<uint8_t> Control(uint8_t req) override {
        Note("control " + std::to_string(req));
        r::ControlToDcb(req, &dcb);
        if (req == 5 || req == 6) breakOn = req == 5;
        return r::ControlAnswer(req, dcb, breakOn);
    }
    // Echoes the code. Purge 4 has to be stopped before it gets here, since its case expects a log
    // line and no purge event.
    std::optional<uint8_t> Purge(uint8_t req) override {
        Note("purge " + std::to_string(req));
        return req;
    }
    void Suspend(bool s) override { Note(s ? "suspend" : "resume"); }
    // 0x80 + 0x20, a fixed value that kFirstNotice and the modem-state poll both count on.
    uint8_t ModemState() override { return 0xA0; }  // CD and DSR
    // The text stays out of events, so a log line can be reworded without touching the cases.
    // Verbose lines leave no trace.
    void Log(const std::string& line, bool verbose) override {
        if (!verbose) Note("log");
    }
    void Note(const std::string& e) { events += (events.empty() ? "" : "; ") + e; }

    DCB dcb{};
    bool breakOn = false;
    std::string data, events;
};

// A literal with its NULs.
template <size_t N>
std::string L(const char (&s)[N]) {
    // N counts the closing NUL, so N - 1 drops that one and keeps those inside. Built from the
    // bare pointer, kOffers would stop at its first NUL and be two bytes long.
    return std::string(s, N - 1);
}

// IAC SB COM-PORT-OPTION ... IAC SE
std::string Sb(const std::string& body) { return "\xff\xfa\x2c" + body + "\xff\xf0"; }

// WILL (FB) and DO (FD) for option 0, the same pair for option 3, then WILL for 0x2C. The order is
// part of what Rig checks.
const std::string kOffers = L("\xff\xfb\x00\xff\xfd\x00\xff\xfb\x03\xff\xfd\x03\xff\xfb\x2c");
const std::string kAgreed = "\xff\xfd\x2c";  // the client's DO for our WILL COM-PORT-OPTION
// 0x6B is 107, the modem-state notice, and 0xA0 is what FakeDevice::ModemState returns.
const std::string kFirstNotice = Sb(std::string("\x6b\xa0", 2));

// A row that leaves `failed` out expects the session to survive its input.
struct Case {
    const char* name;
    std::string in;
    std::string events;  // device calls and log lines, in order
    std::string data;    // bytes that reached the port
    std::string out;     // bytes for the client
    bool failed = false;
};

// Runs one case on a fresh protocol after the offers (and the agreement when
// `agreed`), the input whole or byte by byte.
struct Rig {
    // Declared before proto, which is built on it: members are constructed in this order and
    // destroyed in reverse.
    FakeDevice dev;
    Protocol proto{dev, "dmrhost test"};
    // Output gathers bytes until it is cleared, so the second check expects offers and notice
    // together. The clear at the end leaves a case with the bytes its own input caused. dev.events
    // is not cleared, so Start and the agreement must cause no noted call.
    Rig(bool agreed) {
        proto.Start();
        EXPECT_EQ(Hex(proto.Output()), Hex(kOffers));
        if (agreed) {
            proto.Receive(reinterpret_cast<const uint8_t*>(kAgreed.data()), kAgreed.size());
            EXPECT_EQ(Hex(proto.Output()), Hex(kOffers + kFirstNotice));
        }
        proto.Output().clear();
    }
    void Feed(const std::string& in, bool byteByByte) {
        const auto* p = reinterpret_cast<const uint8_t*>(in.data());
        if (!byteByByte) return proto.Receive(p, in.size());
        // An IAC and the byte after it arrive in separate calls here, so the parser has to keep
        // its place between them.
        for (size_t i = 0; i < in.size(); ++i) proto.Receive(p + i, 1);
    }
};

void Check(const std::vector<Case>& cases, bool agreed) {
    for (const auto& c : cases) {
        for (bool byteByByte : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (byteByByte ? " (byte by byte)" : " (whole)"));
            // A new Rig for each pass keeps settings, masks and failures of one case out of the
            // next.
            Rig run(agreed);
            run.Feed(c.in, byteByByte);
            EXPECT_EQ(run.dev.events, c.events);
            EXPECT_EQ(Hex(run.dev.data), Hex(c.data));
            EXPECT_EQ(Hex(run.proto.Output()), Hex(c.out));
            EXPECT_EQ(run.proto.Failed(), c.failed) << run.proto.Failure();
        }
    }
}

// Takes ints so that a value such as 0xC2 needs no cast. It doubles nothing: a 0xFF inside a
// command value has to be listed twice.
std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

// Runs without the prior agreement, which is itself under test. DO 01 is answered with WONT (FC)
// and WILL 18 with DONT (FE), but a repeat or a refusal that changes nothing has an empty `out`:
// if both ends answered those, they could go on forever.
TEST(Rfc2217Negotiation, EachClientMoveGetsTheRightAnswerAndNoneLoops) {
    Check(
        {
            {"DO for our offer: agreed, first modem notice", kAgreed, "", "", kFirstNotice},
            {"the client's WILL: our DO, first modem notice", "\xff\xfb\x2c", "", "", "\xff\xfd\x2c" + kFirstNotice},
            {"WILL and DO: one notice only", "\xff\xfb\x2c\xff\xfd\x2c", "", "", "\xff\xfd\x2c" + kFirstNotice},
            {"DO ECHO refused", "\xff\xfd\x01", "", "", "\xff\xfc\x01"},
            {"WILL TERMINAL-TYPE refused", "\xff\xfb\x18", "", "", "\xff\xfe\x18"},
            {"refusals of refused options are not answered", "\xff\xfc\x01\xff\xfe\x18\xff\xfc\x01", "", "", ""},
            {"repeated DO of an agreed option: quiet", L("\xff\xfd\x00\xff\xfd\x00\xff\xfd\x00"), "", "", ""},
            {"DONT for our BINARY offer, then DONT again: quiet", L("\xff\xfe\x00\xff\xfe\x00"), "", "", ""},
            {"DO for an option once refused by DONT: agreed again", L("\xff\xfe\x00\xff\xfd\x00"), "", "",
             L("\xff\xfb\x00")},
            {"a command before the option is agreed is ignored", Sb(B({1, 0, 0, 0x25, 0x80})), "log", "", ""},
            {"data before the agreement goes through",
             "ab\xff\xff"
             "c",
             "",
             "ab\xff"
             "c",
             ""},
            {"the client's DONT COM-PORT-OPTION leaves commands ignored", "\xff\xfe\x2c" + Sb(B({2, 7})), "log", "",
             ""},
        },
        false);
}

TEST(Rfc2217Commands, EachCommandIsAppliedAndAnsweredWithWhatThePortHolds) {
    Check(
        {
            {"signature query", Sb(B({0})), "", "", Sb(std::string("\x64") + "dmrhost test")},
            {"the client's signature is logged, not answered", Sb(std::string("\x00pyserial", 9)), "log", "", ""},
            {"baud 115200", Sb(B({1, 0x00, 0x01, 0xC2, 0x00})), "baud 115200", "",
             Sb(B({101, 0x00, 0x01, 0xC2, 0x00}))},
            {"baud query", Sb(B({1, 0, 0, 0, 0})), "baud 0", "", Sb(B({101, 0, 0, 0x25, 0x80}))},
            {"baud the port refuses: its own speed", Sb(B({1, 0, 0, 0, 1})), "baud 1", "",
             Sb(B({101, 0, 0, 0x25, 0x80}))},
            {"0xFF in a value, doubled both ways", Sb(B({1, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF})), "baud 65535", "",
             Sb(B({101, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}))},
            {"a refused all-0xFF speed", Sb(B({1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})), "baud 4294967295",
             "", Sb(B({101, 0, 0, 0x25, 0x80}))},
            {"baud with three value bytes", Sb(B({1, 0, 0x25, 0x80})), "log", "", ""},
            {"data size 7", Sb(B({2, 7})), "size 7", "", Sb(B({102, 7}))},
            {"data size 9 refused", Sb(B({2, 9})), "size 9", "", Sb(B({102, 8}))},
            {"parity even", Sb(B({3, 3})), "parity 3", "", Sb(B({103, 3}))},
            {"parity query", Sb(B({3, 0})), "parity 0", "", Sb(B({103, 1}))},
            {"stop size 1.5", Sb(B({4, 3})), "stop 3", "", Sb(B({104, 3}))},
            {"stop size 2", Sb(B({4, 2})), "stop 2", "", Sb(B({104, 2}))},
            {"hardware flow", Sb(B({5, 3})), "control 3", "", Sb(B({105, 3}))},
            {"break on, then its query", Sb(B({5, 5})) + Sb(B({5, 4})), "control 5; control 4", "",
             Sb(B({105, 5})) + Sb(B({105, 5}))},
            {"DTR off then query", Sb(B({5, 9})) + Sb(B({5, 7})), "control 9; control 7", "",
             Sb(B({105, 9})) + Sb(B({105, 9}))},
            {"RTS on", Sb(B({5, 11})), "control 11", "", Sb(B({105, 11}))},
            {"inbound hardware flow", Sb(B({5, 16})), "control 16", "", Sb(B({105, 16}))},
            {"DCD flow is not offered: the outbound setting in force", Sb(B({5, 3})) + Sb(B({5, 17})),
             "control 3; control 17", "", Sb(B({105, 3})) + Sb(B({105, 3}))},
            {"an unknown control code: the outbound setting in force", Sb(B({5, 42})), "control 42", "",
             Sb(B({105, 1}))},
            {"line-state mask 0xFF, doubled in the answer", Sb(B({10, 0xFF, 0xFF})), "", "", Sb(B({110, 0xFF, 0xFF}))},
            {"modem-state mask", Sb(B({11, 0x30})), "", "", Sb(B({111, 0x30}))},
            {"purge both", Sb(B({12, 3})), "purge 3", "", Sb(B({112, 3}))},
            {"purge 4 is no purge", Sb(B({12, 4})), "log", "", ""},
            {"suspend and resume", Sb(B({8})) + Sb(B({9})), "suspend; resume", "", ""},
            {"a modem-state poll", Sb(B({7})), "", "", Sb(B({107, 0xA0}))},
            {"unknown command", Sb(B({99, 1})), "log", "", ""},
            {"empty subnegotiation", Sb(""), "log", "", ""},
            {"oversized command", Sb(std::string(1, '\x00') + std::string(300, 'x')), "log", "", ""},
            {"subnegotiation of another option", "\xff\xfa\x18\x01\xff\xf0", "", "", ""},
            {"data with a doubled 0xFF", "x\xff\xffy", "", "x\xffy", ""},
            {"data around a command", "ab" + Sb(B({2, 6})) + "cd", "size 6", "abcd", Sb(B({102, 6}))},
            {"IAC NOP in data",
             "a\xff\xf1"
             "b",
             "", "ab", ""},
            {"compression the client starts: the rest is dropped", "a\xff\xfa\x56\xff\xf0" + std::string(64, 'z'), "",
             "a", "", true},
            {"a subnegotiation never closed swallows data, then ends the session",
             L("\xff\xfa\x2c\x00") + std::string(20000, 'q') + "after", "", "", "", true},
        },
        true);
}

TEST(Rfc2217Sending, DataIsEscapedAndNoticesFollowTheMasks) {
    Rig run(true);
    // The literal is split because a hex escape swallows the hex digits after it, and "b" is one.
    // The five bytes a ff b ff ff must leave as eight.
    const std::string data = std::string(
        "a\xff"
        "b\xff\xff",
        5);
    run.proto.SendData(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    EXPECT_EQ(Hex(run.proto.Output()), Hex(std::string("a\xff\xff"
                                                       "b\xff\xff\xff\xff",
                                                       8)));
    run.proto.Output().clear();

    run.proto.NotifyModemState(0xA0);  // no delta: nothing changed
    EXPECT_EQ(run.proto.Output(), "");
    // 0xA0 with 0x10 (CTS on) and 0x01 (CTS changed) added; it passes whole, as no modem mask has
    // been set yet.
    run.proto.NotifyModemState(0xB1);  // CTS came
    EXPECT_EQ(Hex(run.proto.Output()), Hex(Sb(B({107, 0xB1}))));
    run.proto.Output().clear();

    run.proto.NotifyLineState(0x10);  // default line mask 0: not wanted
    EXPECT_EQ(run.proto.Output(), "");
    // The line mask 0x1E leaves out bit 0x01; the modem mask 0x22 keeps DSR (0x20) and its change
    // bit (0x02).
    const std::string masks = Sb(B({10, 0x1E})) + Sb(B({11, 0x22}));
    run.proto.Receive(reinterpret_cast<const uint8_t*>(masks.data()), masks.size());
    // Drops the answers to the two mask commands, so the next check sees the notice alone.
    run.proto.Output().clear();
    // 0x11 & 0x1E is 0x10: a notice carries just the bits the client asked for.
    run.proto.NotifyLineState(0x11);
    EXPECT_EQ(Hex(run.proto.Output()), Hex(Sb(B({106, 0x10}))));
    run.proto.Output().clear();
    // 0xB1 & 0x22 is 0x20, a level without a change. An unmasked level bit alone must not cause a
    // notice.
    run.proto.NotifyModemState(0xB1);  // a CTS change outside the mask
    EXPECT_EQ(run.proto.Output(), "");
    // 0x82 & 0x22 is 0x02: the CD level 0x80 is masked out and the DSR change bit remains.
    run.proto.NotifyModemState(0x82);  // DSR went: CD shown, DSR delta shown
    EXPECT_EQ(Hex(run.proto.Output()), Hex(Sb(B({107, 0x02}))));
}

TEST(Rfc2217Sending, NothingBeforeTheAgreementNorAfterAFailure) {
    Rig fresh(false);
    fresh.proto.NotifyModemState(0xB1);
    EXPECT_EQ(fresh.proto.Output(), "");

    Rig run(true);
    const std::string bad = "\xff\xfa\x56\xff\xf0";
    run.proto.Receive(reinterpret_cast<const uint8_t*>(bad.data()), bad.size());
    // Stops the test if the session is still alive, because the silence checked below would then
    // prove nothing about failures.
    ASSERT_TRUE(run.proto.Failed());
    run.proto.SendData(reinterpret_cast<const uint8_t*>("x"), 1);
    run.proto.NotifyModemState(0xB1);
    EXPECT_EQ(run.proto.Output(), "");
}

TEST(Rfc2217Translations, ModemAndLineStateBytes) {
    // The upper half of `want` holds the levels now, the lower half what changed since `before`.
    // With DSR and CD both dropping, no level is left and the changes are 0x02 + 0x08 = 0x0A.
    struct M {
        DWORD now, before;
        uint8_t want;
    } modem[] = {
        {MS_DSR_ON | MS_RLSD_ON, MS_DSR_ON | MS_RLSD_ON, 0xA0},
        {MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON, MS_DSR_ON | MS_RLSD_ON, 0xB1},
        {0, MS_DSR_ON | MS_RLSD_ON, 0x0A},
        {MS_RING_ON, 0, 0x40},  // leading edge of RI: no delta bit
        {0, MS_RING_ON, 0x04},  // trailing edge
        {MS_CTS_ON, MS_CTS_ON, 0x10},
    };
    for (const auto& m : modem) EXPECT_EQ(r::ModemStateByte(m.now, m.before), m.want) << m.now << " " << m.before;
    EXPECT_EQ(r::LineStateByte(0, false), 0);
    // The second argument reports a break by itself, in the same bit 0x10 that CE_BREAK sets in
    // the next check, where CE_FRAME adds 0x08.
    EXPECT_EQ(r::LineStateByte(0, true), 0x10);
    EXPECT_EQ(r::LineStateByte(CE_BREAK | CE_FRAME, false), 0x18);
    EXPECT_EQ(r::LineStateByte(CE_RXPARITY, false), 0x04);
    // A full input buffer and a hardware overrun share one bit in the protocol.
    EXPECT_EQ(r::LineStateByte(CE_RXOVER, false), 0x02);
    EXPECT_EQ(r::LineStateByte(CE_OVERRUN, false), 0x02);
}

TEST(Rfc2217Translations, SettingsRoundTripThroughTheDcb) {
    const BYTE parities[] = {NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY, SPACEPARITY};
    for (uint8_t code = 1; code <= 5; ++code) {
        EXPECT_EQ(r::DcbParity(code), parities[code - 1]);
        EXPECT_EQ(r::ParityCode(parities[code - 1]), code);
    }
    EXPECT_FALSE(r::DcbParity(0));
    EXPECT_FALSE(r::DcbParity(6));
    EXPECT_EQ(r::DcbStopBits(1), ONESTOPBIT);
    EXPECT_EQ(r::DcbStopBits(2), TWOSTOPBITS);
    EXPECT_EQ(r::DcbStopBits(3), ONE5STOPBITS);
    EXPECT_FALSE(r::DcbStopBits(4));
    for (BYTE s : {ONESTOPBIT, TWOSTOPBITS, ONE5STOPBITS}) EXPECT_EQ(r::DcbStopBits(r::StopSizeCode(s)), s);

    // Every settable control code, applied to a default DCB, is answered by itself.
    for (uint8_t req : {1, 2, 3, 8, 9, 11, 12, 14, 15, 16, 18}) {
        DCB d{};
        d.fDtrControl = DTR_CONTROL_ENABLE;
        d.fRtsControl = RTS_CONTROL_ENABLE;
        ASSERT_TRUE(r::ControlToDcb(req, &d)) << int(req);
        EXPECT_EQ(r::ControlAnswer(req, d, false), req) << int(req);
    }
    // Turning inbound hardware flow off gives RTS back as a plain line, on.
    DCB d{};
    d.fRtsControl = RTS_CONTROL_HANDSHAKE;
    r::ControlToDcb(14, &d);
    EXPECT_EQ(d.fRtsControl, RTS_CONTROL_ENABLE);
    EXPECT_EQ(r::ControlAnswer(10, d, false), 11);
    EXPECT_FALSE(r::ControlToDcb(4, &d));
    EXPECT_FALSE(r::ControlToDcb(17, &d));
}

// SET-CONTROL requests in order on one DCB, each with the answer the port's state then
// gives: the modes of one direction exclude each other, and every code is answered.
TEST(Rfc2217Translations, ControlModesAreExclusiveAndEveryCodeIsAnswered) {
    struct ControlCase {
        const char* name;
        std::vector<uint8_t> requests;
        std::vector<uint8_t> answers;
    };
    const ControlCase cases[] = {
        {"DTR flow after RTS flow ends RTS flow", {16, 18, 13, 10}, {16, 18, 18, 11}},
        {"RTS flow after DTR flow ends DTR flow", {18, 16, 13, 7}, {18, 16, 16, 8}},
        {"XON/XOFF in after DTR flow ends DTR flow", {18, 15, 13, 7}, {18, 15, 15, 8}},
        {"RTS flow after XON/XOFF in ends XON/XOFF", {15, 16, 13}, {15, 16, 16}},
        {"no inbound flow ends every inbound mode", {16, 14, 13, 18, 14, 13}, {16, 14, 14, 18, 14, 14}},
        {"outbound modes replace each other", {2, 3, 0, 1, 0}, {2, 3, 3, 1, 1}},
        {"outbound and inbound modes are independent", {3, 15, 0, 13}, {3, 15, 3, 15}},
        {"a plain RTS request ends RTS flow", {16, 12, 13, 10}, {16, 12, 14, 12}},
        {"a plain DTR request ends DTR flow", {18, 9, 13, 7}, {18, 9, 14, 9}},
        {"DCD and DSR flow are not offered", {2, 17, 19, 0}, {2, 2, 2, 2}},
        {"codes the protocol does not have", {3, 20, 42, 255}, {3, 3, 3, 3}},
        {"break requests", {5, 4, 6, 4}, {5, 5, 6, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DCB d{};
        d.fDtrControl = DTR_CONTROL_ENABLE;
        d.fRtsControl = RTS_CONTROL_ENABLE;
        bool breakOn = false;
        ASSERT_EQ(c.requests.size(), c.answers.size());
        for (size_t i = 0; i < c.requests.size(); ++i) {
            const uint8_t req = c.requests[i];
            r::ControlToDcb(req, &d);
            if (req == 5 || req == 6) breakOn = req == 5;
            EXPECT_EQ(int(r::ControlAnswer(req, d, breakOn)), int(c.answers[i])) << "request " << int(req);
        }
    }
}

}  // namespace
