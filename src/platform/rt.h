// The runtime library: timer ticks, wall-clock time, the time-zone set-up and the random source.
#pragma once
#include <cstddef>
#include <cstdint>

namespace rt {

typedef int64_t time_t;  // seconds since 1970-01-01 00:00:00 UTC

constexpr int32_t TICKS_PER_DAY = 1573040;  // about 18.2 ticks a second

// Ticks since program start. Also the place where socket completions are delivered (see clock.cpp).
int32_t clock();

time_t time(time_t *t);
int stime(const time_t *t);  // 0, or -1 with errnum set
char *ctime(const time_t *t);
const char *strerror(int err);

void tzset();
extern int32_t timezone;  // seconds west of UTC, valid after tzset()
extern int16_t daylight;  // 1 when the zone has daylight-saving time, valid after tzset()

int random_bytes(void *buf, size_t len);  // 0, or -1 with errnum set

// Start and end of the process. A standard descriptor that is closed is opened on /dev/null, so
// that no socket takes its number; a closed pipe cannot kill the program (perhaps between setting
// the clock and saying so). begin() also has the first read of the network, right after the first
// request is sent, give up every privilege but CAP_SYS_TIME (root's user for nobody's) and load a
// filter that allows only the system calls the rest of the run makes (confine.cpp). end() reports a
// failure to write standard output on standard error and ends the process with the exit code as it
// is: the code says what happened to the clock, and output that could not be written changes
// nothing about that.
void begin();
[[noreturn]] void end(int code);

extern int errnum;  // error number (C library numbering) of the last failed stime or random_bytes

}  // namespace rt
