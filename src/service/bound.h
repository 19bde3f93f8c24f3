// How well a run of the service has set the clock, as far as the run knows: the server's seconds
// with their fraction dropped (so up to a second behind), and an answer that took at most the
// run's own time to arrive. The kernel is told that bound, never a better one.
#pragma once

constexpr long long SECOND_US = 1000000;
// The kernel's limit: an error bound past it marks the clock unsynchronised.
constexpr long long KERNEL_LIMIT_US = 16 * SECOND_US;

// The bound, in microseconds rounded up, ELAPSED_NS after the run began.
constexpr long long error_bound_us(long long elapsed_ns)
{
    return SECOND_US + (elapsed_ns + 999) / 1000;
}
