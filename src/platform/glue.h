// What the two halves of the platform tell each other; the program modules never see this.
#pragma once
#include <cstddef>
#include <cstdint>

struct sock_filter;

namespace sock {
int16_t from_host_errno(int err);  // a C library error number in the library's numbering
bool complete_one();               // delivers one completion if a datagram is ready
int armed_fd();                    // descriptor of the armed receive, -1 when none is armed
extern uint32_t calls;             // counts the calls that submit a request to the stack
}  // namespace sock

namespace rt {
int64_t monotonic_ns() noexcept;  // CLOCK_MONOTONIC
// Waits until fd is readable (true) or the time has come (false); true too when it is already
// past, so that the caller still looks.
bool wait_readable(int fd, int64_t until_ns);
bool drop_privileges();  // nobody's user and group, CAP_SYS_TIME alone, no new privileges;
                         // false where more than CAP_SYS_TIME is left
constexpr size_t CALL_FILTER_MAX = 64;  // instructions of the call filter, at most
size_t call_filter(sock_filter *prog);  // writes it for this architecture; 0 where there is none
int load_call_filter();       // only the calls the rest of the run makes; 0, or -1 if not loaded
void confine();               // both, keeping errno; stops the run where privileges are left
extern bool confine_on_read;  // set by begin(): the first read of the network confines first
}  // namespace rt
