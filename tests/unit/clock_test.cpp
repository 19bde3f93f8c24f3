// The tick count and the rule for when clock() may sleep, over a fake monotonic clock and a fake
// socket whose datagrams arrive at chosen instants.
#include <gtest/gtest.h>

#include <deque>

#include "platform/glue.h"
#include "platform/rt.h"

namespace {

constexpr int64_t NS = 1000000000;
// The monotonic clock at program start: a machine up for three years, so that a count taken from
// the clock's own zero rather than from the start shows.
constexpr int64_t START = 3 * 365 * 86400 * NS + 12345;

int64_t now_ns = START;        // the fake monotonic clock
std::deque<int64_t> arrivals;  // instants at which datagrams arrive
int delivered;                 // completions performed
int waits;                     // times clock() went to sleep

// First nanosecond of tick n, worked out independently: n * 86400 / 1573040 s after the start,
// rounded up.
// Whole days, then the seconds of the rest, then its nanoseconds: no product exceeds 64 bits.
int64_t tick_begins(int64_t n)
{
    int64_t days = n / 1573040, s = n % 1573040 * 86400;  // s / 1573040 seconds into the day
    return START + days * 86400 * NS + s / 1573040 * NS +
           (s % 1573040 * NS + 1573040 - 1) / 1573040;
}

class Clock : public testing::Test {
protected:
    void SetUp() override
    {
        arrivals.clear();
        delivered = waits = 0;
        now_ns = tick_begins(1000) + 1;  // somewhere inside tick 1000
        settle();
    }
    // Makes clock()'s last call a quiet one on the current tick, as in a running poll loop.
    void settle()
    {
        sock::calls++;
        rt::clock();
    }
};

TEST_F(Clock, TickNBeginsAtNTimes86400Over1573040SecondsAfterTheStart)
{
    now_ns = START;
    sock::calls++;
    EXPECT_EQ(rt::clock(), 0);
    for (int64_t n : {1LL, 18LL, 19663LL, 1573040LL, 1573040LL * 30 + 7, 1500000000LL}) {
        now_ns = tick_begins(n) - 1;
        sock::calls++;
        EXPECT_EQ(rt::clock(), n - 1) << n;
        now_ns = tick_begins(n);
        sock::calls++;
        EXPECT_EQ(rt::clock(), n) << n;
    }
}

TEST_F(Clock, AQuietCallOnAnUnchangedTickSleepsToTheNextTick)
{
    // Also past a whole period of 19663 ticks (1080 s, within the longest wait), and a month on.
    for (int64_t n : {1000LL, 19663LL + 5, 1573040LL * 30 + 7}) {
        now_ns = tick_begins(n) + 1;
        settle();
        waits = 0;
        EXPECT_EQ(rt::clock(), n + 1) << n;
        EXPECT_EQ(waits, 1) << n;
        EXPECT_EQ(now_ns, tick_begins(n + 1)) << n;
    }
}

TEST_F(Clock, TheCallAfterASocketCallNeverSleeps)
{
    sock::calls++;  // a send: the deadline is read right after it
    EXPECT_EQ(rt::clock(), 1000);
    EXPECT_EQ(waits, 0);
}

TEST_F(Clock, TheCallAfterADeliveryNeverSleeps)
{
    arrivals.push_back(now_ns);
    EXPECT_EQ(rt::clock(), 1000);
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(rt::clock(), 1000);  // the caller has not looked yet at what was delivered
    EXPECT_EQ(waits, 0);
    EXPECT_EQ(rt::clock(), 1001);
    EXPECT_EQ(waits, 1);
}

TEST_F(Clock, ASleepEndsWithTheDatagramThatArrives)
{
    arrivals.push_back(now_ns + 1000);
    EXPECT_EQ(rt::clock(), 1000);
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(delivered, 1);
}

TEST_F(Clock, AnAttemptOfEighteenTicksSleepsOncePerTick)
{
    sock::calls++;
    int32_t deadline = rt::clock() + 18;
    int calls = 1;
    while (rt::clock() <= deadline && calls < 100)  // bounded: a sleep that ends short repeats
        calls++;
    EXPECT_EQ(waits, 19);
    EXPECT_EQ(calls, 19);
}

}  // namespace

// The fake half of the platform that clock() stands on.
namespace sock {
uint32_t calls;

bool complete_one()
{
    if (arrivals.empty() || arrivals.front() > now_ns)
        return false;
    arrivals.pop_front();
    delivered++;
    return true;
}

int armed_fd()
{
    return 3;
}
}  // namespace sock

namespace rt {
int64_t monotonic_ns() noexcept
{
    return now_ns;
}

// Returns at once, without sleeping, when a datagram is already there.
bool wait_readable(int, int64_t until_ns)
{
    if (!arrivals.empty() && arrivals.front() <= now_ns)
        return true;
    waits++;
    bool arrives = !arrivals.empty() && arrivals.front() < until_ns;
    now_ns = arrives ? arrivals.front() : until_ns;
    return arrives;
}
}  // namespace rt
