// Timer ticks, and the delivery of socket completions from inside clock().
//
// A tick is 86400 / 1573040 s (about 54.9 ms); tick n begins at n * 86400 / 1573040 s after
// program start on CLOCK_MONOTONIC, which the program's own clock setting cannot move.
// 1573040 / 86400 = 19663 / 1080, so ticks = ns * 19663 / (1080 * 10^9).
//
// The caller polls: it calls clock() over and over and looks at what the completion routine
// recorded after each call. clock() completes at most one receive per call, and sleeps only when
// a spinning caller would have seen nothing new anyway: its last call brought nothing, no socket
// call has been made since, no datagram is ready and the tick has not moved. It then sleeps until
// the next tick begins or a datagram arrives. The caller sees the same states in the same order
// as if it spun, without burning the CPU.
#include "glue.h"
#include "rt.h"

namespace rt {

static constexpr int64_t NS = 1000000000;    // nanoseconds a second
static constexpr int64_t TICKS_NUM = 19663;  // ticks per ...
static constexpr int64_t TICKS_DEN = 1080;   // ... this many seconds

static const int64_t start_ns = monotonic_ns();  // program start

static bool quiet;           // the last call delivered nothing
static uint32_t calls_seen;  // sock::calls when the last call returned
static int32_t last_ticks;   // what the last call returned

// Split so that no product exceeds 64 bits for years of run time.
static int32_t ticks_at(int64_t ns)
{
    int64_t a = ns / NS * TICKS_NUM;
    int64_t frac = (a % TICKS_DEN * NS + ns % NS * TICKS_NUM) / (TICKS_DEN * NS);
    return static_cast<int32_t>(a / TICKS_DEN + frac);
}

// First nanosecond of tick n.
static int64_t tick_start_ns(int32_t n)
{
    int64_t whole = n / TICKS_NUM * TICKS_DEN * NS;
    int64_t part = n % TICKS_NUM * TICKS_DEN * NS;
    return whole + (part + TICKS_NUM - 1) / TICKS_NUM;
}

static int32_t ticks_now()
{
    return ticks_at(monotonic_ns() - start_ns);
}

int32_t clock()
{
    bool delivered;
    if (quiet && sock::calls == calls_seen && ticks_now() == last_ticks)  // nothing new yet
        delivered = wait_readable(sock::armed_fd(), start_ns + tick_start_ns(last_ticks + 1)) &&
                    sock::complete_one();
    else
        delivered = sock::complete_one();
    int32_t now = ticks_now();
    quiet = !delivered;
    calls_seen = sock::calls;
    last_ticks = now;
    return now;
}

}  // namespace rt
