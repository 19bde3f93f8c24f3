// Which addresses a run asks, in which order, and when a run that set nothing is followed by the
// next.
#pragma once

#include <cstdint>

constexpr int MAX_ADDRESSES = 64;

struct Address {
    uint32_t address;  // network order
    int server;        // index of the word that led to it
};

// Appends the N ADDRESSES that the word SERVER led to, in an order that RANDOM (N values) shuffles,
// to the M in TRIES (at most MAX_ADDRESSES, an address once); the new count.
int add_addresses(Address *tries, int m, int server, const uint32_t *addresses, int n,
                  const uint32_t *random);

constexpr int FIRST_RETRY_S = 12;   // after the boot's first round, if it set nothing
constexpr int RETRY_DOUBLINGS = 5;  // 12 s to 384 s: the first 11 minutes of a boot
constexpr int LAST_RETRY_S = 1800;  // the wait from then on
// Seconds from the end of the FAILURES-th round in a row that set nothing to the next: 12 s,
// doubling to 384 s, then 30 minutes. So a silent server gets six rounds in the boot's first 11
// minutes, one within 6 minutes after them, and two an hour from then on: doubling on to 768 s
// and 1536 s would give it three in the hour after the 11 minutes.
int retry_delay_s(int failures);
