// The runtime's time services over the C library and Linux clocks.
#include "rt.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>

#include "glue.h"

namespace rt {

int32_t timezone;
int16_t daylight;
int errnum;

static bool stdout_closed;  // standard output was closed at start: nothing written reached anyone

int64_t monotonic_ns() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void wait_readable(int fd, int64_t until_ns)
{
    int64_t left = until_ns - monotonic_ns();
    if (left <= 0)
        return;
    timespec ts{left / 1000000000LL, left % 1000000000LL};
    pollfd p{fd, POLLIN, 0};
    ppoll(&p, fd >= 0 ? 1 : 0, &ts, nullptr);  // an interruption just ends the wait early
}

time_t time(time_t *t)
{
    time_t now = ::time(nullptr);
    if (t != nullptr)
        *t = now;
    return now;
}

// Whole seconds, as the clock is set from whole seconds of the server's time.
int stime(const time_t *t)
{
    timespec ts{*t, 0};
    if (clock_settime(CLOCK_REALTIME, &ts) != 0) {
        errnum = errno;
        return -1;
    }
    return 0;
}

char *ctime(const time_t *t)
{
    ::time_t v = *t;
    return ::ctime(&v);
}

const char *strerror(int err)
{
    return ::strerror(err);
}

void tzset()
{
    ::tzset();
    timezone = static_cast<int32_t>(::timezone);
    daylight = static_cast<int16_t>(::daylight);
}

int random_bytes(void *buf, size_t len)
{
    auto *p = static_cast<unsigned char *>(buf);
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            errnum = errno;
            return -1;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

void begin()
{
    signal(SIGPIPE, SIG_IGN);
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        open("/dev/null", O_RDWR);  // takes the lowest free number: fd
        stdout_closed = stdout_closed || fd == 1;
    }
}

int end(int code)
{
    int err = fflush(stdout) == 0 ? 0 : errno;
    if (err == 0 && ferror(stdout))
        err = EIO;
    if (stdout_closed)
        err = EBADF;
    if (err != 0)
        fprintf(stderr, "orlix: cannot write standard output: %s\n", ::strerror(err));
    return code;
}

}  // namespace rt
