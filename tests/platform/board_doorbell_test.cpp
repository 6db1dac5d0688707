// The board link's doorbells: a writer rings the eventfd only while the sleeper says it
// sleeps, a sleeper that went to sleep is woken by the post that follows, and a stop
// ends the wait.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "board/board_wire.h"

namespace {

namespace region = host::region;
using host::detail::DoorbellWaiter;
using host::detail::Fd;

bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

struct Bell {
    Bell() { std::memset(static_cast<void*>(&d), 0, sizeof d); }
    region::Doorbell d;
    Fd ring = host::detail::NewEventFd();
    Fd stop = host::detail::NewEventFd();
};

TEST(BoardDoorbell, AWriterRingsOnlyAPeerThatSleeps) {
    struct Case {
        uint32_t waiting;
        bool rings;
    } cases[] = {{0, false}, {1, true}};
    for (const Case& c : cases) {
        Bell b;
        b.d.waiting.store(c.waiting);
        host::detail::Post(b.d, region::kNotifyA, b.ring.get());
        host::detail::Post(b.d, region::kNotifyDpram, b.ring.get());
        EXPECT_EQ(b.d.pending.load(), region::kNotifyA | region::kNotifyDpram) << "waiting " << c.waiting;
        EXPECT_EQ(b.d.posts.load(), 2u);
        EXPECT_EQ(b.d.rings.load(), c.rings ? 2u : 0u);
        EXPECT_EQ(Readable(b.ring.get()), c.rings);
    }
}

TEST(BoardDoorbell, ASleeperIsWokenByThePostAfterItSleptAndTakesTheBits) {
    Bell b;
    std::atomic<bool> stop{false};
    uint32_t got = 0;
    std::thread sleeper([&] { got = DoorbellWaiter(b.d, b.ring.get(), b.stop.get()).Wait(stop); });
    // waiting is set just before the sleep: a post seen after it must ring.
    while (b.d.waiting.load() == 0) std::this_thread::yield();
    host::detail::Post(b.d, region::kNotifyB, b.ring.get());
    sleeper.join();
    EXPECT_EQ(got, region::kNotifyB);
    EXPECT_EQ(b.d.rings.load(), 1u);
    EXPECT_EQ(b.d.pending.load(), 0u) << "the bits were taken";
    EXPECT_EQ(b.d.waiting.load(), 0u) << "awake again";
    EXPECT_FALSE(Readable(b.ring.get())) << "the ring was read";
}

TEST(BoardDoorbell, BitsPostedBeforeTheWaitAreTakenWithoutASleep) {
    Bell b;
    std::atomic<bool> stop{false};
    host::detail::Post(b.d, region::kNotifyOther, b.ring.get());
    EXPECT_EQ(DoorbellWaiter(b.d, b.ring.get(), b.stop.get()).Wait(stop), region::kNotifyOther);
    EXPECT_EQ(b.d.sleeps.load(), 0u);
}

TEST(BoardDoorbell, AStopEndsASleepWithNoBits) {
    Bell b;
    std::atomic<bool> stop{false};
    uint32_t got = 1;
    std::thread sleeper([&] { got = DoorbellWaiter(b.d, b.ring.get(), b.stop.get()).Wait(stop); });
    while (b.d.waiting.load() == 0) std::this_thread::yield();
    stop.store(true);
    host::detail::RingEventFd(b.stop.get());
    sleeper.join();
    EXPECT_EQ(got, 0u);
}

}  // namespace
