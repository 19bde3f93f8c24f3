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

constexpr int FIRST_RETRY_S = 12;   // after the boot's first run, if it set nothing
constexpr int LAST_RETRY_S = 1800;  // the longest wait between runs that set nothing
// Seconds from the end of the FAILURES-th run in a row that set nothing to the next run: doubling
// from FIRST_RETRY_S up to LAST_RETRY_S.
int retry_delay_s(int failures);
