// What servers said of being asked (their kiss codes), kept across runs (RFC 5905, 7.4): after
// DENY or RSTR an address is asked nothing more, until the servers named change or its name no
// longer leads to it; after RATE it is asked nothing for 30 minutes, twice as long on a repeat.
// Kept as text, a line each: "servers WORDS" (the ORLIX_SERVER the memory is of), then
// "ADDRESS SERVER CODE AT HOLD" (dotted address, the index of the word that led to it, the code,
// the wall-clock second it came, how long it holds in seconds: -1 for good).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int MAX_KISSES = 64;
constexpr long long RATE_HOLD_S = 30LL * 60;  // the first wait after RATE
constexpr long long RATE_HOLD_MAX_S = 86400;  // the longest, however often it repeats
constexpr long long FOR_GOOD = -1;

struct Kiss {
    uint32_t address;  // network order
    int server;        // index of the word among the servers named
    char code[5];      // DENY, RSTR or RATE
    long long at;      // when it came, wall-clock seconds
    long long hold;    // seconds, or FOR_GOOD
};

struct Kisses {
    Kiss kiss[MAX_KISSES];
    int count;
    bool changed;  // since it was read: to be written back
};

// Reads TEXT, the memory as kept, for SERVERS (the words named now, joined by blanks): a memory
// of other servers, or lines that cannot be read, are forgotten.
void read_kisses(Kisses &kisses, const char *text, const char *servers);
// The memory as text for SERVERS, in TEXT (SIZE bytes); false where it does not fit.
bool write_kisses(const Kisses &kisses, const char *servers, char *text, size_t size);
// Seconds until ADDRESS may be asked at NOW: 0 now, FOR_GOOD never. A memory from a wall clock
// ahead of NOW (since set back) counts its hold from NOW.
long long held(Kisses &kisses, uint32_t address, long long now);
// CODE came from ADDRESS (led to by the word SERVER) at NOW.
void remember(Kisses &kisses, uint32_t address, int server, const char *code, long long now);
// ADDRESS answered: what it said before is over.
void forget(Kisses &kisses, uint32_t address);
// SERVER, a name, now leads to the N ADDRESSES alone: what the others said is over.
void forget_others(Kisses &kisses, int server, const uint32_t *addresses, int n);
