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

int errnum;

static bool stdout_closed;  // standard output was closed at start: nothing written reached anyone

int64_t monotonic_ns() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

bool wait_readable(int fd, int64_t until_ns)
{
    int64_t left = until_ns - monotonic_ns();
    if (left <= 0)
        return true;
    timespec ts{left / 1000000000LL, left % 1000000000LL};
    pollfd p{fd, POLLIN, 0};
    // A pending error counts as readable: the receive completes with it. An interruption just
    // ends the wait early, and the next call waits again.
    return ppoll(&p, fd >= 0 ? 1 : 0, &ts, nullptr) > 0;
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
    pollfd std_fds[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};  // one call tells which are closed
    poll(std_fds, 3, 0);
    for (int fd = 0; fd <= 2; fd++) {
        if ((std_fds[fd].revents & POLLNVAL) == 0)
            continue;
        open("/dev/null", O_RDWR);  // takes the lowest free number: fd
        stdout_closed = stdout_closed || fd == 1;
    }
    confine_on_read = true;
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
