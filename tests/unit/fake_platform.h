// A platform that only pretends: ticks move one per clock() call that delivers nothing before it
// moves, datagrams wait in a queue until their tick, sends are recorded and the clock is never
// touched.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "orlix.h"

namespace fake {

struct datagram {
    int32_t tick;  // delivered by the first clock() call that returns this tick or later
    std::vector<uint8_t> bytes;  // what arrives (cut to the armed buffer's length)
    uint32_t from_addr;          // network order
    uint16_t from_port;          // network order
};

struct sent_datagram {
    int32_t tick;
    std::vector<uint8_t> bytes;
    uint32_t to_addr;
    uint16_t to_port;
};

struct state {
    int16_t loaded = 1;
    int16_t handle = 0;        // what socket() hands out
    int16_t socket_error = 0;  // library error number socket() fails with, 0 for none
    int16_t bind_error = 0;
    int16_t arm_error = 0;  // recvfrom_anr fails with it
    int16_t send_error = 0;
    int16_t send_short = 0;  // bytes fewer than asked that sendto reports
    int32_t ticks = 0;
    int64_t now = 1700000000;  // wall clock seen by time()
    int stime_error = 0;       // C library error number stime fails with, 0 for none
    std::vector<int64_t> stime_calls;
    int random_error = 0;     // C library error number random_bytes fails with
    uint8_t random_step = 0;  // random_bytes hands out 0xA5, each next byte this much more
    std::vector<uint8_t> random_given;  // what random_bytes handed out, in order
    std::deque<datagram> inbox;
    std::vector<sent_datagram> sent;
    std::function<void(const packet &request, int32_t tick)> on_send;  // may queue answers
    bool armed = false;
    bool closed = false;
};

extern state st;
void reset();

// An answer to the request the way a good server gives it, transmit seconds as given.
std::vector<uint8_t> answer(const packet &request, uint32_t transmit_whole,
                            uint32_t transmit_fract = 0);

// What body writes to standard output.
std::string capture(const std::function<void()> &body);

// Runs the program with these arguments; returns its exit code and leaves its output in *out.
int run(const std::vector<std::string> &args, std::string *out);

}  // namespace fake
