// The servers' names resolved through the machine's resolver (its hosts file, resolv.conf and
// nsswitch, IPv4 addresses alone), in a child that has given up every privilege (CAP_SYS_TIME
// included) and runs under a call filter of its own: what the network answers a resolver is
// read where the clock cannot be set.
#pragma once

#include <cstdint>

#include "settings.h"

constexpr int MAX_PER_NAME = 16;  // the addresses of one name that are kept
constexpr int NO_ANSWER = 1;      // the resolver ended, or took too long, without an answer

struct Resolved {
    int error;  // 0, a getaddrinfo error (EAI_*), or NO_ANSWER
    int count;
    uint32_t address[MAX_PER_NAME];  // network order
};

// The addresses of each server of SETTINGS into RESOLVED (one for each server; an address
// stands for itself). False, said, where no resolver could be started.
bool resolve(const Settings &settings, Resolved *resolved);
// What ERROR says, as a line's end.
const char *resolve_error(int error);
