// The UIO board against a stand-in device: a memfd holds the card's two regions at
// mmap offsets 0 and one page, and a socket pair carries the interrupt side. The
// stand-in behaves as the UIO framework does: it delivers the event count only while
// armed, disarms at each delivery, and an interrupt that comes while disarmed waits
// for the next write(1), so a side that forgot to re-arm would see no second interrupt.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "ce/windows.h"
#include "host/board.h"
#include "host/uio.h"
#include "tests/platform/kernel_util.h"

namespace {

constexpr DWORD kSysIntr = 0x41;
// Small windows: the stand-in's regions lie in one memfd at offsets 0 and one page.
constexpr host::WindowLayout kLayout{0xB51F0000u, 0x1000u, 0xB4F00000u, 0x1000u};

class StandInDevice {
public:
    StandInDevice() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
        kernelEnd_ = sv[0];
        deviceEnd_ = sv[1];
        page_ = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
        mem_ = memfd_create("uio-stand-in", MFD_CLOEXEC);
        if (mem_ < 0 || ftruncate(mem_, 2 * page_) != 0) std::abort();
        thread_ = std::thread([this] { Serve(); });
    }
    ~StandInDevice() {
        shutdown(kernelEnd_, SHUT_RDWR);
        thread_.join();
        close(kernelEnd_);
        close(mem_);
    }
    // Handed to the board, which owns them from then on.
    int DeviceFd() { return std::exchange(deviceEnd_, -1); }
    int MemFd() { return dup(mem_); }
    // The card's memory as the card sees it: region k at file offset k pages.
    uint16_t Peek16(int region, uint32_t off) {
        uint16_t v = 0;
        if (pread(mem_, &v, sizeof v, region * page_ + off) != sizeof v) std::abort();
        return v;
    }
    void Poke16(int region, uint32_t off, uint16_t v) {
        if (pwrite(mem_, &v, sizeof v, region * page_ + off) != sizeof v) std::abort();
    }
    uint32_t Page() const { return page_; }

    // The card raises its line: delivered now if armed, else at the next re-arm.
    void Interrupt() {
        std::lock_guard lock(mu_);
        asserted_ = true;
        DeliverLocked();
    }
    // A raw count, armed or not (what a buggy or hurried kernel might hand out).
    void SendCount(uint32_t count) {
        std::lock_guard lock(mu_);
        Send(count);
    }
    bool WaitRearms(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return rearms_ >= n; });
    }
    int Rearms() {
        std::lock_guard lock(mu_);
        return rearms_;
    }
    bool Armed() {
        std::lock_guard lock(mu_);
        return armed_;
    }

private:
    void Send(uint32_t count) {
        if (send(kernelEnd_, &count, sizeof count, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof count)) std::abort();
    }
    void DeliverLocked() {
        if (!armed_ || !asserted_) return;
        armed_ = false;
        asserted_ = false;
        Send(++count_);
    }
    void Serve() {
        uint32_t v;
        while (recv(kernelEnd_, &v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) {
            std::lock_guard lock(mu_);
            armed_ = v != 0;
            if (v == 1) ++rearms_;
            DeliverLocked();
            cv_.notify_all();
        }
    }

    int kernelEnd_ = -1, deviceEnd_ = -1, mem_ = -1;
    uint32_t page_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    bool armed_ = false;     // mu_
    bool asserted_ = false;  // mu_
    uint32_t count_ = 0;     // mu_
    int rearms_ = 0;         // mu_
    std::thread thread_;
};

std::vector<host::UioMap> TwoRegions(uint32_t page) { return {{0xC0000000u, page, 0}, {0xC0100000u, page, 0}}; }

host::UioBoard::Options Opts() {
    host::UioBoard::Options o;
    o.device = "/dev/uio-stand-in";
    o.layout = kLayout;
    o.interruptId = kSysIntr;
    return o;
}

std::unique_ptr<host::UioBoard> Attach(StandInDevice& dev) {
    std::string error;
    auto board = host::UioBoard::FromFds(dev.DeviceFd(), dev.MemFd(), TwoRegions(dev.Page()), Opts(), &error);
    EXPECT_NE(board, nullptr) << error;
    return board;
}

// ---------------------------------------------------------------- sysfs

class SysfsDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/uio-sysfs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    void Map(int k, const std::string& addr, const std::string& size, const std::string& offset) {
        const auto dir = root_ / "uio3" / "maps" / ("map" + std::to_string(k));
        std::filesystem::create_directories(dir);
        if (!addr.empty()) std::ofstream(dir / "addr") << addr << "\n";
        if (!size.empty()) std::ofstream(dir / "size") << size << "\n";
        if (!offset.empty()) std::ofstream(dir / "offset") << offset << "\n";
    }
    std::filesystem::path root_;
};

