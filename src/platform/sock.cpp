// The socket calls over Linux datagram sockets. The one armed receive is kept here and completed
// from inside rt::clock() (clock.cpp), so completions need no thread and no signal.
#include "sock.h"

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "glue.h"

namespace sock {

int16_t errnum;  // the library's error number, in its own numbering (sock_err.cpp)
uint32_t calls;  // calls that submitted a request: clock() never sleeps right after one

static constexpr int16_t ADDR_LEN = 16;         // the only socket address length there is
static constexpr int16_t E_ASYNC_REFUSED = 67;  // asynchronous operation cannot be performed

// The armed receive: where the outcome goes and whom to tell.
static struct {
    bool armed;           // a receive is waiting for a datagram
    int fd;               // on this socket
    void *buf;            // the caller's buffer for the datagram ...
    int16_t len;          // ... and its length
    sockaddr_in *from;    // where the sender goes
    int16_t *fromlen;     // the length cell, 16 after a completion
    int16_t *result;      // the byte count, -1 after a failed receive
    anr_routine routine;  // called once the outcome is stored
    uint32_t usercb;      // handed to the routine as it was given
} pending;

// Starts a call that submits a request: clears the error number and counts the call.
static void begin()
{
    errnum = 0;
    calls++;
}

static int16_t fail(int16_t lib_err)
{
    errnum = lib_err;
    return -1;
}

static int16_t fail_host()
{
    return fail(from_host_errno(errno));
}

// The handles socket() gave out and soclose() has not closed yet, one bit each: the library
// knows its own sockets without asking the system.
static uint8_t open_handles[(INT16_MAX + 1) / 8];

static bool is_open(int16_t s)
{
    return s >= 0 && (open_handles[s / 8] >> (s % 8) & 1) != 0;
}

static void mark_open(int16_t s, bool open)
{
    auto bit = static_cast<uint8_t>(1u << (s % 8));
    open_handles[s / 8] =
        static_cast<uint8_t>(open ? open_handles[s / 8] | bit : open_handles[s / 8] & ~bit);
}

static ::sockaddr_in to_host(const sockaddr_in *a)
{
    ::sockaddr_in h{};
    h.sin_family = AF_INET;
    h.sin_port = a->sin_port;
    h.sin_addr.s_addr = a->sin_addr.s_addr;
    return h;
}

static int probe_fd = -1;  // the socket loaded() probed with, kept for socket() to hand out

int16_t loaded()
{
    if (probe_fd >= 0)
        return 1;
    int saved = errno;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int16_t present = fd >= 0 || (errno != EAFNOSUPPORT && errno != EPROTONOSUPPORT);
    probe_fd = fd;
    errno = saved;
    return present;
}

int16_t socket(int16_t family, int16_t type, int16_t protocol)
{
    begin();
    if (family != 2)
        return fail(from_host_errno(EAFNOSUPPORT));
    if (type != 2)
        return fail(from_host_errno(ESOCKTNOSUPPORT));
    if (protocol != 0 && protocol != IPPROTO_UDP)
        return fail(from_host_errno(EPROTONOSUPPORT));
    int fd = probe_fd >= 0 ? probe_fd : ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    probe_fd = -1;
    if (fd < 0)
        return fail_host();
    if (fd > INT16_MAX) {  // no handle of the library can name it
        close(fd);
        return fail(from_host_errno(EMFILE));
    }
    mark_open(static_cast<int16_t>(fd), true);
    return static_cast<int16_t>(fd);
}

int16_t bind(int16_t s, const sockaddr_in *name, int16_t namelen)
{
    begin();
    if (namelen != ADDR_LEN)
        return fail(from_host_errno(EINVAL));
    if (name->sin_family != 2)
        return fail(from_host_errno(EAFNOSUPPORT));
    ::sockaddr_in h = to_host(name);
    if (::bind(s, reinterpret_cast<::sockaddr *>(&h), sizeof h) < 0)
        return fail_host();
    return 0;
}

int16_t sendto(int16_t s, const void *buf, int16_t len, int16_t flags, const sockaddr_in *to,
               int16_t tolen)
{
    begin();
    if (tolen != ADDR_LEN || len < 0)
        return fail(from_host_errno(EINVAL));
    if (to->sin_family != 2)
        return fail(from_host_errno(EAFNOSUPPORT));
    ::sockaddr_in h = to_host(to);
    ssize_t n = ::sendto(s, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL,
                         reinterpret_cast<::sockaddr *>(&h), sizeof h);
    if (n < 0)
        return fail_host();
    return static_cast<int16_t>(n);
}

int16_t recvfrom_anr(int16_t s, void *buf, int16_t len, int16_t flags, sockaddr_in *from,
                     int16_t *fromlen, int16_t *result, anr_routine routine, uint32_t usercb)
{
    begin();
    if (*fromlen < ADDR_LEN || len < 0 || flags != 0)
        return fail(from_host_errno(EINVAL));
    if (!is_open(s))
        return fail(from_host_errno(EBADF));
    if (pending.armed)  // one receive at a time
        return fail(E_ASYNC_REFUSED);
    pending = {true, s, buf, len, from, fromlen, result, routine, usercb};
    return 0;
}

int16_t soclose(int16_t s)
{
    begin();
    if (pending.armed && pending.fd == s)
        pending.armed = false;  // a receive pending on a closed socket ends without a completion
    if (is_open(s))
        mark_open(s, false);
    if (close(s) < 0)
        return fail_host();
    return 0;
}

int armed_fd()
{
    return pending.armed ? pending.fd : -1;
}

// Stores the outcome as the completion contract says, then calls the routine once.
bool complete_one()
{
    if (!pending.armed)
        return false;
    if (rt::confine_on_read) {  // from now on the process reads the network
        rt::confine_on_read = false;
        rt::confine();
    }
    ::sockaddr_in h{};
    socklen_t hlen = sizeof h;
    int saved_errno = errno;
    ssize_t n = ::recvfrom(pending.fd, pending.buf, static_cast<size_t>(pending.len), MSG_DONTWAIT,
                           reinterpret_cast<::sockaddr *>(&h), &hlen);
    int err = errno;
    errno = saved_errno;
    if (n < 0 && (err == EAGAIN || err == EINTR))
        return false;
    int16_t code = 0;
    if (n < 0) {
        *pending.result = -1;
        code = from_host_errno(err);
    } else {
        pending.from->sin_family = 2;
        pending.from->sin_port = h.sin_port;
        pending.from->sin_addr.s_addr = h.sin_addr.s_addr;
        *pending.fromlen = ADDR_LEN;
        *pending.result = static_cast<int16_t>(n);
    }
    pending.armed = false;  // before the routine, which may arm the next receive
    int16_t saved = errnum;
    pending.routine(pending.usercb, code);
    errnum = saved;
    return true;
}

}  // namespace sock
