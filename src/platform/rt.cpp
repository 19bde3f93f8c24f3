// The runtime's time services over the C library and Linux clocks.
#include "rt.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include "glue.h"

// A server's time after 2038 must fit the C library's: 32-bit targets are built with its 64-bit
// time (_TIME_BITS=64), and a build that would cut such times fails here instead.
static_assert(sizeof(::time_t) == 8, "the C library's time_t must be 64 bits (_TIME_BITS=64)");

namespace rt {

int errnum;

static bool stdout_closed;  // standard output was closed at start: nothing written reached anyone

int64_t monotonic_ns() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// glibc 2.36's fortified ppoll (bits/poll2.h) has no 64-bit time path: with 64-bit time on a
// 32-bit target it hands the 64-bit timespec to the 32-bit ppoll, which reads {0, 0}, and every
// wait returns at once. Its own 64-bit entry point takes the timespec as it is.
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32 && __USE_FORTIFY_LEVEL > 0
extern "C" int __ppoll64(pollfd *fds, nfds_t n, const timespec *timeout, const sigset_t *mask);
static int poll_until(pollfd *fds, nfds_t n, const timespec *timeout)
{
    return __ppoll64(fds, n, timeout, nullptr);
}
#else
static int poll_until(pollfd *fds, nfds_t n, const timespec *timeout)
{
    return ppoll(fds, n, timeout, nullptr);
}
#endif

bool wait_readable(int fd, int64_t until_ns)
{
    int64_t left = until_ns - monotonic_ns();
    if (left <= 0)
        return true;
    timespec ts{left / 1000000000LL, static_cast<long>(left % 1000000000LL)};  // below a second
    pollfd p{fd, POLLIN, 0};
    // A pending error counts as readable: the receive completes with it. An interruption just
    // ends the wait early, and the next call waits again.
    return poll_until(&p, fd >= 0 ? 1 : 0, &ts) > 0;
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

// With standard output flushed (standard error has no buffer) the exit handlers have nothing left
// to do, and are not run; a sanitized build runs them, since its reports come from there.
void end(int code)
{
    int err = fflush(stdout) == 0 ? 0 : errno;
    if (err == 0 && ferror(stdout))
        err = EIO;
    if (stdout_closed)
        err = EBADF;
    if (err != 0)
        fprintf(stderr, "orlix: cannot write standard output: %s\n", ::strerror(err));
#ifdef __SANITIZE_ADDRESS__
    std::exit(code);
#else
    _exit(code);
#endif
}

}  // namespace rt
