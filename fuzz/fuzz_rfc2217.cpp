// The network serial protocol of dmrhost serve, fed a client's bytes.
//
// The first input byte picks how the rest is cut into reads and where port bytes and
// line notices for the client go in between; a second protocol gets the same bytes one
// at a time. Promises checked: both see the same calls with the same values and give
// the same bytes to the client (no answer depends on where TCP cut the stream); no
// data is made up (never more bytes to the port than came in); nothing happens after
// the protocol gave up; every 0xFF of port data reaches the client doubled.
#include "fuzz/fuzz_support.h"
#include "tools/dmrhost/serve/rfc2217.h"

namespace {

namespace r = dmrhost::rfc2217;

// Records every call; answers from a small DCB like a port that refuses odd speeds.
class Recorder : public r::Device {
public:
    explicit Recorder(const r::Protocol* const* proto) : proto_(proto) {}
    void Data(const uint8_t* p, size_t n) override {
        FZ_CHECK(!*proto_ || !(*proto_)->Failed(), "data after the protocol failed");
        data.append(reinterpret_cast<const char*>(p), n);
    }
    std::optional<uint32_t> BaudRate(uint32_t req) override {
        Live();
        log += "B" + std::to_string(req);
        if (req != 0 && (req & 1) == 0) dcb.BaudRate = req;
        return dcb.BaudRate;
    }
    std::optional<uint8_t> DataSize(uint8_t req) override { return Setting('S', req, &dcb.ByteSize, 5, 8); }
    std::optional<uint8_t> Parity(uint8_t req) override { return Setting('P', req, &parity, 1, 5); }
    std::optional<uint8_t> StopSize(uint8_t req) override { return Setting('T', req, &stop, 1, 3); }
    std::optional<uint8_t> Control(uint8_t req) override {
        Live();
        log += "C" + std::to_string(req);
        r::ControlToDcb(req, &dcb);
        if (req == 5 || req == 6) breakOn = req == 5;
        return r::ControlAnswer(req, dcb, breakOn);
    }
    std::optional<uint8_t> Purge(uint8_t req) override {
        Live();
        FZ_CHECK(req >= 1 && req <= 3, "purge %u passed on", req);
        log += "U" + std::to_string(req);
        return req;
    }
    void Suspend(bool s) override {
        Live();
        log += s ? "s" : "r";
    }
    uint8_t ModemState() override { return 0xA0; }
    void Log(const std::string&, bool) override { Live(); }

    DCB dcb{};
    BYTE parity = 1, stop = 1;
    bool breakOn = false;
    std::string data, log;

private:
    std::optional<uint8_t> Setting(char tag, uint8_t req, BYTE* v, uint8_t lo, uint8_t hi) {
        Live();
        log += tag + std::to_string(req);
        if (req >= lo && req <= hi) *v = req;
        return *v;
    }
    // Every call but Data is logged with the count of data bytes before it, so the
    // order of commands and data is compared too, not how the data came in pieces.
    void Live() {
        FZ_CHECK(!*proto_ || !(*proto_)->Failed(), "a call after the protocol failed");
        log += "@" + std::to_string(data.size());
    }
    const r::Protocol* const* proto_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
    if (size == 0) return 0;
    const uint8_t pattern = in[0];
    const uint8_t* p = in + 1;
    const size_t n = size - 1;

    const r::Protocol* aRef = nullptr;
    const r::Protocol* bRef = nullptr;
    Recorder devA(&aRef), devB(&bRef);
    r::Protocol a(devA, "fuzz"), b(devB, "fuzz");
    aRef = &a;
    bRef = &b;
    a.Start();
    b.Start();

    // A: reads of 1..16 bytes as the pattern says; between them port bytes (with 0xFF)
    // and notices, the same ones B gets between its single bytes at the same offsets.
    std::string clientA, clientB;
    size_t off = 0, step = 0;
    auto between = [&](r::Protocol& proto, std::string& client, size_t at) {
        const uint8_t port[3] = {static_cast<uint8_t>(at), 0xFF, static_cast<uint8_t>(at >> 8)};
        const std::string before = proto.Output();
        proto.SendData(port, sizeof port);
        if (!proto.Failed()) {
            std::string doubled;
            for (uint8_t c : port) doubled.append(c == 0xFF ? 2 : 1, static_cast<char>(c));
            FZ_CHECK(proto.Output().substr(before.size()) == doubled, "port data not escaped");
        }
        proto.NotifyModemState(static_cast<uint8_t>(at | 1));
        proto.NotifyLineState(static_cast<uint8_t>(at));
        client += proto.Output();
        proto.Output().clear();
    };
    while (off < n) {
        const size_t len = std::min<size_t>(n - off, 1 + ((pattern >> (step % 5)) & 15));
        a.Receive(p + off, len);
        for (size_t i = 0; i < len; ++i) b.Receive(p + off + i, 1);
        off += len;
        ++step;
        // Both protocols are at the same point of the stream here.
        if (pattern & 0x80) {
            between(a, clientA, off);
            between(b, clientB, off);
        }
    }
    clientA += a.Output();
    clientB += b.Output();
    FZ_CHECK(devA.log == devB.log, "calls differ by the cut: %s vs %s", devA.log.c_str(), devB.log.c_str());
    FZ_CHECK(devA.data == devB.data, "port data differs by the cut");
    FZ_CHECK(clientA == clientB, "client bytes differ by the cut (%zu vs %zu)", clientA.size(), clientB.size());
    FZ_CHECK(a.Failed() == b.Failed(), "one failed, one did not");
    FZ_CHECK(devA.data.size() <= n, "more bytes to the port than came in");
    return 0;
}