TEST_F(SysfsDir, ReadsEveryRegionInOrder) {
    Map(0, "0xb51f0000", "0x10000", "0x0");
    Map(1, "0xb4f00000", "0x1000", "0x20");
    std::vector<host::UioMap> maps;
    std::string error;
    ASSERT_TRUE(host::ReadUioMaps(root_.string(), "uio3", &maps, &error)) << error;
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_EQ(maps[0].addr, 0xB51F0000u);
    EXPECT_EQ(maps[0].size, 0x10000u);
    EXPECT_EQ(maps[1].addr, 0xB4F00000u);
    EXPECT_EQ(maps[1].size, 0x1000u);
    EXPECT_EQ(maps[1].offset, 0x20u);
}

TEST_F(SysfsDir, RefusesWhatIsNotARegionList) {
    std::vector<host::UioMap> maps;
    std::string error;
    EXPECT_FALSE(host::ReadUioMaps(root_.string(), "uio3", &maps, &error));
    EXPECT_NE(error.find("no memory regions"), std::string::npos) << error;
    Map(0, "0xb51f0000", "lots", "0");
    EXPECT_FALSE(host::ReadUioMaps(root_.string(), "uio3", &maps, &error));
    EXPECT_NE(error.find("map0/size"), std::string::npos) << error;
    Map(0, "0xb51f0000", "0x10000", "");
    std::filesystem::remove(root_ / "uio3" / "maps" / "map0" / "offset");
    EXPECT_FALSE(host::ReadUioMaps(root_.string(), "uio3", &maps, &error));
    EXPECT_NE(error.find("map0/offset"), std::string::npos) << error;
}

// ---------------------------------------------------------------- regions

struct RegionCase {
    const char* name;
    std::vector<host::UioMap> maps;
    const char* message;
};

class UioRegionRefusal : public ::testing::TestWithParam<RegionCase> {};

TEST_P(UioRegionRefusal, SaysWhichRegionDoesNotFit) {
    StandInDevice dev;
    std::string error;
    auto board = host::UioBoard::FromFds(dev.DeviceFd(), dev.MemFd(), GetParam().maps, Opts(), &error);
    EXPECT_EQ(board, nullptr);
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Uio, UioRegionRefusal,
    ::testing::Values(RegionCase{"OnlyOne", {{0xC0000000u, 0x1000, 0}}, "no region 1 for the control window"},
                      RegionCase{"DpramTooSmall",
                                 {{0xC0000000u, 0x800, 0}, {0xC0100000u, 0x1000, 0}},
                                 "region 0 (DPRAM, 0x800 bytes at 0xC0000000) is smaller"},
                      RegionCase{"NotPageAligned",
                                 {{0xC0000000u, 0x1000, 0}, {0xC0100040u, 0x1000, 0x40}},
                                 "region 1 (control) starts 0x40 bytes into its page"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Uio, WindowsAreTheCardsRegionsAtOneMmapOffsetPerRegion) {
    StandInDevice dev;
    dev.Poke16(0, 0x10, 0x1234);
    dev.Poke16(1, 0x10, 0x5678);
    auto board = Attach(dev);
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(host::ModemRead16(host::Window::Dpram, 0x10), 0x1234);
    EXPECT_EQ(host::ModemRead16(host::Window::Ctrl, 0x10), 0x5678);
    // A notify register is the card's own: the module's store reaches its memory.
    // At its bus address, as the module stores (the platform finds where it is mapped).
    auto* notify = reinterpret_cast<volatile USHORT*>(uintptr_t{kLayout.ctrlBus} + 0x40C);
    WRITE_REGISTER_USHORT(notify, 0x00A5);
    EXPECT_EQ(dev.Peek16(1, 0x40C), 0x00A5);
    auto* word = reinterpret_cast<volatile USHORT*>(uintptr_t{kLayout.dpramBus} + 0x7FE);
    WRITE_REGISTER_USHORT(word, 0xBEEF);
    EXPECT_EQ(dev.Peek16(0, 0x7FE), 0xBEEF);
}

// ---------------------------------------------------------------- interrupts

class UioInterrupts : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(InterruptInitialize(kSysIntr, ev_.get(), nullptr, 0));
        InterruptDone(kSysIntr);
        board_ = Attach(dev_);
        ASSERT_NE(board_, nullptr);
        ASSERT_TRUE(dev_.WaitRearms(1)) << "the board arms the device when it starts";
    }
    void TearDown() override {
        board_.reset();
        InterruptDisable(kSysIntr);
    }
    bool WaitStats(const std::function<bool(const host::UioStats&)>& pred) {
        return ktest::WaitUntil([&] { return pred(board_->Stats()); });
    }
    StandInDevice dev_;
    ktest::Handle ev_{ktest::NewEvent()};
    std::unique_ptr<host::UioBoard> board_;
};

