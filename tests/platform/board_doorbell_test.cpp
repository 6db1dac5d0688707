// The board link's doorbells: a writer rings the eventfd only while the sleeper says it
// sleeps, a sleeper that went to sleep is woken by the post that follows, and a stop
// ends the wait.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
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

// A waiter watches its doorbell before it sleeps: what ends the watch (bits posted, a
// stop) ends it at once, without a sleep, not when the watch's time is up. The watch is
// made as long as the policy allows (10 s, read once per process: each test runs in
// its own) so a watch that missed either would show.
TEST(BoardDoorbell, AWatchEndsAtOnceOnBitsOrAStopWithoutASleep) {
    setenv("DMR_WAIT_SPIN_US", "10000000", 1);
    struct Case {
        const char* what;
        bool post;
        uint32_t want;
    } cases[] = {{"a post", true, region::kNotifyA}, {"a stop", false, 0}};
    for (const Case& c : cases) {
        Bell b;
        std::atomic<bool> stop{false}, started{false};
        std::atomic<uint32_t> got{0xFFFFFFFF};
        std::chrono::steady_clock::time_point begin, end;
        std::thread waiter([&] {
            DoorbellWaiter w(b.d, b.ring.get(), b.stop.get());
            begin = std::chrono::steady_clock::now();
            started.store(true);
            got.store(w.Wait(stop));
            end = std::chrono::steady_clock::now();
        });
        while (!started.load()) std::this_thread::yield();
        // The watch shows no state to wait for: a moment lets the waiter into it. A
        // waiter still outside then takes the same path at the top of its wait, so a
        // slow start weakens the case but never fails it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (c.post) {
            host::detail::Post(b.d, region::kNotifyA, b.ring.get());
        } else {
            stop.store(true);
        }
        waiter.join();
        EXPECT_EQ(got.load(), c.want) << c.what;
        EXPECT_EQ(b.d.sleeps.load(), 0u) << c.what << " was seen by the watch";
        EXPECT_EQ(b.d.rings.load(), 0u) << c.what;
        EXPECT_LT(end - begin, std::chrono::seconds(5)) << c.what << " ended the watch before its time";
    }
}

}  // namespace
