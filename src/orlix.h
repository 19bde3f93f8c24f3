// The client module: the SNTP message, its byte-order helper and the program's entry.
#pragma once
#include <cstddef>
#include <cstdint>

// Every field is held as it travels: network byte order, nothing reordered on send or receipt.
struct timestamp {
    uint32_t whole;  // seconds since 1900-01-01 00:00:00 UTC
    uint32_t fract;  // fraction of a second, units of 2^-32 s
};

struct packet {               // offset
    uint8_t flags;            //  0  leap indicator (2 bits), version (3), mode (3)
    uint8_t stratum;          //  1
    uint8_t poll;             //  2  poll interval exponent
    uint8_t precision;        //  3  clock precision exponent
    uint32_t rootDelay;       //  4
    uint32_t rootDispersion;  //  8
    char reference[4];        // 12  reference identifier (kiss code when stratum is 0)
    timestamp timeStamp_ref;  // 16  reference timestamp
    timestamp timeStamp_org;  // 24  originate: the request's transmit timestamp, echoed
    timestamp timeStamp_rec;  // 32  receive
    timestamp timeStamp_tra;  // 40  transmit
};
static_assert(sizeof(packet) == 48);
static_assert(offsetof(packet, reference) == 12);
static_assert(offsetof(packet, timeStamp_org) == 24);
static_assert(offsetof(packet, timeStamp_tra) == 40);

constexpr uint8_t REQUEST_FLAGS = 0x1B;  // leap indicator 0, version 3, mode 3 (client)

uint32_t bytemangle(uint32_t x);
void build_request(packet *p, const timestamp *nonce);
void printtime(const char *s, uint32_t in);
void post_routine(int16_t in_bytes_read, int32_t in_source_address, int16_t in_source_port);

// The whole run; returns the exit code (0 clock set, 1 no answer, 2 any other failure).
int orlix_main(int argc, char *argv[]);