TEST_F(UioInterrupts, EachInterruptRaisesTheLineOnceAndTheModulesServiceReArmsTheDevice) {
    for (int i = 1; i <= 3; ++i) {
        dev_.Interrupt();
        ASSERT_EQ(WaitForSingleObject(ev_.get(), 10000), WAIT_OBJECT_0) << "interrupt " << i;
        InterruptDone(kSysIntr);
        // Without the re-arm the stand-in would hold the next interrupt back forever.
        ASSERT_TRUE(dev_.WaitRearms(1 + i)) << "interrupt " << i;
    }
    const host::UioStats st = board_->Stats();
    EXPECT_EQ(st.reads, 3u);
    EXPECT_EQ(st.raises, 3u);
    EXPECT_EQ(st.merged, 0u);
    EXPECT_EQ(st.rearms, 4u) << "one arm at the start, one re-arm per service";
    EXPECT_EQ(dev_.Rearms(), 4);
}

// A card that keeps its line asserted until the module served it: no re-arm while the
// module serves, so the card cannot interrupt again before; its InterruptDone re-arms,
// and what the card asserted meanwhile comes then.
TEST_F(UioInterrupts, NoReArmBeforeTheModulesInterruptDone) {
    dev_.Interrupt();
    ASSERT_EQ(WaitForSingleObject(ev_.get(), 10000), WAIT_OBJECT_0);
    // A stale count read after the raise: the board's thread has done all it would do
    // for that raise once it is counted (it would have re-armed before reading again).
    dev_.SendCount(1);
    ASSERT_TRUE(WaitStats([](const host::UioStats& s) { return s.reads == 2; }));
    EXPECT_EQ(board_->Stats().rearms, 1u) << "re-armed while the module still serves";
    EXPECT_FALSE(dev_.Armed());
    dev_.Interrupt();  // still asserted: held back by the disarmed device
    InterruptDone(kSysIntr);
    EXPECT_EQ(board_->Stats().rearms, 2u) << "the module's InterruptDone re-arms";
    ASSERT_EQ(WaitForSingleObject(ev_.get(), 10000), WAIT_OBJECT_0) << "what the card asserted comes";
    EXPECT_EQ(board_->Stats().raises, 2u);
}

// An InterruptDone that delivers a raise latched while the module served leaves the line
// masked: the module serves again before the device is re-armed.
TEST_F(UioInterrupts, AnInterruptDoneThatDeliversALatchedRaiseDoesNotReArm) {
    dev_.Interrupt();
    ASSERT_EQ(WaitForSingleObject(ev_.get(), 10000), WAIT_OBJECT_0);
    host::RaiseInterrupt(kSysIntr);  // another raise while the module serves: latched
    InterruptDone(kSysIntr);
    EXPECT_EQ(board_->Stats().rearms, 1u);
    ASSERT_EQ(WaitForSingleObject(ev_.get(), 10000), WAIT_OBJECT_0) << "the latched raise is delivered";
    InterruptDone(kSysIntr);
    EXPECT_EQ(board_->Stats().rearms, 2u);
    ASSERT_TRUE(dev_.WaitRearms(2));
    InterruptDone(kSysIntr);  // nothing raised since: nothing to re-arm
    EXPECT_EQ(board_->Stats().rearms, 2u);
}

TEST_F(UioInterrupts, AStaleCountIsNoInterruptAndAJumpIsCounted) {
    dev_.SendCount(7);
    ASSERT_EQ(WaitForSingleObject(ev_.get(), 10000), WAIT_OBJECT_0);
    InterruptDone(kSysIntr);
    dev_.SendCount(7);  // the same count: nothing new happened on the card
    ASSERT_TRUE(WaitStats([](const host::UioStats& s) { return s.reads == 2; }));
    EXPECT_EQ(board_->Stats().raises, 1u);
    EXPECT_EQ(WaitForSingleObject(ev_.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    dev_.SendCount(11);  // three more the kernel counted while nobody read
    ASSERT_EQ(WaitForSingleObject(ev_.get(), 10000), WAIT_OBJECT_0);
    const host::UioStats st = board_->Stats();
    EXPECT_EQ(st.raises, 2u);
    EXPECT_EQ(st.merged, 3u);
}

}  // namespace
